#include "src/support/json_decode.h"

#include <glib.h>

#include <cmath>
#include <limits>

#include "src/support/app_error.h"

namespace korvel::app {
namespace {

const char* TypeName(JsonType t) {
  switch (t) {
    case JsonType::kString:
      return "a string";
    case JsonType::kNumber:
      return "a number";
    case JsonType::kBoolean:
      return "a boolean";
    case JsonType::kObject:
      return "an object";
    case JsonType::kArray:
      return "a list";
  }
  return "?";
}

bool HasType(const Json& v, JsonType t) {
  switch (t) {
    case JsonType::kString:
      return v.is_string();
    case JsonType::kNumber:
      return v.is_number();
    case JsonType::kBoolean:
      return v.is_boolean();
    case JsonType::kObject:
      return v.is_object();
    case JsonType::kArray:
      return v.is_array();
  }
  return false;
}

// The member's value, or nullptr when absent or null.
const Json* Member(const Json& object, std::string_view key) {
  // A value that is no object acts as if the key were absent; call RequireObject first where that
  // must fail.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

void CheckOptionalType(const Json& object, std::string_view key, JsonType type) {
  const Json* v = Member(object, key);
  if (v && !HasType(*v, type)) {
    throw AppError(ErrorKind::kType, "\"" + std::string(key) + "\" is " + v->type_name() +
                                         ", expected " + TypeName(type));
  }
}

std::string OptionalString(const Json& object, std::string_view key) {
  CheckOptionalType(object, key, JsonType::kString);
  const Json* v = Member(object, key);
  return v ? v->get<std::string>() : std::string();
}

int64_t OptionalInt(const Json& object, std::string_view key) {
  CheckOptionalType(object, key, JsonType::kNumber);
  const Json* v = Member(object, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(v->get<double>());
  // NaN would fail both comparisons below and reach a cast whose result is undefined. Infinities
  // are left to the bounds.
  if (std::isnan(d)) throw AppError(ErrorKind::kType, "\"" + std::string(key) + "\" is not a finite number");
  // The bound lies just under 2^63, about 9.223e18, so the cast below stays in range. 1e30 gives
  // the largest int64_t.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Skips the type check on purpose: the string "true" reads as false and does not throw.
bool IsJsonTrue(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

void RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    throw AppError(ErrorKind::kType, std::string(what) + " is " + value.type_name() + ", expected an object");
  }
}

bool IsValidUtf8(std::string_view text) {
  // g_utf8_validate_len rejects embedded NULs, which well-formed UTF-8 allows.
  const char* p = text.data();
  const char* end = p + text.size();
  // Each round validates up to the first problem and goes on after it if that was a NUL. For "a",
  // NUL, "b" the first round stops at the NUL and the second accepts "b". Empty text, or text
  // ending in a NUL, leaves the loop and is valid.
  while (p < end) {
    const char* stop = nullptr;
    if (g_utf8_validate_len(p, end - p, &stop)) return true;
    if (*stop != '\0') return false;
    p = stop + 1;
  }
  return true;
}

Json ParseJsonStrict(std::string_view text) {
  if (!IsValidUtf8(text)) throw AppError(ErrorKind::kFormat, "Invalid UTF-8 in the answer");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Not only syntax: a number too large for a double (1e400) is refused
    // with out_of_range.
    throw AppError(ErrorKind::kFormat, std::string("Invalid JSON: ") + e.what());
  }
}

}  // namespace korvel::app
