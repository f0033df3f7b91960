// Host and port texts: "host:port", "[v6]:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvel::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; the port may be empty only when the
// text ends with ':'.
Result<HostPort> SplitHostPort(std::string_view address);
// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A port text as a number 0..65535.
Result<uint16_t> ParsePort(std::string_view port);

}  // namespace korvel::base
