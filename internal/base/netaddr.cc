/*
 * Splits, joins and checks host and port texts without any lookup. The split strips the brackets
 * of an IPv6 host and the join puts them back; the port stays text until ParsePort.
 */
#include "internal/base/netaddr.h"

#include <charconv>

namespace korvel::base {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](const char* why) {
    return Error::New("address " + std::string(address) + ": " + why);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort hp;
  // Brackets may only enclose the whole host; past them none may follow.
  size_t open_from = 0, close_from = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 != colon) {
      return bad(end + 1 == address.size() ? "missing port in address" : "missing port in address");
    }
    // For "[::1]:80" end is 4 and colon 5, so the host is "::1"; the bracket searches below then
    // start at 1 and 5, past the pair just read.
    hp.host = std::string(address.substr(1, end - 1));
    open_from = 1;
    close_from = end + 1;
  } else {
    hp.host = std::string(address.substr(0, colon));
    // An IPv6 host needs brackets, as its own colons could not be told from the one before the
    // port.
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (address.find('[', open_from) != std::string_view::npos) return bad("unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return bad("unexpected ']' in address");
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // host must come without brackets; "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text has to be digits: a sign, a space or "80x" fails, as does 65536.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return Error::New("invalid port " + std::string(port));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace korvel::base
