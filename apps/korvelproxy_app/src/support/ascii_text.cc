/*
 * Trims ASCII blanks by searching for the first and last byte outside a fixed set, so no locale is
 * involved.
 */
#include "src/support/ascii_text.h"

namespace korvel::app {
namespace {
constexpr std::string_view kBlanks = " \t\n\v\f\r";
}  // namespace

std::string_view TrimBlanksEnd(std::string_view s) {
  auto last = s.find_last_not_of(kBlanks);
  // Text of blanks alone gives an empty view that still points at the start of s.
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string TrimBlanks(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(TrimBlanksEnd(s.substr(first)));
}

}  // namespace korvel::app
