// Change events for listeners on the GLib main loop: the runtime tells the
// controller that its programs or their usage figures changed.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <vector>

namespace korvel::app {

// A broadcast stream of events without payload. Events reach listeners on a
// later turn of the main loop, never inside the operation that caused them.
class ChangeStream {
 public:
  using Listener = std::function<void()>;

  // Ends delivery to one listener when cancelled or destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      cancel();
      active_ = std::move(o.active_);
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      if (active_) *active_ = false;
      active_.reset();
    }

   private:
    friend class ChangeStream;
    explicit Subscription(std::shared_ptr<bool> active) : active_(std::move(active)) {}
    std::shared_ptr<bool> active_;
  };

  ChangeStream() = default;
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;
  ~ChangeStream();

  Subscription listen(Listener listener);
  // Queues one event for every current listener; ignored once closed.
  void add();
  // Events already queued are still delivered.
  void close() { closed_ = true; }
  bool isClosed() const { return closed_; }

 private:
  struct Entry {
    Listener listener;
    std::shared_ptr<bool> active;
  };
  static gboolean Deliver(gpointer self);

  std::vector<Entry> listeners_;
  int queued_ = 0;
  guint source_ = 0;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel::app
