/*
 * Spreads cancellation down a tree of contexts and from process signals into it. A child registers
 * a hook on its parent, and Cancel fires the done event before running the hooks. Links in both
 * directions are weak, so neither side keeps the other alive.
 */
#include "internal/base/context.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace korvel::base {

std::shared_ptr<Context> Context::Background(Executor ex) {
  return std::shared_ptr<Context>(new Context(ex));
}

std::shared_ptr<Context> Context::Child() {
  auto child = std::shared_ptr<Context>(new Context(ex_));
  child->parent_ = weak_from_this();
  std::weak_ptr<Context> weak = child;
  // If this context is already cancelled, OnCancel runs the hook at once and the child is returned
  // cancelled.
  child->parent_hook_ = OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveHook(parent_hook_);
}

void Context::Cancel() {
  if (done_.fired()) return;
  done_.Fire();
  // Hooks may add or remove hooks; run a snapshot.
  auto hooks = std::move(hooks_);
  // A moved-from map has unspecified contents, so it is emptied explicitly.
  hooks_.clear();
  for (auto& [id, fn] : hooks) fn();
}

Context::HookId Context::OnCancel(std::function<void()> fn) {
  HookId id = next_hook_++;
  if (done_.fired()) {
    fn();
    return id;
  }
  hooks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveHook(HookId id) { hooks_.erase(id); }

struct SignalCancel::Impl {
  explicit Impl(asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
  asio::signal_set set;
};

SignalCancel::SignalCancel(asio::io_context& io, std::shared_ptr<Context> ctx)
    : impl_(std::make_unique<Impl>(io)), signalled_(std::make_shared<bool>(false)) {
  impl_->set.async_wait([ctx, flag = signalled_](const boost::system::error_code& ec, int) {
    // Cancelling the set on destruction ends the wait with an error, which must not cancel ctx.
    if (ec) return;
    *flag = true;
    ctx->Cancel();
  });
}

SignalCancel::~SignalCancel() {
  boost::system::error_code ec;
  impl_->set.cancel(ec);
}

}  // namespace korvel::base
