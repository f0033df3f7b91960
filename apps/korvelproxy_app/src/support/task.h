// Coroutines on the GLib main loop.
//
//   Task<T>      lazy: its body starts when one caller co_awaits it; the
//                result or exception passes to that caller.
//   Spawn(task)  starts a task without waiting; its frame frees itself and an
//                escaping exception is logged.
//   Shared<T>    starts a task at once and lets any number of callers await
//                its result, also after it finished (a cached pending value).
//
// Nothing here touches threads: every resumption happens on the loop that
// drives the awaited operation.
#pragma once

#include <glib.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/support/app_error.h"

namespace korvel::app {

template <typename T = void>
class Task;

namespace internal {

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    if (auto next = h.promise().continuation) return next;
    return std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() noexcept {}
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

// A self-destroying frame used to start work without a waiting caller.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace internal

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = internal::Promise<T>;
  using value_type = T;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return !h_ || h_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    if (!h_) throw AppError(ErrorKind::kState, "awaited an empty task");
    return h_.promise().Take();
  }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace internal {
template <typename T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
void LogEscapedException(std::exception_ptr e) noexcept;
}  // namespace internal

// Starts a task without waiting for it. An exception that escapes the task
// is logged, never rethrown: the caller is long gone.
template <typename T>
void Spawn(Task<T> task) {
  [](Task<T> t) -> internal::Detached {
    try {
      co_await std::move(t);
    } catch (...) {
      internal::LogEscapedException(std::current_exception());
    }
  }(std::move(task));
}

// The result of a task that was started once and is awaited by many.
template <typename T>
class Shared {
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

 public:
  Shared() = default;

  // Starts the task now; it runs to its first suspension before this returns.
  static Shared Start(Task<T> task) {
    Shared s;
    s.state_ = std::make_shared<State>();
    Drive(s.state_, std::move(task));
    return s;
  }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done; }
  bool failed() const { return state_ && state_->done && state_->error; }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      T await_resume() const {
        if (state->error) std::rethrow_exception(state->error);
        return *state->value;
      }
    };
    if (!state_) throw AppError(ErrorKind::kState, "awaited an empty shared result");
    return Awaiter{state_};
  }

 private:
  static internal::Detached Drive(std::shared_ptr<State> state, Task<T> task) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    // Waiters may add new waiters or drop the last Shared; work on a copy.
    auto waiters = std::move(state->waiters);
    state->waiters.clear();
    for (auto h : waiters) h.resume();
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvel::app
