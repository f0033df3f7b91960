/*
 * Builds each log line in full, then writes it to standard error under one process-wide lock.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <mutex>

#include "internal/base/format.h"

namespace korvel::base {

std::string LogPrefix() { return FormatNow("%Y/%m/%d %H:%M:%S ", TimeZone::kLocal); }

void LogLine(std::string_view message) {
  static std::mutex mu;
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the rest follows while the lock is still held; an
  // error drops what is left.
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
