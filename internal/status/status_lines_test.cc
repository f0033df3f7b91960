#include "internal/status/status_lines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "internal/base/log.h"
#include "internal/base/net.h"

namespace korvel::status {
namespace {

// Every line as the programs print it (time prefix included) reads back as
// what was written.
TEST(StatusLinesTest, RoundTrip) {
  const std::string prefix = "2026/12/15 03:38:45 ";
  for (ClientUsage u : {ClientUsage{0, 0, 0}, ClientUsage{1, 2, 3},
                        ClientUsage{UINT64_MAX, UINT64_MAX - 1, 7}}) {
    EXPECT_EQ(ParseClientUsage(prefix + FormatClientUsage(u)), u);
  }
  for (SharingUsage u : {SharingUsage{0, 0, false}, SharingUsage{10, 20, false}, SharingUsage{5, UINT64_MAX, true}}) {
    EXPECT_EQ(ParseSharingUsage(prefix + FormatSharingUsage(u)), u);
  }
  EXPECT_TRUE(IsAgentReady(prefix + FormatAgentReady()));
  EXPECT_TRUE(IsAgentReady(prefix + FormatAgentReady() + "\r\n"));
  EXPECT_EQ(ParseBindFailure(prefix + FormatBindFailure("127.0.0.1:1080", "address already in use")),
            (BindFailure{"127.0.0.1:1080", "address already in use"}));
  EXPECT_EQ(ParseBindFailure(FormatBindFailure("[::1]:1081", "permission denied")),
            (BindFailure{"[::1]:1081", "permission denied"}));
}

TEST(StatusLinesTest, OtherAndGarbledLinesMeanNothing) {
  const char* lines[] = {
      "",
      "tunnel usage:",
      "tunnel usage: bytes_sent=1 bytes_received=2",
      "tunnel usage: bytes_sent=1 bytes_received=2 streams=3 extra=4",
      "tunnel usage: bytes_sent=-1 bytes_received=2 streams=3",
      "tunnel usage: bytes_sent=1x bytes_received=2 streams=3",
      "tunnel usage: bytes_received=2 bytes_sent=1 streams=3",
      "tunnel usage: bytes_sent=99999999999999999999999 bytes_received=2 streams=3",
      "sharing usage: bytes_to_internet=1",
      "sharing stopped: bytes_from_internet=1 bytes_to_internet=2",
      "contributor authenticated",
      "relay refused: contributor authenticated; sharing is active now",
      // The client's own refusal of a non-loopback listener is not a busy port.
      "the local SOCKS listener must bind to a loopback address",
      "listen tcp : bind: ",
      "dial tcp 127.0.0.1:1080: connect: connection refused",
  };
  for (const char* line : lines) {
    EXPECT_FALSE(ParseClientUsage(line)) << line;
    EXPECT_FALSE(ParseSharingUsage(line)) << line;
    EXPECT_FALSE(IsAgentReady(line)) << line;
    EXPECT_FALSE(ParseBindFailure(line)) << line;
  }
}

// The bind failure line is what base::Listen really says about a busy port.
TEST(StatusLinesTest, BindFailureIsWhatListenSays) {
  boost::asio::io_context io;
  auto first = base::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string address = "127.0.0.1:" + std::to_string((*first)->local_endpoint().port());
  auto second = base::Listen(io.get_executor(), address);
  ASSERT_FALSE(second.ok());
  auto parsed = ParseBindFailure(second.error().message());
  ASSERT_TRUE(parsed) << second.error().message();
  EXPECT_EQ(parsed->address, address);
  EXPECT_EQ(second.error().message(), FormatBindFailure(parsed->address, parsed->reason));
}

}  // namespace
}  // namespace korvel::status
