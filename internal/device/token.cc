#include "internal/device/token.h"

#include <cstdlib>

#include "internal/base/file.h"

namespace korvel::device {
namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

base::Result<std::string> LoadToken(const std::string& path) {
  if (!path.empty()) {
    auto content = base::ReadFile(path);
    if (!content.ok()) return base::Error::Wrap("read device token", content.error());
    std::string token = TrimSpace(*content);
    if (token.empty()) return base::Error::New("device token file is empty");
    return token;
  }
  const char* env = std::getenv(kTokenEnv);
  std::string token = TrimSpace(env ? env : "");
  if (token.empty()) return base::Error::New("set -token-file or KORVEL_DEVICE_TOKEN");
  return token;
}

}  // namespace korvel::device
