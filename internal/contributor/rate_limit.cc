#include "internal/contributor/rate_limit.h"

#include <algorithm>

namespace korvel::contributor {

using namespace asio::experimental::awaitable_operators;

RateLimit::RateLimit(int64_t bytesPerSecond, Clock::duration burst)
    : bytesPerSecond_(bytesPerSecond), burst_(burst) {}

std::shared_ptr<RateLimit> RateLimit::FromKbps(int64_t kbps) {
  if (kbps <= 0) return nullptr;
  int64_t bps = kbps * 1000 / 8;
  auto minBurst = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      (kMinRateBurstBytes * 1'000'000'000 + bps - 1) / bps));
  return std::make_shared<RateLimit>(bps, std::max(kRateBurst, minBurst));
}

Clock::time_point RateLimit::Reserve(size_t n, Clock::time_point now) {
  // Time unused in a pause is not saved up beyond the burst.
  booked_ = std::max(booked_, now);
  // Exact over many small bookings: the remainder carries to the next.
  carry_ += static_cast<int64_t>(n) * 1'000'000'000;
  auto cost = std::chrono::nanoseconds(carry_ / bytesPerSecond_);
  carry_ %= bytesPerSecond_;
  booked_ += std::chrono::duration_cast<Clock::duration>(cost);
  return booked_ - burst_;
}

void RateLimit::Release(size_t n) {
  // Whole nanoseconds: the carry of the booking stays, a rounding of at
  // most a nanosecond in the limit's favour.
  booked_ -= std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(n) * 1'000'000'000 / bytesPerSecond_));
}

awaitable<bool> WaitForRate(RateLimit& limit, size_t n, base::Event& done) {
  auto turn = limit.Reserve(n, Clock::now());
  if (turn > Clock::now()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, turn);
    co_await (timer.async_wait(use_nothrow) || done.Wait());
  }
  if (done.fired()) {
    // A slow limit with many streams books far ahead; bytes of closed
    // streams (a relay that went away) must not hold up the next session.
    limit.Release(n);
    co_return false;
  }
  co_return true;
}

}  // namespace korvel::contributor
