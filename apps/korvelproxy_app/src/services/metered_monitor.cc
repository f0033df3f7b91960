/*
 * Passes GIO's network reports on as change events. Either of two signals adds an event, while the
 * metered state is asked of GIO on each call and not cached, so a reader woken by an event gets
 * the current value.
 */
#include "src/services/metered_monitor.h"

#include <gio/gio.h>

namespace korvel::app {

namespace {

class GioMeteredMonitor : public MeteredMonitor {
 public:
  GioMeteredMonitor() : monitor_(g_network_monitor_get_default()) {
    // The default monitor is a process-wide singleton that outlives us; the
    // handlers go in the destructor.
    metered_ = g_signal_connect_swapped(monitor_, "notify::network-metered", G_CALLBACK(&OnReport), this);
    changed_ = g_signal_connect_swapped(monitor_, "network-changed", G_CALLBACK(&OnReport), this);
  }
  ~GioMeteredMonitor() override {
    // Both handlers hold a raw pointer to this object; one left connected would run on freed
    // memory at the next signal.
    g_signal_handler_disconnect(monitor_, metered_);
    g_signal_handler_disconnect(monitor_, changed_);
  }
  bool metered() const override { return g_network_monitor_get_network_metered(monitor_); }

 private:
  static void OnReport(GioMeteredMonitor* self) { self->changes_.add(); }

  GNetworkMonitor* monitor_;
  gulong metered_ = 0;
  gulong changed_ = 0;
};

}  // namespace

std::shared_ptr<MeteredMonitor> NewGioMeteredMonitor() { return std::make_shared<GioMeteredMonitor>(); }

}  // namespace korvel::app
