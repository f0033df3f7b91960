/*
 * Feeds the same bytes to the decoder and the line splitter in many different cuts and demands the
 * same result each time, since a read may end anywhere. The end flag makes either object give up
 * what it holds back. Both keep state between calls, so each way of cutting gets a fresh one. The
 * test with the agent's output chains them: bytes to text, text to lines, lines to the status
 * parsers.
 */
#include "src/support/utf8_lines.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status_lines.h"

namespace korvel::app {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The text decoded from bytes fed in the given pieces; the last is marked so.
std::string DecodePieces(const std::vector<std::string_view>& pieces) {
  Utf8Decoder decoder;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += decoder.Decode(pieces[i], i + 1 == pieces.size());
  return out;
}

// Two pieces cut at every offset, and one byte at a time.
std::vector<std::vector<std::string_view>> Chunkings(std::string_view bytes) {
  // For n bytes this gives n + 2 ways: "ab" yields ""+"ab", "a"+"b", "ab"+"" and "a"+"b"+"". The
  // views point into the caller's bytes, which must outlive the result.
  std::vector<std::vector<std::string_view>> all;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) all.push_back({bytes.substr(0, cut), bytes.substr(cut)});
  std::vector<std::string_view> single;
  for (size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
  // The empty closing piece lets the last byte arrive without the end flag, and gives empty input
  // a first piece for the failure messages to read.
  single.push_back({});
  all.push_back(single);
  return all;
}

TEST(Utf8DecoderTest, ChunkBoundariesNeverChangeTheText) {
  const std::string r = kReplacement;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Literals are split after a hex escape because it would swallow a following hex digit: "\xB1b"
  // is one escape, not two characters. Each byte of a broken sequence gets its own replacement, so
  // a cut-off "\xE2\x82" gives two.
  const std::vector<Case> cases = {
      {"two-, three- and four-byte characters", "a\xC3\xB1" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d",
       "a\xC3\xB1" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d"},
      {"invalid byte", "a\xFF" "b", "a" + r + "b"},
      {"sequence cut off by the end of output", "ab\xE2\x82", "ab" + r + r},
      {"lead byte followed by ASCII", "\xE2\x82" "A", r + r + "A"},
      {"continuation bytes without a lead", "\x80\x80\x80\x80z", r + r + r + r + "z"},
      // The text goes on as a C string too.
      {"NUL", std::string("a\0b", 3), "a" + r + "b"},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : Chunkings(c.bytes)) {
      std::string got = DecodePieces(pieces);
      EXPECT_EQ(got, c.text) << c.name << ", first piece of " << pieces[0].size() << " bytes, " << pieces.size()
                             << " pieces";
    }
  }
}

TEST(Utf8DecoderTest, HoldsBackOnlyAnIncompleteSequence) {
  Utf8Decoder decoder;
  // 0xF0 announces four bytes and only two are there, so "x" passes and both wait. The third byte
  // still does not complete it; the fourth releases the whole character together with "y".
  EXPECT_EQ(decoder.Decode("x\xF0\x9F", false), "x");
  EXPECT_EQ(decoder.Decode("\x98", false), "");
  EXPECT_EQ(decoder.Decode("\x80y", false), "\xF0\x9F\x98\x80y");
  EXPECT_EQ(decoder.Decode("", true), "");
}

TEST(LineSplitterTest, ReadBoundariesNeverChangeTheLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Only '\r' followed by '\n' pairs up: "\n\r" ends two lines, and in "x\r\r\ny" the first '\r'
  // ends "x" while "\r\n" ends an empty line. A text that closes with a line end adds no empty
  // line after it.
  const std::vector<Case> cases = {
      {"", {}},
      {"no end", {"no end"}},
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"\r\n\r\n", {"", ""}},
      {"\n\r", {"", ""}},
      {"x\r\r\ny", {"x", "", "y"}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : Chunkings(c.text)) {
      LineSplitter splitter;
      std::vector<std::string> lines;
      for (size_t i = 0; i < pieces.size(); ++i) {
        splitter.Add(pieces[i], i + 1 == pieces.size(), [&](const std::string& line) { lines.push_back(line); });
      }
      EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.text) << ", first piece of " << pieces[0].size()
                                << " bytes, " << pieces.size() << " pieces";
    }
  }
}

