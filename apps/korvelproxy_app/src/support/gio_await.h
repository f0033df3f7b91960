// Awaitables that connect coroutines to the GLib main loop: GIO's
// GAsyncReadyCallback operations, timers, idle turns, time limits and owner
// lifetimes.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "src/support/app_error.h"
#include "src/support/gobject_ptr.h"
#include "src/support/task.h"

namespace korvel::app {

// Awaits one GIO asynchronous call. start(callback, user_data) must begin the
// operation with exactly that callback and data; the co_await yields the
// GAsyncResult to pass to the matching _finish function.
// If the awaiting frame is destroyed before GIO answers, the answer is dropped
// safely; owners cancel such operations through a GCancellable.
template <typename Start>
class GioOperation {
 public:
  explicit GioOperation(Start start) : start_(std::move(start)) {}
  GioOperation(const GioOperation&) = delete;
  GioOperation& operator=(const GioOperation&) = delete;
  ~GioOperation() {
    if (pending_) pending_->abandoned = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    pending_ = new Pending{h, {}, false};
    start_(&OnReady, pending_);
  }
  GRef<GAsyncResult> await_resume() {
    GRef<GAsyncResult> result = std::move(pending_->result);
    delete pending_;
    pending_ = nullptr;
    return result;
  }

 private:
  struct Pending {
    std::coroutine_handle<> handle;
    GRef<GAsyncResult> result;
    bool abandoned;
  };
  static void OnReady(GObject*, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (p->abandoned) {
      delete p;
      return;
    }
    p->result = GRef<GAsyncResult>::Retain(result);
    p->handle.resume();
  }

  Start start_;
  Pending* pending_ = nullptr;
};

template <typename Start>
GioOperation<Start> AwaitGio(Start start) {
  return GioOperation<Start>(std::move(start));
}

// Resumes after the delay; throws a cancelled AppError if the cancellable
// fires first (or had already fired).
class SleepAwaiter {
 public:
  SleepAwaiter(std::chrono::milliseconds delay, GCancellable* cancellable);
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  bool await_ready() const;
  void await_suspend(std::coroutine_handle<> h);
  void await_resume();

 private:
  static gboolean OnTimer(gpointer self);
  static void OnCancelled(GCancellable*, gpointer self);
  static gboolean OnCancelledIdle(gpointer self);
  void Disarm();

  std::chrono::milliseconds delay_;
  GRef<GCancellable> cancellable_;
  std::coroutine_handle<> handle_;
  guint timer_ = 0;
  guint idle_ = 0;
  gulong cancel_handler_ = 0;
  bool cancelled_ = false;
};

inline SleepAwaiter Sleep(std::chrono::milliseconds delay, GCancellable* cancellable = nullptr) {
  return SleepAwaiter(delay, cancellable);
}

// Resumes on a later turn of the main loop.
inline SleepAwaiter NextTurn() { return SleepAwaiter(std::chrono::milliseconds(0), nullptr); }

// A GCancellable that a timer cancels after the limit, and that follows an
// optional parent. Pass cancellable() to the operations the limit bounds;
// expired() tells a time-out apart from the parent's cancellation.
class TimeLimit {
 public:
  TimeLimit(std::chrono::milliseconds limit, GCancellable* parent = nullptr);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit();

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_; }
  // Disarms the timer, e.g. once the bounded phase of an operation is over.
  void Stop();
  // Converts the error of an operation under this limit: a time-out becomes a
  // kTimeout AppError with the given message, anything else maps as usual.
  [[noreturn]] void Throw(const GError* error, const char* timeout_message) const;

 private:
  static gboolean OnTimer(gpointer self);
  static void OnParentCancelled(GCancellable*, gpointer self);

  GRef<GCancellable> cancellable_;
  GRef<GCancellable> parent_;
  guint timer_ = 0;
  gulong parent_handler_ = 0;
  bool expired_ = false;
};

// Held by an owner of asynchronous work. Its cancellable fires when the owner
// goes away, and a continuation checks a Watch before touching its owner.
class Lifeline {
 public:
  class Watch {
   public:
    bool alive() const { return !token_.expired(); }

   private:
    friend class Lifeline;
    explicit Watch(std::weak_ptr<int> t) : token_(std::move(t)) {}
    std::weak_ptr<int> token_;
  };

  Lifeline();
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline();

  Watch watch() const { return Watch(token_); }
  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  std::shared_ptr<int> token_;
  GRef<GCancellable> cancellable_;
};

// Runs a blocking call (file work that GIO has no asynchronous form of) in
// GIO's worker threads and resumes on the main loop with its result; a
// failure it throws is rethrown here. `work` must touch nothing of the loop.
template <typename T>
Task<T> RunInWorkerThread(std::function<T()> work) {
  struct Job {
    std::function<T()> work;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    GTask* task = g_task_new(nullptr, nullptr, cb, data);
    g_task_set_task_data(task, new Job{std::move(work), std::nullopt, nullptr},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
      auto* job = static_cast<Job*>(data);
      try {
        job->value.emplace(job->work());
      } catch (...) {
        job->failure = std::current_exception();
      }
      g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
  });
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result.get())));
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(*job->value);
}

// Runs the default main context until the task has finished and returns its
// result. For tests and start-up code only: it nests the loop.
template <typename T>
T RunUntilDone(Task<T> task) {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr error;
  Spawn([](Task<T> t, bool* done, decltype(value)* out, std::exception_ptr* err) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out->emplace(0);
      } else {
        out->emplace(co_await std::move(t));
      }
    } catch (...) {
      *err = std::current_exception();
    }
    *done = true;
  }(std::move(task), &done, &value, &error));
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace korvel::app
