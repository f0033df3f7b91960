#include "src/services/color_scheme.h"

#include <memory>
#include <utility>

#include "src/services/app_preferences.h"

namespace korvel::app {

namespace {

// Only bounds how long a call may stay open: nothing waits for the answer,
// and GNOME's setting applies meanwhile. Generous, since the bus may have to
// start the portal first.
constexpr int kPortalReplyLimitMs = 5000;

// The portal's value is a uint32 inside one variant (ReadOne, SettingChanged)
// or two (Read, on portals older than ReadOne).
std::optional<SystemScheme> SchemeFromPortalValue(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<SystemScheme> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(inner)) {
      case 1:
        scheme = SystemScheme::kPreferDark;
        break;
      case 2:
        scheme = SystemScheme::kPreferLight;
        break;
      default:
        scheme = SystemScheme::kNoPreference;
    }
  }
  g_variant_unref(inner);
  return scheme;
}

SystemScheme SchemeFromGnome(std::string_view nick) {
  if (nick == "prefer-dark") return SystemScheme::kPreferDark;
  if (nick == "prefer-light") return SystemScheme::kPreferLight;
  return SystemScheme::kNoPreference;
}

std::optional<SystemScheme> ReadGnome(GSettings* settings) {
  g_autofree char* nick = g_settings_get_string(settings, ColorScheme::kGnomeKey);
  return SchemeFromGnome(nick ? nick : "");
}

using OwnedVariant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// What a portal signal handler holds: the owner, while it lives.
struct PortalSubscriber {
  ColorScheme* owner;
  Lifeline::Watch watch;
};

}  // namespace

StylePreference stylePreferenceFromText(std::string_view text) {
  if (text == kStyleLight) return StylePreference::kLight;
  if (text == kStyleDark) return StylePreference::kDark;
  return StylePreference::kFollowSystem;
}

const char* stylePreferenceText(StylePreference preference) {
  switch (preference) {
    case StylePreference::kLight:
      return kStyleLight;
    case StylePreference::kDark:
      return kStyleDark;
    case StylePreference::kFollowSystem:
      break;
  }
  return kStyleFollowSystem;
}

ColorScheme::ColorScheme() {
  _watchGnomeSetting();
  dark_ = isDark();
  Spawn(_followPortal());
}

ColorScheme::~ColorScheme() {
  changes_.end();
  if (gnomeHandler_) g_signal_handler_disconnect(gnomeSettings_.get(), gnomeHandler_);
  if (portalSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), portalSubscription_);
  if (portalWatch_) g_bus_unwatch_name(portalWatch_);
}

void ColorScheme::setPreference(StylePreference preference) {
  preference_ = preference;
  _update();
}

SystemScheme ColorScheme::systemScheme() const {
  if (portalScheme_) return *portalScheme_;
  return gnomeScheme_.value_or(SystemScheme::kNoPreference);
}

bool ColorScheme::isDark() const {
  switch (preference_) {
    case StylePreference::kLight:
      return false;
    case StylePreference::kDark:
      return true;
    case StylePreference::kFollowSystem:
      break;
  }
  return systemScheme() == SystemScheme::kPreferDark;
}

void ColorScheme::_update() {
  bool dark = isDark();
  if (dark == dark_) return;
  dark_ = dark;
  changes_.notify();
}

// Only when this system's schema has a path and the key as text: GSettings
// aborts the process on an unknown schema or key, or a schema without path.
void ColorScheme::_watchGnomeSetting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
  if (!schema || !g_settings_schema_get_path(schema) || !g_settings_schema_has_key(schema, kGnomeKey)) return;
  g_autoptr(GSettingsSchemaKey) key = g_settings_schema_get_key(schema, kGnomeKey);
  if (!g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING)) return;
  gnomeSettings_ = GRef<GSettings>(g_settings_new_full(schema, nullptr, nullptr));
  gnomeHandler_ = g_signal_connect(gnomeSettings_.get(), "changed::color-scheme", G_CALLBACK(OnGnomeChanged), this);
  gnomeScheme_ = ReadGnome(gnomeSettings_.get());
}