TEST(LineSplitterTest, ALineGoesOnAsSoonAsItEnds) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto onLine = [&](const std::string& line) { lines.push_back(line); };
  splitter.Add("sharing usage: bytes", false, onLine);
  EXPECT_TRUE(lines.empty());
  splitter.Add("_to_internet=1\r", false, onLine);
  EXPECT_EQ(lines, std::vector<std::string>{"sharing usage: bytes_to_internet=1"}) << "not held for a '\\n'";
  // An empty piece must not make the splitter forget the '\r' before it. Otherwise the '\n' that
  // comes next would count as an empty line of its own.
  splitter.Add("", false, onLine);
  splitter.Add("\nnext", false, onLine);
  EXPECT_EQ(lines.size(), 1u);
  splitter.Add("", true, onLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"sharing usage: bytes_to_internet=1", "next"}));
}

// What the app reads of an agent that logs a relay's refusal unescaped: the
// relay's line breaks cut the line, and no piece may read as the agent's
// own status, however the reads cut the output.
TEST(LineSplitterTest, RelayTextInTheAgentsOutputForgesNoStatus) {
  const std::string prefix = "2027/01/03 19:00:00 ";
  const std::string refusal = "device not approved\n" + status::FormatAgentReady() + "\r\n" +
                              status::FormatSharingUsage({UINT64_MAX - 1, UINT64_MAX - 1, false}) + "\r" +
                              status::FormatSharingUsage({UINT64_MAX, 3, true});
  // The refusal's three breaks and the agent's two line ends make five lines. The second is a bare
  // ready text without the log prefix, which must not count as ready.
  const std::string output = prefix + status::FormatRelayEnded(std::string(status::kRelayRefusedCause) + refusal, "1s") +
                             "\n" + prefix + status::FormatAgentReady() + "\n";
  for (const auto& pieces : Chunkings(output)) {
    Utf8Decoder decoder;
    LineSplitter lines;
    std::vector<std::string> all;
    int ready = 0;
    int figures = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool end = i + 1 == pieces.size();
      // Both objects get the end flag in the same call, so that what the decoder releases last
      // still reaches the splitter before it closes the last line.
      lines.Add(decoder.Decode(pieces[i], end), end, [&](const std::string& line) {
        all.push_back(line);
        if (status::IsAgentReady(line)) ++ready;
        if (status::ParseSharingUsage(line)) ++figures;
      });
    }
    ASSERT_EQ(all.size(), 5u) << pieces.size() << " pieces";
    EXPECT_EQ(ready, 1) << "only the agent's own last line is ready";
    EXPECT_TRUE(status::IsAgentReady(all.back()));
    EXPECT_EQ(figures, 0);
  }
}

// A line past the bound is dropped whole, however the reads cut it, and
// wherever in it a status line would start; the lines around it come
// through, and a line of exactly the bound is kept.
TEST(LineSplitterTest, ALineLongerThanTheBoundIsDroppedWhole) {
  const std::string ready = "2027/01/03 19:00:00 " + status::FormatAgentReady();
  const size_t max = LineSplitter::kMaxLine;
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> lines;
  };
  // A line of 65536 characters is kept and one of 65537 dropped. With the status text after the
  // bound, small pieces have already emptied the buffer when it arrives, so only the splitter's
  // memory of the dropped line keeps it from passing as a new one.
  const Case cases[] = {
      {"over the bound", "a\n" + std::string(max + 1, 'x') + "\n" + ready + "\n", {"a", ready}},
      {"status text across the bound", std::string(max - 10, 'x') + ready + "\r\n" + ready, {ready}},
      {"status text after the bound", std::string(max + 5, 'x') + ready + "\n", {}},
      {"never ended", "b\r" + std::string(3 * max, 'x'), {"b"}},
      {"exactly the bound", std::string(max, 'y') + "\n", {std::string(max, 'y')}},
  };
  for (const Case& c : cases) {
    // In one piece, an over-long line and its end are seen together and its length decides; in
    // small pieces it is dropped before its end arrives.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.output.size()}) {
      LineSplitter splitter;
      std::vector<std::string> got;
      auto onLine = [&](const std::string& line) { got.push_back(line); };
      for (size_t at = 0; at < c.output.size(); at += piece) {
        splitter.Add(std::string_view(c.output).substr(at, piece), false, onLine);
      }
      splitter.Add({}, true, onLine);
      EXPECT_EQ(got, c.lines) << c.what << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace korvel::app
