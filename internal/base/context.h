// Cancellation contexts: a tree of one-shot "done" signals. Cancelling a
// context cancels its children and runs its cancel hooks (which close the
// sockets of the work it owns).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "internal/base/async.h"
#include "internal/base/error.h"

namespace korvel::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that is cancelled only by Cancel.
  static std::shared_ptr<Context> Background(Executor ex);
  // A child that is cancelled with this context, or on its own.
  std::shared_ptr<Context> Child();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool cancelled() const { return done_.fired(); }
  // The context's error once cancelled ("context canceled"), else none.
  Error Err() const { return cancelled() ? Error::Canceled() : Error(); }
  // Waits until the context is cancelled (or the waiting op is cancelled).
  awaitable<void> Done() { return done_.Wait(); }
  Executor executor() const { return ex_; }

  // Runs fn when the context is cancelled (at once if it already is).
  // The returned id removes the hook.
  using HookId = uint64_t;
  HookId OnCancel(std::function<void()> fn);
  void RemoveHook(HookId id);

 private:
  explicit Context(Executor ex) : ex_(ex), done_(ex) {}
  Executor ex_;
  Event done_;
  std::map<HookId, std::function<void()>> hooks_;
  HookId next_hook_ = 1;
  std::weak_ptr<Context> parent_;
  HookId parent_hook_ = 0;
};

// Removes a cancel hook when it goes out of scope.
class ScopedHook {
 public:
  ScopedHook(std::shared_ptr<Context> ctx, std::function<void()> fn)
      : ctx_(std::move(ctx)), id_(ctx_->OnCancel(std::move(fn))) {}
  ~ScopedHook() { ctx_->RemoveHook(id_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  std::shared_ptr<Context> ctx_;
  Context::HookId id_;
};

// Turns SIGINT and SIGTERM into a cancellation of ctx for as long as the
// returned object lives. signalled() tells whether a signal arrived.
class SignalCancel {
 public:
  SignalCancel(asio::io_context& io, std::shared_ptr<Context> ctx);
  ~SignalCancel();
  bool signalled() const { return *signalled_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<bool> signalled_;
};

}  // namespace korvel::base
