// The status lines korvel-client and korvel-agent write on standard error and
// the app reads: readiness, usage figures, final totals and a local port that
// could not be taken. Both sides use these formatters and parsers, so a line
// changed on one side cannot silently stop meaning anything to the other.
// A status line is the log's date-and-time prefix and then exactly one of
// these messages; anything else (a quoted relay text, another program's
// words) is not status.
// Header-only and free of the programs' libraries: the app includes it too.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::status {

// The agent's relay accepted it and sharing runs.
inline constexpr std::string_view kAgentReady = "contributor authenticated; sharing is active";

// What a program says when it could not bind a local listener; base::Listen
// builds its error from these pieces ("listen tcp ADDRESS: bind: REASON").
inline constexpr std::string_view kListenOp = "listen";
inline constexpr std::string_view kBindStep = "bind";

inline constexpr std::string_view kClientUsageMarker = "tunnel usage: ";
inline constexpr std::string_view kSharingUsageMarker = "sharing usage: ";
inline constexpr std::string_view kSharingStoppedMarker = "sharing stopped: ";
inline constexpr std::string_view kRelayEndedMarker = "relay connection ended: ";
// The cause of a relay-ended line when the relay answered the agent's hello
// with a refusal; the relay's own message follows.
inline constexpr std::string_view kRelayRefusedCause = "relay rejected contributor: ";
inline constexpr std::string_view kRetryingIn = "; retrying in ";

// korvel-client's periodic totals of its current relay session.
struct ClientUsage {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t streams = 0;
  bool operator==(const ClientUsage&) const = default;
};

// korvel-agent's totals of its current relay session: periodic, or final when
// the session ended.
struct SharingUsage {
  std::uint64_t bytesToInternet = 0;
  std::uint64_t bytesFromInternet = 0;
  bool final = false;
  bool operator==(const SharingUsage&) const = default;
};

// a + b, or the largest figure when the sum does not fit: a forged or damaged
// figure near the top must not wrap a total round to a small one.
inline constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A local listener that could not be bound.
struct BindFailure {
  std::string address;
  std::string reason;
  bool operator==(const BindFailure&) const = default;
};

namespace internal {

// "2026/12/15 03:38:45 ": the date-and-time prefix the programs' log puts
// before every message.
inline constexpr std::size_t kLogPrefixSize = 20;

inline bool IsLogPrefix(std::string_view p) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (p.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (p[i] < '0' || p[i] > '9') : p[i] != kShape[i]) return false;
  }
  return true;
}

// The message of one log line as the programs write it: the text after the
// date-and-time prefix, without the line's end. Nothing for a line without
// the prefix: the rest of a message that was cut by a line break (relay text
// quoted in a log line, say), or words of some other program.
inline std::optional<std::string_view> LogMessage(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < kLogPrefixSize || !IsLogPrefix(line.substr(0, kLogPrefixSize))) return std::nullopt;
  std::string_view message = line.substr(kLogPrefixSize);
  // A line break inside cannot be part of a status line.
  if (message.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return message;
}

// The text after the marker, which must start the log line's message.
inline std::optional<std::string_view> AfterMarker(std::string_view line, std::string_view marker) {
  auto message = LogMessage(line);
  if (!message || !message->starts_with(marker)) return std::nullopt;
  return message->substr(marker.size());
}

