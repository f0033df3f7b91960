// The exit-address check: asks a what-is-my-address service through the
// client's local HTTP proxy, so the answer is the address the tunnel's exit
// shows to the internet.
#pragma once

#include <cstddef>
#include <string>

#include "src/support/task.h"

typedef struct _GTlsDatabase GTlsDatabase;

namespace korvel::app {

// GETs the what-is-my-address URL through the HTTP proxy at proxyUri and
// returns the address it names. trust null: the platform's default roots.
// extraCaFile: a PEM file whose CAs are trusted as well ("" for none).
// The answer may be kExitAddressAnswerLimit long and the whole call may take
// 30 seconds; a redirect is not followed but fails as any other status.
Task<std::string> exitAddressThroughLocalProxy(std::string proxyUri, std::string url, GTlsDatabase* trust = nullptr,
                                               std::string extraCaFile = "");

inline constexpr std::size_t kExitAddressAnswerLimit = 64 * 1024;

}  // namespace korvel::app
