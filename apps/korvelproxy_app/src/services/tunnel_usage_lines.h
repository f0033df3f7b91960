// Reads the usage figures out of the tunnel programs' log lines: the
// client's "tunnel usage" line and the agent's "sharing usage" and "sharing
// stopped" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::app {

// korvel-client's "tunnel usage" line.
struct ClientUsageLine {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t streams = 0;
  bool operator==(const ClientUsageLine&) const = default;
};
// korvel-agent's periodic "sharing usage" line or its final "sharing
// stopped" line: totals of the agent's current relay session.
struct SharingUsageLine {
  std::uint64_t bytesToInternet = 0;
  std::uint64_t bytesFromInternet = 0;
  bool operator==(const SharingUsageLine&) const = default;
};
// Nothing for any other or garbled line.
std::optional<ClientUsageLine> parseClientUsageLine(std::string_view line);
std::optional<SharingUsageLine> parseSharingUsageLine(std::string_view line);

}  // namespace korvel::app
