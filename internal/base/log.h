// The programs' log line: "YYYY/MM/DD HH:MM:SS message" on standard error.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvel::base {

// A log function takes one finished message (no trailing line feed).
using LogFunc = std::function<void(std::string_view message)>;

// Writes one line with the local time prefix to standard error in a single
// write, so lines from different tasks never mix.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The process logger as a LogFunc.
LogFunc StderrLog();

// The local time prefix for a line, exposed for tests.
std::string LogPrefix();

}  // namespace korvel::base