void ColorScheme::OnGnomeChanged(GSettings* settings, gchar*, gpointer self) {
  auto* scheme = static_cast<ColorScheme*>(self);
  scheme->gnomeScheme_ = ReadGnome(settings);
  scheme->_update();
}

Task<void> ColorScheme::_followPortal() {
  Lifeline::Watch watch = lifeline_.watch();
  auto cancellable = GRef<GCancellable>::Retain(lifeline_.cancellable());
  GErrorPtr error;
  auto got = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), cb, data);
  });
  GRef<GDBusConnection> bus(g_bus_get_finish(got.get(), error.out()));
  if (!watch.alive()) co_return;
  if (!bus) {
    g_debug("colour scheme: no session bus: %s", error->message);
    co_return;
  }
  bus_ = bus;
  // Subscribed before asking, so that no change between the answer and the
  // subscription is missed.
  portalSubscription_ = g_dbus_connection_signal_subscribe(
      bus.get(), kPortalName, kPortalInterface, "SettingChanged", kPortalPath, kPortalNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, OnPortalSignal, new PortalSubscriber{this, watch},
      [](gpointer data) { delete static_cast<PortalSubscriber*>(data); });
  // A portal that ends says nothing any more; one that starts later (or
  // again) is asked afresh, since it only signals changes.
  portalWatch_ = g_bus_watch_name_on_connection(bus.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                OnPortalAppeared, OnPortalVanished, new PortalSubscriber{this, watch},
                                                [](gpointer data) { delete static_cast<PortalSubscriber*>(data); });
  co_await _readPortal();
}

void ColorScheme::OnPortalAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* subscriber = static_cast<PortalSubscriber*>(data);
  if (!subscriber->watch.alive()) return;
  ColorScheme* self = subscriber->owner;
  // The first report only tells what the start's own read already asks.
  if (!std::exchange(self->portalWatched_, true)) return;
  Spawn(self->_readPortal());
}

void ColorScheme::OnPortalVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* subscriber = static_cast<PortalSubscriber*>(data);
  if (!subscriber->watch.alive()) return;
  ColorScheme* self = subscriber->owner;
  if (!std::exchange(self->portalWatched_, true)) return;
  self->portalScheme_.reset();
  self->_update();
}

Task<void> ColorScheme::_readPortal() {
  Lifeline::Watch watch = lifeline_.watch();
  auto cancellable = GRef<GCancellable>::Retain(lifeline_.cancellable());
  GRef<GDBusConnection> bus = bus_;
  GErrorPtr error;
  for (const char* method : {"ReadOne", "Read"}) {
    auto answered = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
      g_dbus_connection_call(bus.get(), kPortalName, kPortalPath, kPortalInterface, method,
                             g_variant_new("(ss)", kPortalNamespace, kPortalKey), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, kPortalReplyLimitMs, cancellable.get(), cb, data);
    });
    OwnedVariant reply(g_dbus_connection_call_finish(bus.get(), answered.get(), error.out()), g_variant_unref);
    if (!watch.alive()) co_return;
    if (reply) {
      OwnedVariant value(g_variant_get_child_value(reply.get(), 0), g_variant_unref);
      if (auto scheme = SchemeFromPortalValue(value.get())) _setPortalScheme(*scheme);
      co_return;
    }
    // Only a portal without ReadOne is asked again; no portal, an error or
    // no answer leaves GNOME's setting in charge.
    if (!g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      g_debug("colour scheme: portal %s: %s", method, error->message);
      co_return;
    }
  }
}

void ColorScheme::OnPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
  auto* subscriber = static_cast<PortalSubscriber*>(data);
  if (!subscriber->watch.alive()) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kPortalNamespace) != 0 || g_strcmp0(key, kPortalKey) != 0) return;
  if (auto scheme = SchemeFromPortalValue(value)) subscriber->owner->_setPortalScheme(*scheme);
}

void ColorScheme::_setPortalScheme(SystemScheme scheme) {
  portalScheme_ = scheme;
  _update();
}

}  // namespace korvel::app
