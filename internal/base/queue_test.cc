/*
 * Each test owns its io_context. Where a wait is involved, RunAsync drives a coroutine on that
 * context while a timer on the same context makes the push or the close that ends the wait. The
 * last test looks at the heap instead of at queued values.
 */
#include "internal/base/queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "internal/base/async.h"
#include "internal/testing/async_test.h"

namespace korvel::base {
namespace {

using testing::RunAsync;
using namespace std::chrono_literals;

TEST(Queue, HoldsCapacityItemsInOrder) {
  asio::io_context io;
  Queue<std::string> q(io.get_executor(), 3);
  EXPECT_TRUE(q.empty());
  for (std::string s : {"a", "b", "c"}) EXPECT_TRUE(q.TryPush(s)) << s;
  // Three items fill the capacity of 3, so this push is refused and leaves the order alone.
  // Popping "a" then makes room for "d".
  EXPECT_FALSE(q.TryPush("overrun"));
  EXPECT_EQ(q.TryPop(), "a");
  EXPECT_TRUE(q.TryPush("d"));
  RunAsync(io, [&]() -> awaitable<void> {
    for (std::string want : {"b", "c", "d"}) EXPECT_EQ(co_await q.Pop(), want);
  }());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, PopWaitsForAPush) {
  asio::io_context io;
  Queue<std::string> q(io.get_executor(), 2);
  RunAsync(io, [&]() -> awaitable<void> {
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](boost::system::error_code) { EXPECT_TRUE(q.TryPush("late")); });
    auto start = Clock::now();
    EXPECT_EQ(co_await q.Pop(), "late");
    EXPECT_GE(Clock::now() - start, 20ms);
  }());
}

// Close ends the wait but keeps what was queued; Clear drops it.
TEST(Queue, CloseWakesTheReaderAndKeepsQueuedItems) {
  asio::io_context io;
  Queue<std::string> q(io.get_executor(), 4);
  RunAsync(io, [&]() -> awaitable<void> {
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](boost::system::error_code) { q.Close(); });
    // Nothing was ever pushed to q, so the wake-up from Close yields no value.
    EXPECT_EQ(co_await q.Pop(), std::nullopt);

    Queue<std::string> kept(io.get_executor(), 4);
    EXPECT_TRUE(kept.TryPush("x"));
    EXPECT_TRUE(kept.TryPush("y"));
    kept.Close();
    EXPECT_TRUE(kept.closed());
    EXPECT_FALSE(kept.TryPush("after close"));
    EXPECT_EQ(co_await kept.Pop(), "x");
    // "y" is still queued here. Without Clear the next Pop would return it even though the queue
    // is closed.
    kept.Clear();
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(co_await kept.Pop(), std::nullopt);
  }());
}

// Every idle stream owns a queue, so an empty one must not hold heap memory.
TEST(Queue, IdleQueueAllocatesNothing) {
  asio::io_context io;
  Queue<std::string> first(io.get_executor(), 17);  // the channel service is made once per context
  // uordblks is the number of bytes malloc has handed out. The check inside the block catches
  // memory held by a live queue, the one after it catches a leak.
  size_t before = mallinfo2().uordblks;
  {
    Queue<std::string> idle(io.get_executor(), 17);
    EXPECT_EQ(mallinfo2().uordblks, before);
  }
  EXPECT_EQ(mallinfo2().uordblks, before);
}

}  // namespace
}  // namespace korvel::base
