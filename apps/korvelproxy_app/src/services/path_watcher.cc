/*
 * Feeds three main-loop sources into one emit(): the network monitor's signal, a system bus
 * subscription set up asynchronously, and a repeating clock check. The callbacks hold a bare
 * pointer to the watcher, so the destructor detaches them or, for a bus request still under way,
 * marks it cancelled. The sleep handler and the clock check share the last gap reading, and each
 * judges or reports against it.
 */
#include "src/services/path_watcher.h"

#include <gio/gio.h>
#include <time.h>

#include <algorithm>

namespace korvel::app {

const char* PathChangeName(PathChange change) {
  switch (change) {
    case PathChange::kNetwork:
      return "network changed";
    case PathChange::kResume:
      return "resumed from sleep";
    case PathChange::kClockJump:
      return "clock jumped";
  }
  return "";
}

// The growth must exceed the threshold: with 20 s, a gap going from 5 s to 25 s is no jump, to 26
// s it is. A shrinking gap gives a negative difference and so false.
bool ClockJumped(std::chrono::nanoseconds previousGap, std::chrono::nanoseconds gap,
                 std::chrono::nanoseconds threshold) {
  return gap - previousGap > threshold;
}

std::chrono::nanoseconds BootMonotonicGap() {
  timespec boot{}, mono{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  auto ns = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return ns(boot) - ns(mono);
}

namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

class SystemPathWatcher : public PathWatcher {
 public:
  explicit SystemPathWatcher(SystemPathWatcherOptions options)
      : options_(std::move(options)), cancellable_(g_cancellable_new()) {
    if (options_.watchNetwork) {
      // The default monitor is borrowed from GIO, so the destructor disconnects the handler but
      // drops no reference.
      monitor_ = g_network_monitor_get_default();
      networkHandler_ = g_signal_connect_swapped(monitor_, "network-changed", G_CALLBACK(&OnNetworkChanged), this);
    }
    if (options_.watchSleep) {
      // The cancellable travels with the call: after our end it says so.
      g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &OnSystemBus,
                new PendingBus{G_CANCELLABLE(g_object_ref(cancellable_)), this});
    }
    // The baseline: suspends from before the watcher existed are already in this reading and do
    // not count.
    lastGap_ = options_.clockGap();
    // A zero or negative period becomes 1 ms. The default 10 s is 10000 ms and takes the seconds
    // timer; 20 ms takes the plain one.
    auto period = static_cast<guint>(std::max<int64_t>(1, options_.clockCheckPeriod.count()));
    // Whole seconds go through the seconds timer, which GLib lines up with
    // the program's other wake-ups.
    clockTimer_ = period % 1000 == 0 ? g_timeout_add_seconds(period / 1000, &OnClockTick, this)
                                     : g_timeout_add(period, &OnClockTick, this);
  }

  ~SystemPathWatcher() override {
    // A pending bus request still calls back after this; the cancelled flag tells it that the
    // watcher is gone.
    g_cancellable_cancel(cancellable_);
    if (networkHandler_ != 0) g_signal_handler_disconnect(monitor_, networkHandler_);
    if (bus_ && sleepSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, sleepSubscription_);
    if (bus_) g_object_unref(bus_);
    if (clockTimer_ != 0) g_source_remove(clockTimer_);
    g_object_unref(cancellable_);
  }

 private:
  static void OnNetworkChanged(SystemPathWatcher* self) { self->emit(PathChange::kNetwork); }

  struct PendingBus {
    GCancellable* cancellable;
    SystemPathWatcher* self;
  };

  static void OnSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingBus*>(data);
    // Read before the unref below, which may free the cancellable. Until this flag is checked,
    // self may dangle and is only copied.
    const bool gone = g_cancellable_is_cancelled(pending->cancellable);
    SystemPathWatcher* self = pending->self;
    g_object_unref(pending->cancellable);
    delete pending;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    // No system bus: the clock still watches. A call cancelled by our end
    // may still have succeeded; nothing of ours is left to touch then.
    if (!bus) return;
    if (gone) {
      g_object_unref(bus);
      return;
    }
    // Takes over the reference from g_bus_get_finish; the destructor releases it.
    self->bus_ = bus;
    // Only the owner of logind's name may tell us: the bus matches the
    // sender, so another program cannot fake a resume.
    self->sleepSubscription_ = g_dbus_connection_signal_subscribe(
        bus, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &OnPrepareForSleep, self, nullptr);
    if (self->options_.onSleepWatch) self->options_.onSleepWatch();
  }

  static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    // g_variant_get writes a whole gboolean, which is wider than a C++ bool.
    gboolean goingToSleep = TRUE;
    g_variant_get(parameters, "(b)", &goingToSleep);
    auto* self = static_cast<SystemPathWatcher*>(data);
    // The suspend itself counts as a clock jump too; one event is enough.
    self->lastGap_ = self->options_.clockGap();
    // With a gap of 3 s and a 45 s sleep, the wake stores 48 s, so the next check sees no growth.
    if (!goingToSleep) self->emit(PathChange::kResume);
  }

  static gboolean OnClockTick(gpointer data) {
    auto* self = static_cast<SystemPathWatcher*>(data);
    auto gap = self->options_.clockGap();
    bool jumped = ClockJumped(self->lastGap_, gap, self->options_.clockJumpThreshold);
    // Stored whether or not it jumped, so one jump is reported once and smaller growths do not add
    // up across checks.
    self->lastGap_ = gap;
    if (jumped) self->emit(PathChange::kClockJump);
    return G_SOURCE_CONTINUE;
  }

  SystemPathWatcherOptions options_;
  GCancellable* cancellable_;
  GNetworkMonitor* monitor_ = nullptr;
  gulong networkHandler_ = 0;
  // Null until the bus answers, and for good without sleep watching or a system bus.
  GDBusConnection* bus_ = nullptr;
  guint sleepSubscription_ = 0;
  guint clockTimer_ = 0;
  std::chrono::nanoseconds lastGap_{0};
};

}  // namespace

std::shared_ptr<PathWatcher> NewSystemPathWatcher(SystemPathWatcherOptions options) {
  return std::make_shared<SystemPathWatcher>(std::move(options));
}

}  // namespace korvel::app
