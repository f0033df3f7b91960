// SOCKS5 as the relay speaks it on every client stream: pure functions over
// bytes for the greeting, the CONNECT request and the replies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace korvel::devrelay::socks {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 3;
inline constexpr uint8_t kAddrIPv6 = 4;
// Longest greeting (2 + 255 methods) and request (4 + 1 + 255 + 2).
inline constexpr size_t kMaxGreeting = 257;
inline constexpr size_t kMaxRequest = 262;

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTTLExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

enum class Parse { kIncomplete, kOK, kBad };

struct Greeting {
  Parse status = Parse::kIncomplete;
  size_t consumed = 0;
  bool no_auth = false;  // the client offers "no authentication"
};

struct Request {
  Parse status = Parse::kIncomplete;
  size_t consumed = 0;
  uint8_t command = 0;
  uint8_t address_type = 0;
  std::string host;  // IPv6 without brackets
  uint16_t port = 0;
  // Set with kBad when the request was well formed up to a field the relay
  // does not support; the reply code to send before closing.
  Reply failure = kGeneralFailure;
};

// Parses the method-selection greeting from the start of in.
Greeting ParseGreeting(std::span<const uint8_t> in);
// Parses a request from the start of in. An unknown command still parses
// (kOK with that command) so the caller can answer it properly.
Request ParseRequest(std::span<const uint8_t> in);

// The 2-byte method selection.
std::array<uint8_t, 2> EncodeMethod(uint8_t method);
// A reply with the bound address 0.0.0.0:0.
std::array<uint8_t, 10> EncodeReply(Reply code);

// The reply code for an agent's OPEN_FAILED reason.
Reply ReplyForOpenFailure(std::string_view reason);

}  // namespace korvel::devrelay::socks