// Exactly "k1=v1 k2=v2 ...": the given keys in order, one space apart,
// decimal values that fit, nothing else.
inline bool TakeCounts(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::uint64_t*>> fields) {
  bool first = true;
  for (const auto& [key, out] : fields) {
    if (!first) {
      if (text.substr(0, 1) != " ") return false;
      text.remove_prefix(1);
    }
    first = false;
    if (text.substr(0, key.size()) != key || text.substr(key.size(), 1) != "=") return false;
    text.remove_prefix(key.size() + 1);
    // Digits only, as the programs print them: from_chars would also take a
    // sign and leading zeros.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    if (text.front() == '0' && text.size() > 1 && text[1] >= '0' && text[1] <= '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return text.empty();
}

// A duration as the agent prints its retry delay: "1s", "32s", "1.5s",
// "250ms", "2m0s", "1h1m1s".
inline bool IsDuration(std::string_view d) {
  if (d.empty()) return false;
  while (!d.empty()) {
    std::size_t digits = 0;
    while (digits < d.size() && d[digits] >= '0' && d[digits] <= '9') ++digits;
    if (digits == 0) return false;
    d.remove_prefix(digits);
    if (!d.empty() && d.front() == '.') {
      d.remove_prefix(1);
      std::size_t fraction = 0;
      while (fraction < d.size() && d[fraction] >= '0' && d[fraction] <= '9') ++fraction;
      if (fraction == 0) return false;
      d.remove_prefix(fraction);
    }
    bool unit = false;
    for (std::string_view u : {"ns", "\u00b5s", "us", "ms", "s", "m", "h"}) {
      if (d.starts_with(u)) {
        d.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}

// The cause of a whole "relay connection ended: CAUSE; retrying in DELAY"
// message; the cause may itself say "; retrying in ", only the last one is
// the agent's.
inline std::optional<std::string_view> RelayEndedCause(std::string_view line) {
  auto rest = AfterMarker(line, kRelayEndedMarker);
  if (!rest) return std::nullopt;
  std::size_t retry = rest->rfind(kRetryingIn);
  if (retry == std::string_view::npos || retry == 0 || !IsDuration(rest->substr(retry + kRetryingIn.size()))) {
    return std::nullopt;
  }
  return rest->substr(0, retry);
}

}  // namespace internal

inline std::string FormatClientUsage(const ClientUsage& u) {
  return std::string(kClientUsageMarker) + "bytes_sent=" + std::to_string(u.bytesSent) +
         " bytes_received=" + std::to_string(u.bytesReceived) + " streams=" + std::to_string(u.streams);
}

inline std::optional<ClientUsage> ParseClientUsage(std::string_view line) {
  auto rest = internal::AfterMarker(line, kClientUsageMarker);
  ClientUsage u;
  if (!rest || !internal::TakeCounts(*rest, {{"bytes_sent", &u.bytesSent},
                                             {"bytes_received", &u.bytesReceived},
                                             {"streams", &u.streams}})) {
    return std::nullopt;
  }
  return u;
}

inline std::string FormatSharingUsage(const SharingUsage& u) {
  return std::string(u.final ? kSharingStoppedMarker : kSharingUsageMarker) +
         "bytes_to_internet=" + std::to_string(u.bytesToInternet) +
         " bytes_from_internet=" + std::to_string(u.bytesFromInternet);
}

inline std::optional<SharingUsage> ParseSharingUsage(std::string_view line) {
  for (bool final : {false, true}) {
    auto rest = internal::AfterMarker(line, final ? kSharingStoppedMarker : kSharingUsageMarker);
    if (!rest) continue;
    SharingUsage u;
    u.final = final;
    if (!internal::TakeCounts(*rest, {{"bytes_to_internet", &u.bytesToInternet},
                                      {"bytes_from_internet", &u.bytesFromInternet}})) {
      return std::nullopt;
    }
    return u;
  }
  return std::nullopt;
}

inline std::string FormatAgentReady() { return std::string(kAgentReady); }

// The whole message after the log prefix must be the ready text: a relay
// refusal that quotes it, in the same line or after a line break, does not
// count.
inline bool IsAgentReady(std::string_view line) {
  auto message = internal::LogMessage(line);
  return message && *message == kAgentReady;
}

// The agent lost its relay connection and will dial again.
inline std::string FormatRelayEnded(std::string_view cause, std::string_view retryIn) {
  return std::string(kRelayEndedMarker) + std::string(cause) + std::string(kRetryingIn) + std::string(retryIn);
}

// The relay's message when the agent's relay connection ended in a refusal.
inline std::optional<std::string> ParseRelayRefusal(std::string_view line) {
  auto cause = internal::RelayEndedCause(line);
  if (!cause || !cause->starts_with(kRelayRefusedCause)) return std::nullopt;
  std::string_view message = cause->substr(kRelayRefusedCause.size());
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

// Sharing is no longer active: the relay connection ended, or the session's
// final totals.
inline bool IsSharingEnded(std::string_view line) {
  if (internal::RelayEndedCause(line)) return true;
  auto usage = ParseSharingUsage(line);
  return usage && usage->final;
}

inline std::string FormatBindFailure(std::string_view address, std::string_view reason) {
  return std::string(kListenOp) + " tcp " + std::string(address) + ": " + std::string(kBindStep) + ": " +
         std::string(reason);
}

inline std::optional<BindFailure> ParseBindFailure(std::string_view line) {
  const std::string start = std::string(kListenOp) + " tcp ";
  const std::string step = ": " + std::string(kBindStep) + ": ";
  std::size_t at = line.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + start.size());
  std::size_t mid = rest.find(step);
  if (mid == std::string_view::npos || mid == 0) return std::nullopt;
  std::string_view address = rest.substr(0, mid);
  if (address.find(' ') != std::string_view::npos) return std::nullopt;
  std::string_view reason = rest.substr(mid + step.size());
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
  if (reason.empty()) return std::nullopt;
  return BindFailure{std::string(address), std::string(reason)};
}

}  // namespace korvel::status
