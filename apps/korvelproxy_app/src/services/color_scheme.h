// Whether the window is drawn light or dark: the user's choice, or the
// desktop's colour scheme while the user leaves it to the system.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string_view>

#include "src/support/change_notifier.h"
#include "src/support/gio_await.h"
#include "src/support/gobject_ptr.h"
#include "src/support/task.h"

namespace korvel::app {

enum class StylePreference { kFollowSystem, kLight, kDark };

// As stored in the app's settings: "system", "light" or "dark". Anything
// else reads as following the system.
StylePreference stylePreferenceFromText(std::string_view text);
const char* stylePreferenceText(StylePreference preference);

// What the desktop asks applications for.
enum class SystemScheme { kNoPreference, kPreferDark, kPreferLight };

class ColorScheme {
 public:
  // The settings portal on the session bus, its settings and signal.
  static constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
  static constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char kPortalInterface[] = "org.freedesktop.portal.Settings";
  static constexpr char kPortalNamespace[] = "org.freedesktop.appearance";
  static constexpr char kPortalKey[] = "color-scheme";
  // GNOME's own setting, read while no portal has given a value.
  static constexpr char kGnomeSchema[] = "org.gnome.desktop.interface";
  static constexpr char kGnomeKey[] = "color-scheme";

  // Starts following the desktop: GNOME's setting at once (a local read) when
  // its schema has the key, and the portal, asked without waiting for it.
  // The portal's value wins as soon as it has one and while the portal runs;
  // a portal started again is asked again.
  ColorScheme();
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

  void setPreference(StylePreference preference);
  StylePreference preference() const { return preference_; }
  SystemScheme systemScheme() const;
  bool isDark() const;

  // Listeners run whenever isDark() changes.
  ChangeNotifier::Handle addListener(ChangeNotifier::Listener listener) { return changes_.add(std::move(listener)); }
  void removeListener(const ChangeNotifier::Handle& handle) { changes_.remove(handle); }

 private:
  void _watchGnomeSetting();
  Task<void> _followPortal();
  Task<void> _readPortal();
  void _setPortalScheme(SystemScheme scheme);
  void _update();
  static void OnGnomeChanged(GSettings* settings, gchar* key, gpointer self);
  static void OnPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data);
  static void OnPortalAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void OnPortalVanished(GDBusConnection*, const gchar*, gpointer data);

  StylePreference preference_ = StylePreference::kFollowSystem;
  std::optional<SystemScheme> portalScheme_;
  std::optional<SystemScheme> gnomeScheme_;
  bool dark_ = false;
  ChangeNotifier changes_;
  GRef<GSettings> gnomeSettings_;
  gulong gnomeHandler_ = 0;
  GRef<GDBusConnection> bus_;
  guint portalSubscription_ = 0;
  guint portalWatch_ = 0;
  bool portalWatched_ = false;
  Lifeline lifeline_;
};

}  // namespace korvel::app
