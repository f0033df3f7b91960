// The controller's traffic and sharing figures, as the views read them.
#pragma once

#include <cstdint>

#include "internal/status/status_lines.h"

namespace korvel::app {

// Traffic of the current connection, as korvel-client last reported it.
struct ConnectionUsage {
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t streams = 0;
};
struct UsageRate {
  double receivedPerSecond = 0;
  double sentPerSecond = 0;
};
// Bytes this device carried for others.
struct SharedUsage {
  uint64_t toInternet = 0;
  uint64_t fromInternet = 0;
  uint64_t total() const { return status::SaturatingAdd(toInternet, fromInternet); }
};

}  // namespace korvel::app
