/*
 * Counts events in add() and hands them out from a single idle source. Three add() calls before
 * the loop turns lead to one Deliver call that runs three rounds over the listeners.
 */
#include "src/support/change_stream.h"

#include <exception>
#include <utility>

namespace korvel::app {

ChangeStream::~ChangeStream() {
  // The pending source holds a raw pointer to this stream and must not fire after it is gone.
  if (source_) g_source_remove(source_);
  *alive_ = false;
}

ChangeStream::Subscription ChangeStream::listen(Listener listener) {
  auto active = std::make_shared<bool>(true);
  listeners_.push_back({std::move(listener), active});
  return Subscription(active);
}

void ChangeStream::add() {
  if (closed_) return;
  ++queued_;
  if (!source_) source_ = g_idle_add_full(G_PRIORITY_HIGH, &ChangeStream::Deliver, this, nullptr);
}

gboolean ChangeStream::Deliver(gpointer data) {
  auto* self = static_cast<ChangeStream*>(data);
  // Cleared before any listener runs, so an add() made by a listener schedules a fresh delivery.
  self->source_ = 0;
  int events = std::exchange(self->queued_, 0);
  // A listener may cancel subscriptions or even destroy the stream.
  std::shared_ptr<bool> alive = self->alive_;
  for (int i = 0; i < events && *alive; ++i) {
    // Cancelling only clears a flag; the entry itself is dropped here, at the next delivered
    // event.
    std::erase_if(self->listeners_, [](const Entry& e) { return !*e.active; });
    // A listener may call listen(), which can reallocate the vector, so the loop walks a copy.
    auto listeners = self->listeners_;
    for (const auto& entry : listeners) {
      if (!*alive) break;
      if (!*entry.active) continue;
      try {
        entry.listener();
      } catch (const std::exception& e) {
        g_warning("A change listener failed: %s", e.what());
      }
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace korvel::app
