/*
 * Keeps a table of named flags, each pointing at a heap value that the caller reads through a
 * reference. A program registers its flags first and then parses; Parse walks the arguments left
 * to right and writes straight through those pointers, so values set before an error stay set.
 * When a flag is repeated, the last value wins. Usage prints the same table, both for help and
 * after a syntax error.
 */
#include "internal/base/flags.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "internal/base/quote.h"

namespace korvel::base {
namespace {

// Accepts just these spellings, so "yes" or "tRUE" fail; out is left alone on failure.
bool ParseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// Signed decimal, or 0x/0o/0b prefixed, with an optional sign.
const char* ParseInt(const std::string& v, int64_t* out) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    // Setting bit 0x20 folds the letter to lower case, so "0X1F" reads as 31. Without a prefix
    // letter a leading zero means nothing: "010" is ten.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return "parse error";
  uint64_t u = 0;
  // from_chars takes no sign for an unsigned type, so "+-5" fails, and the end check turns down
  // "12x".
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || ptr != s.data() + s.size()) return "parse error";
  if (neg) {
    // The negative side reaches one further: a magnitude of 2^63 is allowed, and 0 - u then wraps
    // to INT64_MIN.
    if (u > uint64_t(INT64_MAX) + 1) return "value out of range";
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > uint64_t(INT64_MAX)) return "value out of range";
    *out = static_cast<int64_t>(u);
  }
  return nullptr;
}

}  // namespace

std::string& FlagSet::String(const std::string& name, std::string def, std::string help) {
  // The value has its own heap cell, so the returned reference survives growth of the vector and
  // the copy of f into the map.
  strings_.push_back(std::make_unique<std::string>(def));
  Flag f{Type::kString, std::move(help), def.empty() ? "" : Quote(def)};
  f.s = strings_.back().get();
  flags_[name] = f;
  return *f.s;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string help) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f{Type::kBool, std::move(help), def ? "true" : ""};
  f.b = bools_.back().get();
  flags_[name] = f;
  return *f.b;
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Flag f{Type::kInt, std::move(help), def == 0 ? "" : std::to_string(def)};
  f.i = ints_.back().get();
  flags_[name] = f;
  return *f.i;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.type == Type::kString) line += " string";
    if (f.type == Type::kInt) line += " int";
    // Short boolean names keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.def_text.empty()) line += " (default " + f.def_text + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  Outcome out;
  auto fail = [&](const std::string& message) {
    err << message << "\n" << Usage();
    out.proceed = false;
    out.exit_status = 2;
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and stops parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // Split at the first '=', so "-a=b=c" gives a the value "b=c", and "-a=" gives it a present
    // but empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if the program has not registered that name itself.
      if (name == "help" || name == "h") {
        err << Usage();
        out.proceed = false;
        out.exit_status = 0;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.type == Type::kBool) {
      // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as
      // the first of rest.
      if (!has_value) {
        *f.b = true;
      } else if (!ParseBool(value, f.b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading dash, so "-n -5" works.
      value = args[++i];
    }
    if (f.type == Type::kString) {
      *f.s = value;
    } else if (const char* why = ParseInt(value, f.i); why != nullptr) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Outcome o = Parse(args, std::cerr);
  if (!o.proceed) {
    std::cerr.flush();
    std::exit(o.exit_status);
  }
  return o.rest;
}

}  // namespace korvel::base
