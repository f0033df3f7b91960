/*
 * Pins down the SOCKS5 byte functions with literal messages and their expected results. Tables
 * cover the greeting and the address types, and compare consumed so that trailing bytes are shown
 * to stay out of the message. Other cases cut a request short or feed it unsupported fields, to
 * keep "wait for more" apart from "answer and close". The last test ties the agent's refusal texts
 * to reply codes.
 */
#include "tools/devrelay/socks.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::devrelay::socks {
namespace {

using V = std::vector<uint8_t>;

// {5, 2, 2, 0, 9, 9} consumes 2 + 2 = 4 of its six bytes. A complete greeting that lacks method 0
// is still kOK; only no_auth tells the caller that it cannot go on.
TEST(SocksGreeting, ParsesOnlyWhenComplete) {
  struct Case {
    V in;
    Parse status;
    size_t consumed;
    bool no_auth;
  } cases[] = {
      {{}, Parse::kIncomplete, 0, false},
      {{5}, Parse::kIncomplete, 0, false},
      {{5, 2, 2}, Parse::kIncomplete, 0, false},
      {{5, 1, 0}, Parse::kOK, 3, true},
      {{5, 2, 2, 0, 9, 9}, Parse::kOK, 4, true},  // trailing bytes stay
      {{5, 1, 2}, Parse::kOK, 3, false},          // only username/password
      {{5, 0}, Parse::kOK, 2, false},
      {{4, 1, 0}, Parse::kBad, 0, false},
  };
  for (const auto& c : cases) {
    auto g = ParseGreeting(c.in);
    EXPECT_EQ(g.status, c.status) << ::testing::PrintToString(c.in);
    EXPECT_EQ(g.consumed, c.consumed) << ::testing::PrintToString(c.in);
    EXPECT_EQ(g.no_auth, c.no_auth) << ::testing::PrintToString(c.in);
  }
}

TEST(SocksRequest, DecodesEveryAddressType) {
  // The longest name a length byte can state: 4 + 1 + 255 + 2 = 262 bytes, equal to kMaxRequest.
  V host255 = {5, 1, 0, 3, 255};
  host255.insert(host255.end(), 255, 'a');
  host255.insert(host255.end(), {0, 80});
  struct Case {
    V in;
    std::string host;
    uint16_t port;
    size_t consumed;
  } cases[] = {
      {{5, 1, 0, 1, 192, 0, 2, 7, 1, 187}, "192.0.2.7", 443, 10},
      {{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, "2001:db8::1", 80, 22},
      {{5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x1f, 0x90, 'x'}, "localhost", 8080, 16},
      {host255, std::string(255, 'a'), 80, host255.size()},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.in);
    // Stops the test on a failed parse, as the other fields would then mean nothing.
    ASSERT_EQ(r.status, Parse::kOK) << c.host;
    EXPECT_EQ(r.command, kCommandConnect);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

TEST(SocksRequest, IncompleteAndUnsupported) {
  // Every proper prefix of a valid request is incomplete, never bad.
  V full = {5, 1, 0, 3, 4, 't', 'e', 's', 't', 0, 80};
  // The cuts include n = 4, just before the length byte, and n = 10, with half of the port.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(ParseRequest(std::span<const uint8_t>(full.data(), n)).status, Parse::kIncomplete) << n;
  }
  auto bad_type = ParseRequest(V{5, 1, 0, 2, 1, 2, 3, 4, 0, 80});
  EXPECT_EQ(bad_type.status, Parse::kBad);
  EXPECT_EQ(bad_type.failure, kAddressTypeNotSupported);
  // The zero length alone decides; the port behind it is not looked at.
  auto empty_name = ParseRequest(V{5, 1, 0, 3, 0, 0, 80});
  EXPECT_EQ(empty_name.status, Parse::kBad);
  EXPECT_EQ(empty_name.failure, kHostUnreachable);
  // BIND parses, so the relay can answer "command not supported".
  auto bind = ParseRequest(V{5, 2, 0, 1, 127, 0, 0, 1, 0, 80});
  EXPECT_EQ(bind.status, Parse::kOK);
  EXPECT_EQ(bind.command, 2);
  EXPECT_EQ(ParseRequest(V{4, 1, 0, 1}).status, Parse::kBad);
}

// The last two reasons contain none of the known phrases and so fall through to kGeneralFailure.
TEST(SocksReply, BytesAndCodesForAgentRefusals) {
  EXPECT_EQ(EncodeReply(kConnectionRefused), (std::array<uint8_t, 10>{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeMethod(kMethodNoneAcceptable), (std::array<uint8_t, 2>{5, 0xFF}));
  struct Case {
    const char* reason;
    Reply code;
  } cases[] = {
      {"destination port 22 is not allowed", kNotAllowed},
      {"destination does not resolve to an allowed public address", kNotAllowed},
      {"resolve destination: lookup nowhere.test: no such host", kHostUnreachable},
      {"destination host is empty", kHostUnreachable},
      {"destination connection failed", kConnectionRefused},
      {"contributor capacity reached", kGeneralFailure},
      {"invalid destination request", kGeneralFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyForOpenFailure(c.reason), c.code) << c.reason;
}

}  // namespace
}  // namespace korvel::devrelay::socks
