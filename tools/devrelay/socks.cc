/*
 * Turns the opening bytes of a SOCKS5 connection into structs and builds the fixed-size answers.
 * The parsers keep no state between calls: a caller passes what has arrived so far, from the first
 * byte on, and gets kIncomplete until the message is whole. Only kOK sets consumed, so bytes
 * beyond that count belong to whatever follows. A wrong version is kBad from the first byte,
 * without waiting for more.
 */
#include "tools/devrelay/socks.h"

#include <boost/asio/ip/address.hpp>

namespace korvel::devrelay::socks {

Greeting ParseGreeting(std::span<const uint8_t> in) {
  Greeting g;
  if (in.empty()) return g;
  if (in[0] != kVersion) {
    g.status = Parse::kBad;
    return g;
  }
  if (in.size() < 2) return g;
  size_t n = in[1];
  // The second byte counts the methods: {5, 2, 2} announces two but carries one, so 3 < 4 leaves
  // it incomplete.
  if (in.size() < 2 + n) return g;
  for (size_t i = 0; i < n; ++i) {
    if (in[2 + i] == kMethodNoAuth) g.no_auth = true;
  }
  g.status = Parse::kOK;
  g.consumed = 2 + n;
  return g;
}

Request ParseRequest(std::span<const uint8_t> in) {
  Request r;
  if (in.empty()) return r;
  if (in[0] != kVersion) {
    r.status = Parse::kBad;
    return r;
  }
  if (in.size() < 4) return r;
  r.command = in[1];
  r.address_type = in[3];
  size_t addr_len = 0;
  size_t addr_at = 4;
  switch (r.address_type) {
    case kAddrIPv4:
      addr_len = 4;
      break;
    case kAddrIPv6:
      addr_len = 16;
      break;
    case kAddrDomain:
      if (in.size() < 5) return r;
      addr_len = in[4];
      addr_at = 5;
      if (addr_len == 0) {
        r.status = Parse::kBad;
        r.failure = kHostUnreachable;
        return r;
      }
      break;
    default:
      // The rest of the request cannot be delimited; answer and close.
      r.status = Parse::kBad;
      r.failure = kAddressTypeNotSupported;
      return r;
  }
  // The trailing 2 is the port. An IPv4 request needs 4 + 4 + 2 = 10 bytes, a four-letter name 5 +
  // 4 + 2 = 11.
  if (in.size() < addr_at + addr_len + 2) return r;
  auto addr = in.subspan(addr_at, addr_len);
  if (r.address_type == kAddrIPv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    r.host = boost::asio::ip::address_v4(b).to_string();
  } else if (r.address_type == kAddrIPv6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    r.host = boost::asio::ip::address_v6(b).to_string();
  } else {
    r.host.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  }
  // High byte first: 0x1f, 0x90 gives 0x1f00 | 0x90 = 8080.
  r.port = static_cast<uint16_t>((in[addr_at + addr_len] << 8) | in[addr_at + addr_len + 1]);
  r.consumed = addr_at + addr_len + 2;
  r.status = Parse::kOK;
  return r;
}

std::array<uint8_t, 2> EncodeMethod(uint8_t method) { return {kVersion, method}; }

std::array<uint8_t, 10> EncodeReply(Reply code) {
  return {kVersion, static_cast<uint8_t>(code), 0, kAddrIPv4, 0, 0, 0, 0, 0, 0};
}

// Matches by substring, so the result hangs on the agent's wording; a text that fits no phrase
// becomes kGeneralFailure.
Reply ReplyForOpenFailure(std::string_view reason) {
  auto has = [&](std::string_view s) { return reason.find(s) != std::string_view::npos; };
  // The agent's policy refusals: the destination is outside what it permits.
  if (has("is not allowed") || has("allowed public address")) return kNotAllowed;
  if (has("resolve destination") || has("host is empty")) return kHostUnreachable;
  // The agent does not pass on why the dial failed; a refusal is by far the
  // usual quick failure.
  if (has("connection failed")) return kConnectionRefused;
  return kGeneralFailure;
}

}  // namespace korvel::devrelay::socks
