// Synchronous change notification for state holders that views listen to.
// A listener may remove itself or others, add listeners, end the notifier or
// destroy its owner while being notified; a listener that throws is logged and
// the others still run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace korvel::app {

class ChangeNotifier {
  struct Entry {
    std::function<void()> listener;
    bool active = true;
  };

 public:
  using Listener = std::function<void()>;
  // Identifies one added listener; removing it twice does nothing.
  using Handle = std::weak_ptr<Entry>;

  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  ~ChangeNotifier() { *alive_ = false; }

  // Ignored once ended.
  Handle add(Listener listener);
  void remove(const Handle& handle);
  // Calls every listener added before this call that is still registered.
  void notify();
  // Drops every listener; later adds and notifications do nothing.
  void end();
  bool ended() const { return ended_; }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel::app
