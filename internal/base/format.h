// Small text helpers shared by the programs.
#pragma once

#include <chrono>
#include <string>

namespace korvel::base {

// A duration as the programs print it: "1s", "32s", "1.5s", "250ms", "2m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class TimeZone { kLocal, kUTC };
// The current time in a strftime format.
std::string FormatNow(const char* format, TimeZone zone);

}  // namespace korvel::base
