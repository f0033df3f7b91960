#include "internal/base/async.h"

#include <exception>

#include "internal/base/log.h"

namespace korvel::base {
// The waits below read their cancellation state directly: awaiting another
// coroutine after a cancellation throws operation_aborted, and a cancelled
// wait must return quietly (a parallel group cancelled from outside would
// otherwise end in multiple_exceptions).

awaitable<void> Event::Wait() {
  while (!fired_) {
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!fired_ && cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void Notifier::Notify() {
  if (pending_) return;
  pending_ = true;
  timer_.cancel_one();
}

awaitable<bool> Notifier::Wait() {
  while (!pending_) {
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!pending_ && cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  pending_ = false;
  co_return true;
}

awaitable<void> AsyncMutex::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto w = std::make_shared<Waiter>(ex_);
  waiters_.push_back(w);
  // Unlock hands the lock over directly; locked_ stays true throughout.
  while (!w->granted) {
    auto [ec] = co_await w->timer.async_wait(use_nothrow);
    (void)ec;
  }
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->granted = true;
  w->timer.cancel();
}

awaitable<bool> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

awaitable<void> WaitUntilCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  // A wait started after the cancellation was sent would never hear of it.
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  auto [ec] = co_await never.async_wait(use_nothrow);
  (void)ec;
}

namespace internal {

void LogEscaped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LogLine(std::string("internal error: ") + ex.what());
  } catch (...) {
    LogLine("internal error: unknown exception");
  }
}

}  // namespace internal

}  // namespace korvel::base
