/*
 * Turns durations and the current time into text; below one second a duration uses a single unit,
 * above that hours, minutes and seconds without leading zero parts.
 */
#include "internal/base/format.h"

#include <fmt/format.h>

#include <ctime>

namespace korvel::base {
namespace {

// Decimal with the fraction trimmed of trailing zeros.
std::string Fraction(uint64_t value, uint64_t unit) {
  std::string out = std::to_string(value / unit);
  uint64_t frac = value % unit;
  if (frac == 0) return out;
  int digits = 0;
  for (uint64_t u = unit; u > 1; u /= 10) ++digits;
  // Padding to the unit's digit count keeps inner zeros: 1050 over 1000 leaves 50, which becomes
  // "050", then "05", giving "1.05".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + Fraction(u, 1000000) + "ms";
  uint64_t total_s = u / 1000000000;
  uint64_t h = total_s / 3600, m = (total_s / 60) % 60;
  // Taken from the nanoseconds below a full minute to keep the fraction: 90.5 s gives m = 1 and
  // "30.5", so "1m30.5s".
  std::string secs = Fraction(u % 60000000000ULL, 1000000000);
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secs + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + secs + "s";
  return sign + secs + "s";
}

std::string FormatNow(const char* format, TimeZone zone) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (zone == TimeZone::kUTC) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace korvel::base
