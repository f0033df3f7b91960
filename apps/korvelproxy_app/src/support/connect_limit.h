// A time limit on setting up a new HTTP connection: from name resolution to
// a connected (and, for HTTPS, handshaken) socket. GIO's own timeout covers
// only reads and writes; a reused connection sends no events and is not
// bounded here.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <utility>

namespace korvel::app {

class ConnectLimit {
 public:
  // Cancels target when msg's connection is not up within limit.
  ConnectLimit(SoupMessage* msg, GCancellable* target, std::chrono::milliseconds limit)
      : msg_(msg), target_(target), limit_(limit) {
    handler_ = g_signal_connect(msg, "network-event", G_CALLBACK(&ConnectLimit::OnEvent), this);
  }
  ConnectLimit(const ConnectLimit&) = delete;
  ConnectLimit& operator=(const ConnectLimit&) = delete;
  ~ConnectLimit() {
    Stop();
    g_signal_handler_disconnect(msg_, handler_);
  }
  bool expired() const { return expired_; }
  void Stop() {
    if (timer_) g_source_remove(std::exchange(timer_, 0));
  }

 private:
  static void OnEvent(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    auto* self = static_cast<ConnectLimit*>(data);
    if (event == G_SOCKET_CLIENT_RESOLVING && !self->timer_ && !self->expired_) {
      self->timer_ = g_timeout_add(static_cast<guint>(self->limit_.count()), &ConnectLimit::OnTimer, self);
    } else if (event == G_SOCKET_CLIENT_COMPLETE) {
      self->Stop();
    }
  }
  static gboolean OnTimer(gpointer data) {
    auto* self = static_cast<ConnectLimit*>(data);
    self->timer_ = 0;
    self->expired_ = true;
    g_cancellable_cancel(self->target_);
    return G_SOURCE_REMOVE;
  }

  SoupMessage* msg_;
  GCancellable* target_;
  std::chrono::milliseconds limit_;
  gulong handler_ = 0;
  guint timer_ = 0;
  bool expired_ = false;
};

}  // namespace korvel::app
