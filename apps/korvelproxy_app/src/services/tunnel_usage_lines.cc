#include "src/services/tunnel_usage_lines.h"

#include <glib.h>

#include <initializer_list>
#include <utility>

#include "src/support/ascii_text.h"

namespace korvel::app {
namespace {

// Reads "name=digits" at the front of rest and moves past it.
bool TakeCount(std::string_view& rest, std::string_view name, std::uint64_t& value) {
  if (rest.substr(0, name.size()) != name || rest.substr(name.size(), 1) != "=") return false;
  rest.remove_prefix(name.size() + 1);
  size_t digits = 0;
  value = 0;
  while (digits < rest.size() && g_ascii_isdigit(rest[digits])) {
    const std::uint64_t d = static_cast<std::uint64_t>(rest[digits] - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return true;
}

// The text after marker, which must follow the log line's date and time
// (or start the line) and be followed by nothing but the counts.
std::optional<std::string_view> AfterMarker(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) return std::nullopt;
  return TrimBlanksEnd(line.substr(at + marker.size()));
}

// Reads exactly "name1=digits name2=digits ...", names in the given order.
bool TakeCounts(std::string_view rest, std::initializer_list<std::pair<std::string_view, std::uint64_t*>> fields) {
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) {
      if (!rest.starts_with(' ')) return false;
      rest.remove_prefix(1);
    }
    first = false;
    if (!TakeCount(rest, name, *value)) return false;
  }
  return rest.empty();
}

}  // namespace

std::optional<ClientUsageLine> parseClientUsageLine(std::string_view line) {
  auto rest = AfterMarker(line, "tunnel usage: ");
  ClientUsageLine usage;
  if (!rest || !TakeCounts(*rest, {{"bytes_sent", &usage.bytesSent},
                                   {"bytes_received", &usage.bytesReceived},
                                   {"streams", &usage.streams}})) {
    return std::nullopt;
  }
  return usage;
}

std::optional<SharingUsageLine> parseSharingUsageLine(std::string_view line) {
  for (std::string_view marker : {"sharing usage: ", "sharing stopped: "}) {
    auto rest = AfterMarker(line, marker);
    if (!rest) continue;
    SharingUsageLine usage;
    if (!TakeCounts(*rest, {{"bytes_to_internet", &usage.bytesToInternet},
                            {"bytes_from_internet", &usage.bytesFromInternet}})) {
      return std::nullopt;
    }
    return usage;
  }
  return std::nullopt;
}

}  // namespace korvel::app
