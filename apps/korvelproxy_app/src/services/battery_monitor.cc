/*
 * Spawns a coroutine that connects to a message bus, builds a D-Bus proxy for UPower and keeps a
 * cached boolean in step with it. Both signal handlers and the first read go through _report(),
 * which updates the flag and then posts a change event. Until that first report, and for good if
 * the connection or the proxy fails, the flag stays false and no event is posted.
 */
#include "src/services/battery_monitor.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

#include "src/support/gio_await.h"
#include "src/support/gobject_ptr.h"

namespace korvel::app {

namespace {

class UPowerBatteryMonitor : public BatteryMonitor {
 public:
  // Nothing: the system bus.
  explicit UPowerBatteryMonitor(std::optional<std::string> busAddress) { Spawn(_follow(std::move(busAddress))); }
  // The handlers hold a plain pointer to this object, so they must be gone before it is: another
  // reference could keep the proxy alive and emitting. The proxy is null if _follow never got as
  // far as storing it.
  ~UPowerBatteryMonitor() override {
    changes_.close();
    if (proxy_) {
      for (gulong handler : {propertiesHandler_, ownerHandler_}) {
        if (handler) g_signal_handler_disconnect(proxy_.get(), handler);
      }
    }
  }
  bool onBattery() const override { return onBattery_; }

 private:
  // Gives null on failure, after logging the reason.
  Task<GRef<GDBusConnection>> _connect(std::optional<std::string> address) {
    auto cancellable = GRef<GCancellable>::Retain(lifeline_.cancellable());
    GErrorPtr error;
    GRef<GDBusConnection> bus;
    if (!address) {
      auto got = co_await AwaitGio(
          [&](GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SYSTEM, cancellable.get(), cb, data); });
      bus = GRef<GDBusConnection>(g_bus_get_finish(got.get(), error.out()));
    } else {
      auto got = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
        g_dbus_connection_new_for_address(address->c_str(),
                                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          nullptr, cancellable.get(), cb, data);
      });
      bus = GRef<GDBusConnection>(g_dbus_connection_new_for_address_finish(got.get(), error.out()));
    }
    if (!bus) g_debug("battery: no system bus: %s", error->message);
    co_return bus;
  }

  Task<void> _follow(std::optional<std::string> address) {
    // Taken before the first co_await, since the monitor can be destroyed during any of them.
    // After each one, only locals are used until alive() has been checked.
    Lifeline::Watch watch = lifeline_.watch();
    auto cancellable = GRef<GCancellable>::Retain(lifeline_.cancellable());
    GRef<GDBusConnection> bus = co_await _connect(std::move(address));
    if (!watch.alive() || !bus) co_return;
    GErrorPtr error;
    // The proxy follows the name's owner: it drops the properties when UPower
    // stops and reads them again when it starts, and it takes property
    // changes only from the name's owner.
    auto made = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
      g_dbus_proxy_new(bus.get(), G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES, nullptr, kUPowerName, kUPowerPath,
                       kUPowerInterface, cancellable.get(), cb, data);
    });
    GRef<GDBusProxy> proxy(g_dbus_proxy_new_finish(made.get(), error.out()));
    if (!watch.alive()) co_return;
    if (!proxy) {
      g_debug("battery: no UPower proxy: %s", error->message);
      co_return;
    }
    proxy_ = proxy;
    propertiesHandler_ = g_signal_connect_swapped(proxy_.get(), "g-properties-changed", G_CALLBACK(&OnReport), this);
    ownerHandler_ = g_signal_connect_swapped(proxy_.get(), "notify::g-name-owner", G_CALLBACK(&OnReport), this);
    // Properties loaded while the proxy was being built came before the handlers were connected,
    // so a UPower already running would go unnoticed until its next change without this call.
    _report();
  }

  static void OnReport(UPowerBatteryMonitor* self) { self->_report(); }

  void _report() {
    // A value of another type (not UPower, or a broken one) counts as mains.
    GVariant* value = g_dbus_proxy_get_cached_property(proxy_.get(), kUPowerOnBattery);
    // The type is checked first because g_variant_get_boolean accepts only booleans: a string
    // "true" gives false here. A null value, as when UPower has no owner, does too.
    onBattery_ = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    // Comes after the flag is set, so that a listener calling onBattery() reads the new value.
    changes_.add();
  }

  bool onBattery_ = false;
  GRef<GDBusProxy> proxy_;
  gulong propertiesHandler_ = 0;
  gulong ownerHandler_ = 0;
  Lifeline lifeline_;
};

}  // namespace

std::shared_ptr<BatteryMonitor> NewUPowerBatteryMonitor() {
  return std::make_shared<UPowerBatteryMonitor>(std::nullopt);
}

std::shared_ptr<BatteryMonitor> NewUPowerBatteryMonitorAt(std::string busAddress) {
  return std::make_shared<UPowerBatteryMonitor>(std::move(busAddress));
}

}  // namespace korvel::app
