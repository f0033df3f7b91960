// ASCII blanks as g_ascii_isspace sees them: space, \t, \n, \v, \f and \r.
// Other bytes, NUL and non-ASCII spaces included, are text.
#pragma once

#include <string>
#include <string_view>

namespace korvel::app {

// Without blanks at either end.
std::string TrimBlanks(std::string_view s);
// Without blanks at the end; a view into s.
std::string_view TrimBlanksEnd(std::string_view s);

}  // namespace korvel::app
