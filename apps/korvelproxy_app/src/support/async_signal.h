// A one-time event that coroutines on one GLib loop can await, with or
// without a limit. Waiters resume on a later loop turn, never inside set().
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::app {

// Keeps raw pointers to the awaiters suspended on it. set() gives each its own idle source, while
// a limit that runs out first resumes its awaiter straight from the timer. An awaiter's destructor
// reaches back into the signal, so the signal must outlive its awaiters.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set() {
    if (set_) return;
    set_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto* w : waiters) w->Wake();
  }

  class Awaiter {
   public:
    Awaiter(Signal* signal, std::optional<std::chrono::milliseconds> limit) : signal_(signal), limit_(limit) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    // A coroutine may be destroyed while it waits; a source or list entry left behind would then
    // point at freed memory.
    ~Awaiter() {
      Disarm();
      std::erase(signal_->waiters_, this);
    }
    bool await_ready() const { return signal_->set_; }
    void await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      signal_->waiters_.push_back(this);
      // A limit of 0 on an unset signal still suspends and times out from the loop.
      if (limit_) timer_ = g_timeout_add(static_cast<guint>(limit_->count()), &Awaiter::OnTimer, this);
    }
    // True when the event happened within the limit.
    bool await_resume() const { return signal_->set_; }

   private:
    friend class Signal;
    void Wake() {
      // The timer goes first; otherwise a limit expiring between set() and the idle callback would
      // resume the coroutine a second time.
      Disarm();
      idle_ = g_idle_add_full(G_PRIORITY_HIGH, &Awaiter::OnIdle, this, nullptr);
    }
    void Disarm() {
      if (timer_) g_source_remove(std::exchange(timer_, 0));
      if (idle_) g_source_remove(std::exchange(idle_, 0));
    }
    static gboolean OnTimer(gpointer data) {
      auto* self = static_cast<Awaiter*>(data);
      // GLib drops this source on return, so the id is cleared before resume(), which may run the
      // destructor and its Disarm(). For the same reason self is not touched after resume().
      self->timer_ = 0;
      std::erase(self->signal_->waiters_, self);
      self->handle_.resume();
      return G_SOURCE_REMOVE;
    }
    static gboolean OnIdle(gpointer data) {
      auto* self = static_cast<Awaiter*>(data);
      self->idle_ = 0;
      self->handle_.resume();
      return G_SOURCE_REMOVE;
    }

    Signal* signal_;
    std::optional<std::chrono::milliseconds> limit_;
    std::coroutine_handle<> handle_;
    guint timer_ = 0;
    guint idle_ = 0;
  };

  Awaiter wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) { return Awaiter(this, limit); }

 private:
  bool set_ = false;
  std::vector<Awaiter*> waiters_;
};

}  // namespace korvel::app
