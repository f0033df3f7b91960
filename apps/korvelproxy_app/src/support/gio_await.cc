/*
 * Implements the sleeping awaitable, the time limit and the owner lifeline on GLib sources and
 * cancellables. Callbacks get a raw pointer to their object, so the destructors of the first two
 * remove every source and handler still registered. An id is set to 0 once its source is gone,
 * which keeps it from being removed twice. A sleep ends through either its timer or, after a
 * cancel, an idle callback, and both resume the coroutine from the main loop.
 */
#include "src/support/gio_await.h"

namespace korvel::app {

SleepAwaiter::SleepAwaiter(std::chrono::milliseconds delay, GCancellable* cancellable)
    : delay_(delay), cancellable_(GRef<GCancellable>::Retain(cancellable)) {}

SleepAwaiter::~SleepAwaiter() { Disarm(); }

// Already cancelled: the coroutine does not suspend, and await_resume throws at once.
bool SleepAwaiter::await_ready() const {
  return cancellable_ && g_cancellable_is_cancelled(cancellable_.get());
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  handle_ = h;
  timer_ = g_timeout_add(static_cast<guint>(delay_.count()), &SleepAwaiter::OnTimer, this);
  if (cancellable_) {
    // If the cancellable fired in the meantime, GLib calls OnCancelled during this very call.
    cancel_handler_ = g_cancellable_connect(cancellable_.get(), G_CALLBACK(&SleepAwaiter::OnCancelled),
                                            this, nullptr);
  }
}

void SleepAwaiter::await_resume() {
  if (cancelled_ || (cancellable_ && g_cancellable_is_cancelled(cancellable_.get()))) {
    throw AppError(ErrorKind::kCancelled, "Operation was cancelled");
  }
}

void SleepAwaiter::Disarm() {
  if (timer_) g_source_remove(std::exchange(timer_, 0));
  if (idle_) g_source_remove(std::exchange(idle_, 0));
  if (cancel_handler_) g_cancellable_disconnect(cancellable_.get(), std::exchange(cancel_handler_, 0));
}

gboolean SleepAwaiter::OnTimer(gpointer data) {
  auto* self = static_cast<SleepAwaiter*>(data);
  self->timer_ = 0;
  self->Disarm();
  // Must be the last use of self: the resumed coroutine may destroy the awaiter.
  self->handle_.resume();
  return G_SOURCE_REMOVE;
}

void SleepAwaiter::OnCancelled(GCancellable*, gpointer data) {
  // Runs inside g_cancellable_cancel(); resume from a clean loop turn instead.
  auto* self = static_cast<SleepAwaiter*>(data);
  if (self->idle_ || self->cancelled_) return;
  self->cancelled_ = true;
  if (self->timer_) g_source_remove(std::exchange(self->timer_, 0));
  // Disarm has to wait for the idle turn as well: g_cancellable_disconnect waits for a running
  // handler to end, so calling it from here would deadlock.
  self->idle_ = g_idle_add(&SleepAwaiter::OnCancelledIdle, self);
}

gboolean SleepAwaiter::OnCancelledIdle(gpointer data) {
  auto* self = static_cast<SleepAwaiter*>(data);
  self->idle_ = 0;
  self->Disarm();
  self->handle_.resume();
  return G_SOURCE_REMOVE;
}

TimeLimit::TimeLimit(std::chrono::milliseconds limit, GCancellable* parent)
    : cancellable_(g_cancellable_new()), parent_(GRef<GCancellable>::Retain(parent)) {
  timer_ = g_timeout_add(static_cast<guint>(limit.count()), &TimeLimit::OnTimer, this);
  if (parent_) {
    parent_handler_ =
        g_cancellable_connect(parent_.get(), G_CALLBACK(&TimeLimit::OnParentCancelled), this, nullptr);
  }
}

TimeLimit::~TimeLimit() {
  Stop();
  if (parent_handler_) g_cancellable_disconnect(parent_.get(), parent_handler_);
}

void TimeLimit::Stop() {
  if (timer_) g_source_remove(std::exchange(timer_, 0));
}

gboolean TimeLimit::OnTimer(gpointer data) {
  auto* self = static_cast<TimeLimit*>(data);
  self->timer_ = 0;
  // Set before the cancel, because handlers run inside g_cancellable_cancel and may already ask
  // expired().
  self->expired_ = true;
  g_cancellable_cancel(self->cancellable_.get());
  return G_SOURCE_REMOVE;
}

void TimeLimit::OnParentCancelled(GCancellable*, gpointer data) {
  g_cancellable_cancel(static_cast<TimeLimit*>(data)->cancellable_.get());
}

void TimeLimit::Throw(const GError* error, const char* timeout_message) const {
  // Both must hold: a refused connection reported after the limit still maps as a refused
  // connection.
  if (expired_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    throw AppError(ErrorKind::kTimeout, timeout_message);
  }
  throw ErrorFromGError(error);
}

Lifeline::Lifeline() : token_(std::make_shared<int>(0)), cancellable_(g_cancellable_new()) {}

Lifeline::~Lifeline() {
  // The token goes first, so a callback run by the cancel below already sees its Watch as not
  // alive.
  token_.reset();
  g_cancellable_cancel(cancellable_.get());
}

}  // namespace korvel::app
