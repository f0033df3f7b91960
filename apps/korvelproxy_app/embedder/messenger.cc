/*
 * Carries calls and replies between the two sides as sources on the default main loop. Send queues
 * a delivery, which looks up the other side's handler when it runs and passes it a responder; the
 * answer is queued once more before it reaches the caller. Queued work refers to the messenger's
 * state only weakly, so destroying the Messenger silences what is still pending. Channels hold a
 * raw messenger pointer and test the same lifetime before using it.
 */
#include "embedder/messenger.h"

#include <map>

namespace korvel::embedder {

MethodResponse MethodResponse::Success(GVariant* value) {
  MethodResponse r;
  r.kind_ = Kind::kSuccess;
  r.value_ = VariantRef(value);
  return r;
}

MethodResponse MethodResponse::Error(std::string code, std::string message, GVariant* details) {
  MethodResponse r;
  r.kind_ = Kind::kError;
  r.code_ = std::move(code);
  r.message_ = std::move(message);
  r.value_ = VariantRef(details);
  return r;
}

MethodResponse MethodResponse::NotImplemented() { return MethodResponse(); }

MethodResponder::MethodResponder(ReplyHandler reply) : reply_(std::move(reply)) {
  // An empty reply_ means "already answered", so a caller without a reply handler gets a no-op
  // here; otherwise its first answer would be logged as a second one.
  if (!reply_) reply_ = [](const MethodResponse&) {};
}

MethodResponder::~MethodResponder() {
  if (reply_) Respond(MethodResponse::Error("no_reply", "The handler dropped the call without answering"));
}

void MethodResponder::Respond(MethodResponse response) {
  if (!reply_) {
    g_warning("method call answered twice; the second answer is dropped");
    return;
  }
  // Emptied before the call, so that an answer given from inside reply is treated as a second one.
  ReplyHandler reply = std::move(reply_);
  reply_ = nullptr;
  reply(response);
}

// Deliveries wait in idle sources; the state outlives the Messenger only as
// long as they do, and they drop their work once the Messenger is gone.
struct Messenger::State {
  // Keyed by the receiving side as well as the name, so both ends of a channel can have a handler.
  std::map<std::pair<Side, std::string>, MethodHandler> handlers;
};

namespace {

struct Delivery {
  std::weak_ptr<void> state;
  std::function<void()> work;
};

gboolean RunDelivery(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  if (!d->state.expired()) d->work();
  return G_SOURCE_REMOVE;
}

void DeleteDelivery(gpointer data) { delete static_cast<Delivery*>(data); }

void Defer(const std::shared_ptr<void>& state, std::function<void()> work) {
  // Sources of equal priority run in the order they were queued, which keeps calls and replies in
  // order. The destroy notify frees the delivery whether or not its work ran.
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunDelivery, new Delivery{state, std::move(work)}, &DeleteDelivery);
}

}  // namespace

Messenger::Messenger() : state_(std::make_shared<State>()) {}

Messenger::~Messenger() = default;

void Messenger::SetHandler(Side side, const std::string& channel, MethodHandler handler) {
  auto key = std::make_pair(side, channel);
  if (handler) {
    state_->handlers[key] = std::move(handler);
  } else {
    state_->handlers.erase(key);
  }
}

void Messenger::Send(Side from, const std::string& channel, MethodCall call, ReplyHandler reply) {
  Side to = from == Side::kHost ? Side::kApp : Side::kHost;
  std::weak_ptr<State> weak = state_;
  Defer(state_, [weak, to, channel, call = std::move(call), reply = std::move(reply)]() mutable {
    auto state = weak.lock();
    if (!state) return;
    // The reply also travels on a later turn, and is dropped if the
    // messenger is gone by then.
    auto deliver_reply = [weak, reply](const MethodResponse& response) {
      if (!reply) return;
      auto s = weak.lock();
      if (!s) return;
      Defer(s, [reply, response]() { reply(response); });
    };
    // Looked up at delivery and not in Send, so a handler installed after the call was sent, but
    // before the loop turns, still receives it.
    auto it = state->handlers.find({to, channel});
    if (it == state->handlers.end()) {
      deliver_reply(MethodResponse::NotImplemented());
      return;
    }
    // Copy: the handler may replace itself while it runs.
    MethodHandler handler = it->second;
    handler(call, std::make_shared<MethodResponder>(deliver_reply));
  });
}

MethodChannel::MethodChannel(Messenger* messenger, std::string name, Side side)
    : messenger_(messenger), messenger_alive_(messenger->lifetime()), name_(std::move(name)), side_(side) {}

MethodChannel::~MethodChannel() {
  // A channel that only makes calls must not remove a handler that another channel set for the
  // same side and name.
  if (has_handler_ && !messenger_alive_.expired()) messenger_->SetHandler(side_, name_, nullptr);
}

void MethodChannel::SetMethodCallHandler(MethodHandler handler) {
  if (messenger_alive_.expired()) return;
  has_handler_ = static_cast<bool>(handler);
  messenger_->SetHandler(side_, name_, std::move(handler));
}

void MethodChannel::InvokeMethod(const std::string& method, GVariant* arguments, ReplyHandler reply) {
  VariantRef argument(arguments);  // takes a floating reference either way
  if (messenger_alive_.expired()) {
    if (!reply) return;
    // With the messenger gone there is no state to queue through, so the handler moves to the heap
    // and the source's destroy notify deletes it.
    auto* pending = new ReplyHandler(std::move(reply));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<ReplyHandler*>(data))(MethodResponse::Error("unavailable", "the host has gone away"));
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<ReplyHandler*>(data); });
    return;
  }
  messenger_->Send(side_, name_, MethodCall{method, std::move(argument)}, std::move(reply));
}

}  // namespace korvel::embedder
