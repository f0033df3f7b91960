// Double-quoted text with special characters escaped (the %q form).
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// Quotes s: control characters, quotes, backslashes and invalid UTF-8 bytes
// are escaped; valid printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// The escapes of Quote for control characters (C0, DEL, C1, the line and
// paragraph separators) and invalid UTF-8 bytes only, with no quotes added
// and quotes and backslashes left alone: for a peer's text inside a log line
// whose other wording is fixed, so that the text can never start a line of
// its own. Applying it twice changes nothing more.
std::string EscapeControls(std::string_view s);

}  // namespace korvel::base
