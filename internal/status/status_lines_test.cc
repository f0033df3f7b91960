/*
 * Checks that status lines written by the Format functions read back through the matching Parse
 * and Is functions, and that near misses do not. Lines are built from those functions or from
 * literal text, put behind a date and time prefix, and handed to the readers. Refused input
 * includes missing prefixes, changed spacing, overflowing numbers, trailing text and messages cut
 * at line breaks. The last test compares the bind failure text with a real error from base::Listen
 * on a loopback port.
 */
#include "internal/status/status_lines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "internal/base/log.h"
#include "internal/base/net.h"

namespace korvel::status {
namespace {

// Every line as the programs print it (time prefix included) reads back as
// what was written.
TEST(StatusLinesTest, RoundTrip) {
  // The prefix ends in exactly one space. A second space before the text makes the line
  // unreadable, which later tests rely on.
  const std::string prefix = "2026/12/15 03:38:45 ";
  // UINT64_MAX beside UINT64_MAX - 1 shows that the full unsigned range survives. Going through a
  // signed or floating type would lose the sign bit or merge the two values.
  for (ClientUsage u : {ClientUsage{0, 0, 0}, ClientUsage{1, 2, 3},
                        ClientUsage{UINT64_MAX, UINT64_MAX - 1, 7}}) {
    EXPECT_EQ(ParseClientUsage(prefix + FormatClientUsage(u)), u);
  }
  // The bool is not printed as a field. It picks the opening words, "sharing usage" for false and
  // "sharing stopped" for true, and the parser has to recover it from them.
  for (SharingUsage u : {SharingUsage{0, 0, false}, SharingUsage{10, 20, false}, SharingUsage{5, UINT64_MAX, true}}) {
    EXPECT_EQ(ParseSharingUsage(prefix + FormatSharingUsage(u)), u);
  }
  EXPECT_TRUE(IsAgentReady(prefix + FormatAgentReady()));
  EXPECT_FALSE(IsSharingEnded(prefix + FormatAgentReady()));
  // Two kinds of line end sharing: a lost relay connection and the final usage line. The running
  // usage line carries the same counters and must not count as an end.
  EXPECT_TRUE(IsSharingEnded(prefix + FormatRelayEnded("EOF", "1s")));
  EXPECT_TRUE(IsSharingEnded(prefix + FormatSharingUsage({1, 2, true})));
  EXPECT_FALSE(IsSharingEnded(prefix + FormatSharingUsage({1, 2, false})));
  // A trailing CR LF is accepted, although a trailing space is not.
  EXPECT_TRUE(IsAgentReady(prefix + FormatAgentReady() + "\r\n"));
  EXPECT_EQ(ParseBindFailure(prefix + FormatBindFailure("127.0.0.1:1080", "address already in use")),
            (BindFailure{"127.0.0.1:1080", "address already in use"}));
  // A bind failure is readable with or without the time prefix, unlike the usage lines. The IPv6
  // address holds colons of its own, so the address cannot be cut at the first one.
  EXPECT_EQ(ParseBindFailure(FormatBindFailure("[::1]:1081", "permission denied")),
            (BindFailure{"[::1]:1081", "permission denied"}));
}

// Every row goes through both parsers, so a valid client line must also be refused as a sharing
// line and the other way round.
TEST(StatusLinesTest, UsageLinesAreReadAndGarbledOnesIgnored) {
  constexpr char kTime[] = "2026/01/01 10:00:00 ";
  struct Case {
    std::string line;
    std::optional<ClientUsage> client;
    std::optional<SharingUsage> sharing;
  };
  // An empty optional means the parser must return nothing. The largest value,
  // 18446744073709551615, is read, while 18446744073709551616 is refused instead of wrapping to 0.
  // Numbers have one spelling: "0" is read, but "00", "0500" and "+1" are not.
  const Case cases[] = {
      {"tunnel usage: bytes_sent=1 bytes_received=2 streams=3", ClientUsage{1, 2, 3}, {}},
      {"tunnel usage: bytes_sent=0 bytes_received=18446744073709551615 streams=0\r\n", ClientUsage{0, UINT64_MAX, 0},
       {}},
      {"sharing usage: bytes_to_internet=40 bytes_from_internet=5000", {}, SharingUsage{40, 5000, false}},
      {"sharing stopped: bytes_to_internet=41 bytes_from_internet=5001", {}, SharingUsage{41, 5001, true}},
      // Garbled, cut, reordered, overflowing or merely similar lines.
      {"tunnel usage: bytes_sent=1 bytes_received=2", {}, {}},
      {"tunnel usage: bytes_sent=1 bytes_received=2 streams=", {}, {}},
      {"tunnel usage: bytes_sent=-1 bytes_received=2 streams=3", {}, {}},
      {"tunnel usage: bytes_sent=+1 bytes_received=2 streams=3", {}, {}},
      {"tunnel usage: bytes_received=2 bytes_sent=1 streams=3", {}, {}},
      {"tunnel usage: bytes_sent=1 bytes_received=2 streams=3 extra=4", {}, {}},
      {"tunnel usage: bytes_sent=1  bytes_received=2 streams=3", {}, {}},
      {"tunnel usage: bytes_sent=18446744073709551616 bytes_received=2 streams=3", {}, {}},
      {"tunnel usage: bytes_sent=1x bytes_received=2 streams=3", {}, {}},
      {"tunnel usage: bytes_sent=1 bytes_received=2 streams=3 ", {}, {}},
      {" tunnel usage: bytes_sent=1 bytes_received=2 streams=3", {}, {}},
      {"sharing usage: bytes_to_internet=+1 bytes_from_internet=2", {}, {}},
      {"sharing usage: bytes_to_internet=1 bytes_from_internet=0500", {}, {}},
      {"sharing usage: bytes_to_internet=00 bytes_from_internet=5", {}, {}},
      {"sharing usage: bytes_to_internet=0 bytes_from_internet=0", {}, SharingUsage{0, 0, false}},
      {"sharing usage: bytes_to_internet=40", {}, {}},
      {"sharing usage: bytes_to_internet= bytes_from_internet=1", {}, {}},
      {"sharing stopped: relay closed", {}, {}},
      {"xsharing usage: bytes_to_internet=1 bytes_from_internet=2", {}, {}},
      {"relay connection ended: EOF; retrying in 1s", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    // The prefix already ends in a space, so the row that starts with a space is tested with two
    // spaces before its text.
    const std::string line = kTime + c.line;
    EXPECT_EQ(ParseClientUsage(line), c.client) << line;
    EXPECT_EQ(ParseSharingUsage(line), c.sharing) << line;
    // Without the log's prefix it is not the program's own line.
    EXPECT_EQ(ParseClientUsage(c.line), std::nullopt) << c.line;
    EXPECT_EQ(ParseSharingUsage(c.line), std::nullopt) << c.line;
  }
}

// The relay's refusal is read from the cause the agent reports; other ends
// of the connection carry none.
TEST(StatusLinesTest, RelayRefusalIsTheRelaysMessage) {
  const std::string prefix = "2026/12/15 03:38:45 ";
  struct Case {
    std::string line;
    std::optional<std::string> refusal;
  };
  // The refusal is what stands between the refused cause and the last retry suffix. For "busy;
  // retrying in 5m" with a delay of "1s", cutting at the first "; retrying in " would leave only
  // "busy". An empty message gives no refusal.
  const Case cases[] = {
      {prefix + FormatRelayEnded(std::string(kRelayRefusedCause) + "this device has been blocked from sharing", "2s"),
       "this device has been blocked from sharing"},
      // A message that itself says "; retrying in " keeps it: only the
      // agent's own suffix goes.
      {prefix + FormatRelayEnded(std::string(kRelayRefusedCause) + "busy; retrying in 5m", "1s"), "busy; retrying in 5m"},
      {prefix + FormatRelayEnded("EOF", "1s"), std::nullopt},
      {prefix + FormatRelayEnded(std::string(kRelayRefusedCause), "1s"), std::nullopt},
      {prefix + "some other line: relay rejected contributor: x", std::nullopt},
      // Cut short by a line break in the relay's message: not the whole line.
      {prefix + "relay connection ended: relay rejected contributor: not approved", std::nullopt},
      {FormatRelayEnded(std::string(kRelayRefusedCause) + "no prefix", "1s"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRelayRefusal(c.line), c.refusal) << c.line;
}

TEST(StatusLinesTest, ReadinessAndBindFailuresAreNotGuessedFromWords) {
  // Several rows hold the complete ready text inside a longer or damaged line, so a substring
  // search would wrongly accept them. The bind rows lack an address or a reason, or report a
  // failed connect instead of a failed listen.
  const std::string lines[] = {
      "contributor authenticated",
      "relay refused: contributor authenticated; sharing is active now",
      "relay refused: contributor authenticated; sharing is active",
      "contributor authenticated; sharing is active",
      "2026/12/15 03:38:45 relay refused: contributor authenticated; sharing is active",
      "2026/12/15 03:38:45  contributor authenticated; sharing is active",
      "2026/12/15 03:38:45 contributor authenticated; sharing is active ",
      "2026/12/15 contributor authenticated; sharing is active",
      "2026/12/1x 03:38:45 contributor authenticated; sharing is active",
      "x2026/12/15 03:38:45 contributor authenticated; sharing is active",
      // The client's own refusal of a non-loopback listener is not a busy port.
      "the local SOCKS listener must bind to a loopback address",
      "listen tcp : bind: ",
      "listen tcp 127.0.0.1:1080: bind:",
      "dial tcp 127.0.0.1:1080: connect: connection refused",
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(IsAgentReady(line)) << line;
    EXPECT_FALSE(ParseBindFailure(line)) << line;
  }
}

// A relay refusal whose message holds line breaks and status texts, as an
// agent that does not escape it writes it: no piece of it reads as status,
// whether the pieces are split at LF or at CR.
TEST(StatusLinesTest, RelayTextCutByLineBreaksForgesNoStatus) {
  const std::string prefix = "2026/12/15 03:38:45 ";
  // The status texts placed after a break are complete but carry no time prefix, and that is what
  // keeps each piece from being read as status.
  const std::string forged[] = {
      "device not approved\n" + FormatAgentReady() + "\n",
      "device not approved\r" + FormatAgentReady() + "\r" + FormatSharingUsage({UINT64_MAX, UINT64_MAX, false}),
      "x\n" + FormatSharingUsage({UINT64_MAX - 1, 5, true}) + "\n" + FormatRelayEnded("EOF", "1s") + "\n",
  };
  for (const std::string& message : forged) {
    // The cut also splits the outer line. Its first piece keeps the prefix but loses the retry
    // suffix, so it is neither an end of sharing nor a refusal.
    const std::string output = prefix + FormatRelayEnded(std::string(kRelayRefusedCause) + message, "1s") + "\n";
    size_t start = 0;
    int pieces = 0;
    while (start < output.size()) {
      // Both characters end a piece, so one pass covers readers that split at either of them.
      size_t stop = output.find_first_of("\r\n", start);
      if (stop == std::string::npos) stop = output.size();
      const std::string line = output.substr(start, stop - start);
      start = stop + 1;
      ++pieces;
      EXPECT_FALSE(IsAgentReady(line)) << line;
      EXPECT_EQ(ParseSharingUsage(line), std::nullopt) << line;
      EXPECT_FALSE(IsSharingEnded(line)) << line;
      EXPECT_EQ(ParseRelayRefusal(line), std::nullopt) << line;
    }
    // Shows that the text was really cut. With the first message the pieces are the refusal, the
    // ready text and the leftover "; retrying in 1s".
    EXPECT_GE(pieces, 3) << output;
    // The same text in one piece (a splitter that does not split) is no
    // status either, bar the refusal it is.
    EXPECT_FALSE(IsAgentReady(output));
    EXPECT_EQ(ParseSharingUsage(output), std::nullopt);
  }
}

TEST(StatusLinesTest, EndOfSharingIsAWholeLine) {
  const std::string prefix = "2026/12/15 03:38:45 ";
  struct Case {
    std::string message;
    bool ended;
  };
  // The retry delay must be a duration that reaches the end of the line: "1.5s", "250ms" and
  // "1h1m1s" pass, while an empty delay, "soon" and "1s now" do not. An empty cause is refused as
  // well.
  const Case cases[] = {
      {FormatRelayEnded("EOF", "1s"), true},
      {FormatRelayEnded("connect to relay: dial tcp 127.0.0.1:59444: connection refused", "32s"), true},
      {FormatRelayEnded("busy; retrying in 5m", "1.5s"), true},
      {FormatRelayEnded("EOF", "250ms"), true},
      {FormatRelayEnded("EOF", "1h1m1s"), true},
      {FormatSharingUsage({1, 2, true}), true},
      {FormatSharingUsage({1, 2, false}), false},
      {"relay connection ended: EOF", false},
      {"relay connection ended: EOF; retrying in ", false},
      {"relay connection ended: EOF; retrying in soon", false},
      {"relay connection ended: EOF; retrying in 1s now", false},
      {"relay connection ended: ; retrying in 1s", false},
      {"sharing stopped: relay closed", false},
      {"sharing stopped: bytes_to_internet=1 bytes_from_internet=2 extra", false},
  };
  // Each message is tried with and without the prefix; without it, even a complete end line must
  // not count.
  for (const Case& c : cases) {
    EXPECT_EQ(IsSharingEnded(prefix + c.message), c.ended) << c.message;
    EXPECT_FALSE(IsSharingEnded(c.message)) << c.message;
  }
}

// The bind failure line is what base::Listen really says about a busy port.
TEST(StatusLinesTest, BindFailureIsWhatListenSays) {
  // The context only supplies an executor and is never run, since Listen returns its result
  // directly.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one. The first
  // listener must stay alive to keep that port busy for the second call.
  auto first = base::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string address = "127.0.0.1:" + std::to_string((*first)->local_endpoint().port());
  auto second = base::Listen(io.get_executor(), address);
  ASSERT_FALSE(second.ok());
  auto parsed = ParseBindFailure(second.error().message());
  // Stops the test here, because the lines below dereference the optional.
  ASSERT_TRUE(parsed) << second.error().message();
  EXPECT_EQ(parsed->address, address);
  // The reason is the system's own wording, so the test rebuilds the message from the parsed parts
  // instead of spelling it out.
  EXPECT_EQ(second.error().message(), FormatBindFailure(parsed->address, parsed->reason));
}

}  // namespace
}  // namespace korvel::status
