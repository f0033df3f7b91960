#include "internal/protocol/window.h"

#include <gtest/gtest.h>

#include "internal/testing/async_test.h"

namespace korvel::protocol {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;

TEST(SendWindow, AddSaturatesAndZeroWakesNobody) {
  asio::io_context io;
  SendWindow w(io.get_executor(), 0);
  w.Add(0);
  w.Add(kMaxCredits - 1);
  w.Add(5);
  EXPECT_EQ(w.credits(), kMaxCredits);

  RunAsync(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SendWindow empty(ex, 0);
    base::Event finished(ex);
    bool acquired = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      EXPECT_FALSE(co_await empty.Acquire(finished));
      acquired = true;
    }, asio::detached);
    co_await base::Sleep(5ms);
    empty.Add(0);
    co_await base::Sleep(5ms);
    EXPECT_FALSE(acquired);
    empty.Add(1);
    co_await base::Sleep(5ms);
    EXPECT_TRUE(acquired);
    EXPECT_EQ(empty.credits(), 0u);
  }());
}

TEST(SendWindow, StaleWakeUpNeverYieldsMissingCredit) {
  asio::io_context io;
  RunAsync(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SendWindow w(ex, 0);
    base::Event finished(ex);
    w.Add(2);  // leaves a pending wake-up behind
    EXPECT_FALSE(co_await w.Acquire(finished));
    EXPECT_FALSE(co_await w.Acquire(finished));
    int got = 0;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      if (!co_await w.Acquire(finished)) ++got;
    }, asio::detached);
    co_await base::Sleep(10ms);
    EXPECT_EQ(got, 0);  // woke on the stale signal, found nothing, waits on
    EXPECT_EQ(w.credits(), 0u);
    w.Add(1);
    co_await base::Sleep(5ms);
    EXPECT_EQ(got, 1);
  }());
}

TEST(SendWindow, FinishedStreamEndsAcquire) {
  asio::io_context io;
  RunAsync(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SendWindow w(ex, 0);
    base::Event finished(ex);
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) { finished.Fire(); });
    base::Error e = co_await w.Acquire(finished);
    EXPECT_EQ(e.message(), "io: read/write on closed pipe");
    EXPECT_TRUE(e.Is(base::ErrorKind::kClosedPipe));
  }());
}

TEST(WindowUpdate, EncodeDecodeAndGrant) {
  auto p = EncodeWindowUpdate(0x01020304);
  EXPECT_EQ(p, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  auto ok = DecodeWindowUpdate(EncodeWindowUpdate(1));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 1u);
  asio::io_context io;
  SendWindow w(io.get_executor(), 1);
  EXPECT_TRUE(w.Grant(EncodeWindowUpdate(3)));
  EXPECT_EQ(w.credits(), 4u);
  // A malformed grant adds nothing.
  const std::vector<std::vector<uint8_t>> bad = {{0, 0, 1}, {0, 0, 0, 1, 0}, {0, 0, 0, 0}, {}};
  for (const auto& b : bad) {
    EXPECT_FALSE(DecodeWindowUpdate(b).ok()) << b.size();
    EXPECT_FALSE(w.Grant(b)) << b.size();
  }
  EXPECT_EQ(w.credits(), 4u);
}

}  // namespace
}  // namespace korvel::protocol
