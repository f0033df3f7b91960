// The device token that identifies this device to the relay.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace korvel::device {

inline constexpr const char* kTokenEnv = "KORVEL_DEVICE_TOKEN";

// Reads the token from path when it is not empty, else from the
// environment; surrounding white space is trimmed and an empty token fails.
base::Result<std::string> LoadToken(const std::string& path);

}  // namespace korvel::device
