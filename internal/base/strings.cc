/*
 * Byte-wise ASCII helpers that need no locale. The splitting functions build on each other:
 * SplitList and HasCommaToken both filter the pieces that SplitTrimmed cuts, and those pieces are
 * views into the caller's text, which must outlive them.
 */
#include "internal/base/strings.h"

namespace korvel::base {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {
// Bytes outside A-Z, including those of UTF-8 sequences, pass through unchanged, so the length
// never changes.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> SplitTrimmed(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = text.find(sep);
    // When no separator is left, at is npos and substr takes the whole rest as the last piece.
    out.push_back(TrimSpace(text.substr(0, at)));
    if (at == std::string_view::npos) return out;
    // After "a," the text is empty but the loop runs once more, so a trailing separator gives a
    // final empty piece.
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> SplitList(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view piece : SplitTrimmed(text, sep)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasCommaToken(std::string_view value, std::string_view token) {
  // Whole entries are compared, so "upgrades" does not match the token "upgrade".
  for (std::string_view piece : SplitTrimmed(value, ',')) {
    if (EqualFold(piece, token)) return true;
  }
  return false;
}

}  // namespace korvel::base
