// The tunnel programs' test-only time flags: milliseconds, 0 for the
// product's value. Tests shorten the keep-alive and retry times with them so
// a dead link shows within seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvel::cmd {

struct TestTime {
  std::string flag;
  int64_t ms;
  Clock::duration product;
};

// Longer than any test needs, short enough to stay clear of overflow.
inline constexpr int64_t kMaxTestTimeMs = 24 * 3600 * 1000;

// Each flag's duration in order; a value outside 0..kMaxTestTimeMs is an
// error naming the flag.
inline base::Result<std::vector<Clock::duration>> TestTimes(const std::vector<TestTime>& flags) {
  std::vector<Clock::duration> out;
  for (const auto& f : flags) {
    if (f.ms < 0) return base::Error::New("-" + f.flag + " must not be negative");
    if (f.ms > kMaxTestTimeMs) {
      return base::Error::New("-" + f.flag + " must be at most " + std::to_string(kMaxTestTimeMs));
    }
    out.push_back(f.ms == 0 ? f.product : std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(f.ms)));
  }
  return out;
}

}  // namespace korvel::cmd
