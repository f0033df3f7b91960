// The status lines korvel-client and korvel-agent write on standard error and
// the app reads: readiness, usage figures, final totals and a local port that
// could not be taken. Both sides use these formatters and parsers, so a line
// changed on one side cannot silently stop meaning anything to the other.
// Header-only and free of the programs' libraries: the app includes it too.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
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

// A local listener that could not be bound.
struct BindFailure {
  std::string address;
  std::string reason;
  bool operator==(const BindFailure&) const = default;
};

namespace internal {

// The text after the marker, which must start the line or follow the log
// line's time prefix; blanks at the end are dropped.
inline std::optional<std::string_view> AfterMarker(std::string_view line, std::string_view marker) {
  std::size_t at = line.find(marker);
  if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n')) {
    rest.remove_suffix(1);
  }
  return rest;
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
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return text.empty();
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
// refusal that quotes it does not count.
inline bool IsAgentReady(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return line.size() >= kAgentReady.size() && line.substr(line.size() - kAgentReady.size()) == kAgentReady;
}

// The agent lost its relay connection and will dial again.
inline std::string FormatRelayEnded(std::string_view cause, std::string_view retryIn) {
  return std::string(kRelayEndedMarker) + std::string(cause) + std::string(kRetryingIn) + std::string(retryIn);
}

// The relay's message when the agent's relay connection ended in a refusal.
inline std::optional<std::string> ParseRelayRefusal(std::string_view line) {
  auto rest = internal::AfterMarker(line, kRelayEndedMarker);
  if (!rest || !rest->starts_with(kRelayRefusedCause)) return std::nullopt;
  std::string_view message = rest->substr(kRelayRefusedCause.size());
  std::size_t retry = message.rfind(kRetryingIn);
  if (retry != std::string_view::npos) message = message.substr(0, retry);
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

// Sharing is no longer active: the relay connection ended, or the session's
// final totals (even a garbled one: the marker alone ends it).
inline bool IsSharingEnded(std::string_view line) {
  return internal::AfterMarker(line, kRelayEndedMarker).has_value() ||
         internal::AfterMarker(line, kSharingStoppedMarker).has_value();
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
