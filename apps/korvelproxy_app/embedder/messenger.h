// Method channels between the host (the shell and its plug-ins) and the app
// library, both living in one process on the GLib main loop.
//
// A call carries a method name and one GVariant argument (maps are a{sv},
// lists av); its reply is a value, an error (code, message, details) or
// "not implemented". Calls and replies are always delivered on a later turn
// of the main loop, never from inside InvokeMethod. A call to a channel that
// has no handler on the other side answers "not implemented".
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "embedder/glib_handles.h"

namespace korvel::embedder {

// Which end of the messenger a channel belongs to.
enum class Side { kHost, kApp };

struct MethodCall {
  std::string method;
  VariantRef arguments;  // may be empty
};

class MethodResponse {
 public:
  enum class Kind { kSuccess, kError, kNotImplemented };

  static MethodResponse Success(GVariant* value = nullptr);
  static MethodResponse Error(std::string code, std::string message, GVariant* details = nullptr);
  static MethodResponse NotImplemented();

  Kind kind() const { return kind_; }
  GVariant* value() const { return value_.get(); }  // success value or error details
  const std::string& error_code() const { return code_; }
  const std::string& error_message() const { return message_; }

 private:
  Kind kind_ = Kind::kNotImplemented;
  VariantRef value_;
  std::string code_;
  std::string message_;
};

using ReplyHandler = std::function<void(const MethodResponse&)>;

// Answers one call exactly once. Dropping it unanswered answers an error, so
// that a caller never waits forever.
class MethodResponder {
 public:
  explicit MethodResponder(ReplyHandler reply);
  MethodResponder(const MethodResponder&) = delete;
  MethodResponder& operator=(const MethodResponder&) = delete;
  ~MethodResponder();

  void Respond(MethodResponse response);
  void Success(GVariant* value = nullptr) { Respond(MethodResponse::Success(value)); }
  void Error(std::string code, std::string message) {
    Respond(MethodResponse::Error(std::move(code), std::move(message)));
  }
  void NotImplemented() { Respond(MethodResponse::NotImplemented()); }

 private:
  ReplyHandler reply_;
};

using MethodHandler = std::function<void(const MethodCall&, std::shared_ptr<MethodResponder>)>;

class Messenger {
 public:
  Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;
  ~Messenger();

  // Installs (or, with an empty handler, removes) the handler of a channel on
  // one side.
  void SetHandler(Side side, const std::string& channel, MethodHandler handler);
  // Sends a call from one side to the other side's handler of the channel.
  // reply may be empty when the answer does not matter.
  void Send(Side from, const std::string& channel, MethodCall call, ReplyHandler reply);
  // Expires when the messenger is destroyed.
  std::weak_ptr<void> lifetime() const { return state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One named channel, seen from one side. It may outlive its messenger: calls
// then fail with the error code "unavailable", on a later turn as usual.
class MethodChannel {
 public:
  MethodChannel(Messenger* messenger, std::string name, Side side);
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;
  ~MethodChannel();

  const std::string& name() const { return name_; }
  void SetMethodCallHandler(MethodHandler handler);
  // arguments may be null or floating; the reply handler may be empty.
  void InvokeMethod(const std::string& method, GVariant* arguments, ReplyHandler reply = {});

 private:
  Messenger* messenger_;
  std::weak_ptr<void> messenger_alive_;
  std::string name_;
  Side side_;
  bool has_handler_ = false;
};

}  // namespace korvel::embedder
