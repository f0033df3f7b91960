// Small coroutine primitives: a one-shot event, an async mutex, sleeping.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "internal/base/asio.h"

namespace korvel::base {

// A one-shot signal that any number of tasks can wait for. Firing it twice
// is harmless.
class Event {
 public:
  explicit Event(Executor ex) : timer_(ex, Clock::time_point::max()) {}
  void Fire() {
    if (fired_) return;
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // Returns once the event has fired (at once when it already has), or when
  // the waiting operation is cancelled (as the loser of a race).
  awaitable<void> Wait();

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// A wake-up that holds at most one pending notification (capacity-1 queue).
class Notifier {
 public:
  explicit Notifier(Executor ex) : timer_(ex, Clock::time_point::max()) {}
  // Posts a notification without waiting; dropped if one is pending.
  void Notify();
  // Waits for a notification and consumes it; false when the wait was
  // cancelled instead.
  awaitable<bool> Wait();
  bool pending() const { return pending_; }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Mutual exclusion between tasks on one executor, FIFO. Lock waits until the
// lock is granted even when its caller is cancelled, so a grant is never lost.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : ex_(ex) {}
  awaitable<void> Lock();
  void Unlock();
  bool locked() const { return locked_; }

 private:
  Executor ex_;
  bool locked_ = false;
  struct Waiter {
    explicit Waiter(Executor ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// RAII holder for AsyncMutex::Lock.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->Unlock();
  }

 private:
  AsyncMutex* m_;
};

// Sleeps for d; returns false when the sleep was cancelled.
awaitable<bool> Sleep(Clock::duration d);

// Returns once the calling coroutine is cancelled, at once when it already
// is: the side of a race that must never end it. A caller that awaited
// anything since a cancellation may come must first turn off
// asio::this_coro::throw_if_cancelled, or that co_await throws.
awaitable<void> WaitUntilCancelled();

namespace internal {
void LogEscaped(std::exception_ptr e);
}  // namespace internal

// Starts task (an awaitable<void>, or a function returning one) without
// waiting for it. An exception that escapes the task is logged as one
// "internal error" line and ends that task only: hostile input that trips a
// library throw must never end the process.
template <class Task>
void Spawn(Executor ex, Task&& task) {
  asio::co_spawn(ex, std::forward<Task>(task), [](std::exception_ptr e) {
    if (e) internal::LogEscaped(e);
  });
}

// Runs f when the scope ends, also when an exception leaves it: the
// bookkeeping of a spawned task (a wait group, a done flag) must not be
// skipped by an escaped exception.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

}  // namespace korvel::base
