/*
 * Cuts the text at the first "://", then at the first "/", "?" or "#" after it, and copies each
 * part so that the result does not depend on the input's storage.
 */
#include "internal/base/url.h"

#include "internal/base/strings.h"

namespace korvel::base {

std::optional<AbsoluteURL> ParseAbsoluteURL(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  AbsoluteURL u;
  u.scheme = ToLower(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  u.path = std::string(tail);
  if (u.path.empty() || u.path.front() != '/') u.path.insert(0, 1, '/');
  return u;
}

}  // namespace korvel::base
