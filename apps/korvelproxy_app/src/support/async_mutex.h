// A lock for coroutines on one GLib loop: one holder at a time, the others
// wait in the order they asked. The next holder resumes on a later loop turn,
// never inside the release. When the mutex goes away, its waiters resume with
// a cancelled AppError; a holder's guard may outlive it.
#pragma once

#include <glib.h>

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

#include "src/support/app_error.h"

namespace korvel::app {

class AsyncMutex {
  struct Waiter {
    std::coroutine_handle<> handle;
    guint idle = 0;
    bool granted = false;
    bool resumed = false;
  };
  struct State {
    bool locked = false;
    bool closed = false;
    std::deque<Waiter*> queue;
  };

  static gboolean OnIdle(gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    w->idle = 0;
    w->resumed = true;
    w->handle.resume();
    return G_SOURCE_REMOVE;
  }
  static void Wake(Waiter* w) { w->idle = g_idle_add_full(G_PRIORITY_HIGH, &AsyncMutex::OnIdle, w, nullptr); }
  static void Release(const std::shared_ptr<State>& state) {
    if (state->queue.empty() || state->closed) {
      state->locked = false;
      return;
    }
    Waiter* next = state->queue.front();
    state->queue.pop_front();
    next->granted = true;
    Wake(next);
  }

 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto state = std::exchange(state_, nullptr)) Release(state);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (waiter_.idle) g_source_remove(std::exchange(waiter_.idle, 0));
      std::erase(state_->queue, &waiter_);
      // Handed the lock but destroyed before it could use it: pass it on.
      if (waiter_.granted && !waiter_.resumed && !state_->closed) Release(state_);
    }
    bool await_ready() {
      if (state_->closed || state_->locked) return state_->closed;
      state_->locked = true;
      waiter_.granted = true;
      waiter_.resumed = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) {
      waiter_.handle = h;
      state_->queue.push_back(&waiter_);
    }
    Guard await_resume() {
      waiter_.resumed = true;
      if (state_->closed) throw AppError(ErrorKind::kCancelled, "The owner of this work has gone away.");
      return Guard(state_);
    }

   private:
    std::shared_ptr<State> state_;
    Waiter waiter_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() {
    state_->closed = true;
    auto waiting = std::move(state_->queue);
    state_->queue.clear();
    for (Waiter* w : waiting) Wake(w);
  }

  Awaiter lock() { return Awaiter(state_); }
  bool locked() const { return state_->locked; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvel::app
