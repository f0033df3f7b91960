// ASCII text helpers shared by the tunnel programs and the development relay.
// Header names, host names, flags and configuration lines are ASCII by
// protocol, so none of these look at the locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

// True for space, tab, line feed, carriage return, vertical tab, form feed.
bool IsSpace(char c);

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// s with A-Z turned into a-z; other bytes are kept.
std::string ToLower(std::string_view s);
// s with a-z turned into A-Z; other bytes are kept.
std::string ToUpper(std::string_view s);

// True when a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The pieces of text between sep, each trimmed. Empty pieces are kept, so
// "a,,b" gives three pieces and "" gives one empty piece; callers that
// ignore empty entries skip them.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char sep);

// A list as people write it: the non-empty pieces between sep, each
// trimmed, so " a, b,,c " gives "a", "b", "c".
std::vector<std::string_view> SplitList(std::string_view text, char sep);

// True when s is one or more of the digits 0-9 (no sign, no space).
bool AllDigits(std::string_view s);

// True when the comma-separated list value names token (ignoring case and
// white space around the entries), as in a Connection header.
bool HasCommaToken(std::string_view value, std::string_view token);

}  // namespace korvel::base
