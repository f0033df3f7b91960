// Absolute URLs as a proxy receives them in a request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base {

struct AbsoluteURL {
  std::string scheme;     // lower case
  std::string authority;  // as written: possibly empty, possibly with user info
  std::string path;       // what an origin gets: path and query, starting with
                          // "/", without the fragment
};

// Splits "scheme://authority/path?query#fragment"; nothing when the text
// has no "://".
std::optional<AbsoluteURL> ParseAbsoluteURL(std::string_view target);

}  // namespace korvel::base
