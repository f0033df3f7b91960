#include "internal/base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace korvel::base {

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  static std::mutex mu;
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogFunc StderrLog() {
  return [](std::string_view m) { LogLine(m); };
}

}  // namespace korvel::base
