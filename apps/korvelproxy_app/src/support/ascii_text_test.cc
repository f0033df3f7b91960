/*
 * Runs both trimming functions over one table of inputs, covering empty text, blanks alone, inner
 * blanks and bytes that only look like blanks.
 */
#include "src/support/ascii_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvel::app {
namespace {

using namespace std::string_view_literals;

TEST(AsciiTextTest, TrimsTheSixAsciiBlanksAndNothingElse) {
  struct Case {
    std::string_view in;
    std::string_view trimmed;
    std::string_view endTrimmed;
  };
  // The sv suffix keeps the NUL bytes in the view; a plain literal would end at the first one.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"\t a  b \r\n", "a  b", "\t a  b"},
      {"\v\fx\f\v", "x", "\v\fx"},
      // NUL, no-break space and ideographic space are text, not blanks.
      {"\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv},
      {" \xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0", " \xC2\xA0x\xC2\xA0"},
      {"\xE3\x80\x80x\n", "\xE3\x80\x80x", "\xE3\x80\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBlanks(c.in), c.trimmed) << testing::PrintToString(std::string(c.in));
    std::string_view end = TrimBlanksEnd(c.in);
    EXPECT_EQ(end, c.endTrimmed) << testing::PrintToString(std::string(c.in));
    // Compared by address, so a copy with equal content would fail, even for empty results.
    EXPECT_EQ(end.data(), c.in.data()) << "a view into the input";
  }
}

}  // namespace
}  // namespace korvel::app
