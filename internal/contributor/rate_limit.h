// One limit on the agent's relayed bytes: the sum of both directions over
// every stream, for the life of the process (it outlives relay sessions).
// A token bucket kept as the time its bookings run up to, so bookings are
// served in call order without a list of waiters. It lives on the agent's
// one event loop: nothing here needs a lock.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/async.h"

namespace korvel::contributor {

// The largest -max-rate the agent takes, in kbit/s (10 Gbit/s).
inline constexpr int64_t kMaxRateKbps = 10'000'000;
// What passes at once after a pause: small, so the rate over a few seconds
// stays close to the limit...
inline constexpr Clock::duration kRateBurst = std::chrono::milliseconds(100);
// ...but never less than one destination read.
inline constexpr int64_t kMinRateBurstBytes = 65536;

class RateLimit {
 public:
  // bytesPerSecond > 0; burst: how far bookings may run ahead of the
  // clock and still pass at once.
  RateLimit(int64_t bytesPerSecond, Clock::duration burst);

  // A limit of kbps kbit/s (1 kbit = 1000 bit) with the standard burst, or
  // none (nullptr) for 0. kbps must be in 0..kMaxRateKbps.
  static std::shared_ptr<RateLimit> FromKbps(int64_t kbps);

  // Books n bytes (one read's worth, so far below 2^32) and returns when
  // they may pass: now or earlier means at once.
  Clock::time_point Reserve(size_t n, Clock::time_point now);
  // Gives back a booking of n bytes that will never pass (its stream
  // closed while it waited), so later bookings do not wait for it.
  void Release(size_t n);

  int64_t bytesPerSecond() const { return bytesPerSecond_; }

 private:
  int64_t bytesPerSecond_;
  Clock::duration burst_;
  Clock::time_point booked_{};  // when everything booked so far has passed
  int64_t carry_ = 0;          // nanosecond-bytes not yet worth a nanosecond
};

// Waits for n bytes' turn; false when done fired first, and then the
// booking is given back.
awaitable<bool> WaitForRate(RateLimit& limit, size_t n, base::Event& done);

}  // namespace korvel::contributor
