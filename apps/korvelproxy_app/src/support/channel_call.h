// Awaiting a method channel call from a coroutine.
#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <string>

#include "embedder/messenger.h"
#include "src/support/gobject_ptr.h"

namespace korvel::app {

using embedder::MethodChannel;
using embedder::MethodResponse;

// Suspends the awaiting coroutine until the channel replies, then returns the response. The reply
// callback and this object share a Slot, because either may go away first: the callback can arrive
// after the coroutine has been destroyed.
class ChannelCall {
 public:
  ChannelCall(MethodChannel* channel, std::string method, GVariant* arguments)
      : channel_(channel), method_(std::move(method)), arguments_(arguments) {}
  ChannelCall(const ChannelCall&) = delete;
  ChannelCall& operator=(const ChannelCall&) = delete;
  ~ChannelCall() {
    // Tells a late reply not to resume a handle whose coroutine no longer exists.
    if (slot_) slot_->abandoned = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    slot_ = std::make_shared<Slot>();
    slot_->handle = h;
    // Capturing the slot by value keeps it alive for the callback even when this object is gone.
    channel_->InvokeMethod(method_, arguments_.get(), [slot = slot_](const MethodResponse& r) {
      if (slot->abandoned) return;
      // Stored before resuming, since await_resume() runs inside resume() and moves the response
      // out.
      slot->response = r;
      slot->handle.resume();
    });
  }
  MethodResponse await_resume() { return std::move(*slot_->response); }

 private:
  struct Slot {
    std::coroutine_handle<> handle;
    std::optional<MethodResponse> response;
    bool abandoned = false;
  };
  // Not owned; it must be valid when the call is awaited.
  MethodChannel* channel_;
  std::string method_;
  VariantRef arguments_;
  std::shared_ptr<Slot> slot_;
};

// co_await InvokeOnChannel(&channel, "read", args) yields the MethodResponse.
inline ChannelCall InvokeOnChannel(MethodChannel* channel, std::string method, GVariant* arguments) {
  return ChannelCall(channel, std::move(method), arguments);
}

}  // namespace korvel::app
