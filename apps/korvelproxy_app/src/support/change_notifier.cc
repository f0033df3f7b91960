/*
 * Calls registered listeners directly from notify(), working through a snapshot of shared entries.
 * Each entry's active flag and the shared alive flag tell the running loop what listeners have
 * changed meanwhile.
 */
#include "src/support/change_notifier.h"

#include <glib.h>

#include <exception>

namespace korvel::app {

ChangeNotifier::Handle ChangeNotifier::add(Listener listener) {
  if (ended_) return {};
  auto entry = std::make_shared<Entry>();
  entry->listener = std::move(listener);
  entries_.push_back(entry);
  return entry;
}

void ChangeNotifier::remove(const Handle& handle) {
  auto entry = handle.lock();
  if (!entry) return;
  // A notify() in progress still holds this entry in its snapshot; the flag makes it skip the
  // listener.
  entry->active = false;
  std::erase(entries_, entry);
}

void ChangeNotifier::notify() {
  if (ended_) return;
  // Work on a copy: listeners change the list, and may end or free us.
  auto snapshot = entries_;
  auto alive = alive_;
  for (const auto& entry : snapshot) {
    // The alive flag is tested first because ended_ is itself gone once the notifier is destroyed.
    if (!*alive || ended_) return;
    if (!entry->active) continue;
    try {
      entry->listener();
    } catch (const std::exception& e) {
      g_warning("a change listener failed: %s", e.what());
    } catch (...) {
      g_warning("a change listener failed");
    }
  }
}

void ChangeNotifier::end() {
  ended_ = true;
  for (auto& entry : entries_) entry->active = false;
  entries_.clear();
}

}  // namespace korvel::app
