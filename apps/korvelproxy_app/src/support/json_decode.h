// Decoding helpers for JSON records: lenient for absence (an absent key or
// null gives the default) and strict for type (a present value of another
// JSON type fails with a kType AppError).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::app {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonType { kString, kNumber, kBoolean, kObject, kArray };

// Fails unless the value of key in object is absent, null or of the type.
void CheckOptionalType(const Json& object, std::string_view key, JsonType type);
// A string member, "" when absent or null.
std::string OptionalString(const Json& object, std::string_view key);
// A numeric member truncated toward zero, 0 when absent or null.
int64_t OptionalInt(const Json& object, std::string_view key);
// True only when the member is JSON true; any other value reads as false.
bool IsJsonTrue(const Json& object, std::string_view key);
// Fails unless value is a JSON object; what names the value in the message.
void RequireObject(const Json& value, std::string_view what);

// Parses text that must be valid UTF-8 JSON; malformed UTF-8 or text that is
// not JSON fails with a kFormat AppError.
Json ParseJsonStrict(std::string_view text);
// True when text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace korvel::app
