/*
 * Picks one source for the device token: a non-empty path is final, so neither a read error nor a
 * blank file falls back to the environment.
 */
#include "internal/device/token.h"

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace korvel::device {

base::Result<std::string> LoadToken(const std::string& path) {
  if (!path.empty()) {
    auto content = base::ReadFile(path);
    if (!content.ok()) return base::Error::Wrap("read device token", content.error());
    std::string token(base::TrimSpace(*content));
    if (token.empty()) return base::Error::New("device token file is empty");
    return token;
  }
  const char* env = std::getenv(kTokenEnv);
  // An unset variable gives null, read here as empty text.
  std::string token(base::TrimSpace(env ? env : ""));
  if (token.empty()) return base::Error::New("set -token-file or KORVEL_DEVICE_TOKEN");
  return token;
}

}  // namespace korvel::device
