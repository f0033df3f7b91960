// Command-line flags with the tunnel programs' conventions: one or two
// dashes, "-flag=value" or "-flag value", booleans without a value, parsing
// stops at the first non-flag argument or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a reference that Parse fills; valid for the FlagSet's life.
  std::string& String(const std::string& name, std::string def, std::string help);
  bool& Bool(const std::string& name, bool def, std::string help);
  int64_t& Int(const std::string& name, int64_t def, std::string help);

  struct Outcome {
    bool proceed = true;  // false: the program ends with exit_status
    int exit_status = 0;  // 0 for -h/-help, 2 for a syntax error
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Parses args (without the program name). Errors and usage go to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Parses argv and ends the process when the outcome says so.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

  // "Usage of <program>:" followed by every flag, its help and default.
  std::string Usage() const;

 private:
  enum class Type { kString, kBool, kInt };
  struct Flag {
    Type type;
    std::string help;
    std::string def_text;
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as usage prints them
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
};

}  // namespace korvel::base
