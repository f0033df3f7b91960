// Double-quoted text with special characters escaped (the %q form).
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// Quotes s: control characters, quotes, backslashes and invalid UTF-8 bytes
// are escaped; valid printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

}  // namespace korvel::base
