#include "internal/contributor/rate_limit.h"

#include <gtest/gtest.h>

#include "internal/testing/async_test.h"

namespace korvel::contributor {
namespace {

using namespace std::chrono_literals;

// 1,000,000 bytes a second: a byte costs a microsecond.
constexpr int64_t kRate = 1'000'000;
const Clock::time_point kStart = Clock::time_point{} + 1000h;

TEST(RateLimit, BookingsPassAtOnceWithinTheBurstThenAtTheRate) {
  RateLimit limit(kRate, 100ms);
  struct Step {
    Clock::duration at;    // when the booking is made, from kStart
    size_t bytes;
    Clock::duration turn;  // when it may pass, from kStart; <= at means at once
  };
  const Step steps[] = {
      // A full burst after a pause passes at once...
      {0ms, 60'000, -40ms},
      {0ms, 40'000, 0ms},
      // ...the next bytes wait for exactly their cost...
      {0ms, 30'000, 30ms},
      // ...behind every earlier booking, even a later reader's.
      {10ms, 10'000, 40ms},
      // A long pause saves up one burst, not the whole pause.
      {1000ms, 100'000, 1000ms},
      {1000ms, 1'000, 1001ms},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(limit.Reserve(s.bytes, kStart + s.at) - kStart, s.turn) << "booking at " << s.at.count();
  }
}

// Many bookings of odd sizes add up to their exact cost: nothing is lost
// to rounding, whatever the rate.
TEST(RateLimit, ManySmallBookingsKeepTheExactRate) {
  for (int64_t rate : {int64_t{3}, int64_t{125'000}, int64_t{1'250'000'000}}) {
    RateLimit limit(rate, 0ns);
    Clock::time_point turn;
    int64_t total = 0;
    for (int i = 0; i < 10'000; ++i) {
      turn = limit.Reserve(7, kStart);
      total += 7;
    }
    auto exact = std::chrono::nanoseconds(total * 1'000'000'000 / rate);
    EXPECT_EQ(turn - kStart, exact) << rate;
  }
}

TEST(RateLimit, FromKbpsCountsKilobitsOfAThousandBits) {
  EXPECT_EQ(RateLimit::FromKbps(0), nullptr);
  struct Case {
    int64_t kbps;
    int64_t bytesPerSecond;
    Clock::duration burst;
  };
  const Case cases[] = {
      {8000, 1'000'000, 100ms},
      {kMaxRateKbps, 1'250'000'000, 100ms},
      // Below 5242.88 kbit/s a tenth of a second is less than one read:
      // the burst is one read's worth.
      {1000, 125'000, 524'288us},
      {1, 125, 524'288ms},
  };
  for (const auto& c : cases) {
    auto limit = RateLimit::FromKbps(c.kbps);
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->bytesPerSecond(), c.bytesPerSecond) << c.kbps;
    // The burst passes at once after a pause; one read more waits.
    auto burstBytes = static_cast<size_t>(c.bytesPerSecond * std::chrono::duration<double>(c.burst).count());
    EXPECT_LE(limit->Reserve(burstBytes, kStart), kStart) << c.kbps;
    EXPECT_GT(limit->Reserve(kMinRateBurstBytes, kStart), kStart) << c.kbps;
  }
}

// A wait for a turn ends with the stream: a closed stream never holds its
// task until a far-off turn.
TEST(RateLimit, WaitEndsWhenTheStreamCloses) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> awaitable<void> {
    RateLimit limit(1000, 0ns);
    base::Event done(io.get_executor());
    EXPECT_TRUE(co_await WaitForRate(limit, 10, done));  // 10 ms
    base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
      (void)co_await base::Sleep(20ms);
      done.Fire();
    });
    auto start = Clock::now();
    EXPECT_FALSE(co_await WaitForRate(limit, 60'000, done));  // a minute
    EXPECT_LT(Clock::now() - start, 5s);
  }(), std::chrono::seconds(10));
}

// Streams that close while they wait give their turns back: at a slow
// limit, a relay that went away with many streams waiting must not leave the
// next session's first read minutes behind bytes that never passed.
TEST(RateLimit, WaitsEndedByTheirStreamGiveTheirTurnsBack) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> awaitable<void> {
    RateLimit limit(1000, 0ns);
    base::Event done(io.get_executor());
    int ended = 0;
    for (int i = 0; i < 10; ++i) {
      base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
        EXPECT_FALSE(co_await WaitForRate(limit, 1000, done));  // a second each
        ++ended;
      });
    }
    (void)co_await base::Sleep(10ms);
    done.Fire();
    while (ended < 10) (void)co_await base::Sleep(1ms);
    auto now = Clock::now();
    EXPECT_LE(limit.Reserve(100, now) - now, 200ms) << "a tenth of a second's bytes";
  }(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvel::contributor
