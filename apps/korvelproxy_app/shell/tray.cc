/*
 * Builds the tray menu and indicator, then keeps both in step with the connection state the app
 * reports. korvel_tray_new makes the KorvelTray that later updates work on, with the connection
 * entry hidden. korvel_tray_set_connection_state checks a report, stores it in the tray and
 * redraws the entry, icon and title from the stored copy. The title text comes from
 * korvel_tray_title, which needs no tray and can be called alone.
 */
#include "shell/tray.h"

#include <glib/gi18n-lib.h>

#include <cstring>

namespace {

constexpr char kIndicatorId[] = "korvelproxy";
constexpr char kTitle[] = "KorvelProxy VPN";
// Plain ints, because the function pointers in TrayIndicatorFunctions take int for category and
// status.
constexpr int kIndicatorCategoryApplicationStatus = 0;
constexpr int kIndicatorStatusActive = 1;

constexpr char kConnected[] = "connected";
constexpr char kConnecting[] = "connecting";
constexpr char kReconnecting[] = "reconnecting";
constexpr char kDisconnected[] = "disconnected";

GtkWidget* add_menu_item(GtkWidget* menu, const char* label, GCallback callback, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", callback, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The returned std::string copies the path before g_autofree releases the GLib buffer.
std::string in_data_dir(const std::string& data_dir, const char* name) {
  g_autofree gchar* path = g_build_filename(data_dir.c_str(), name, nullptr);
  return path;
}

}  // namespace

// "connecting" has no wording of its own and reads as "Not connected". State "connected" with
// label "Berlin" and pause "Sharing paused" gives "KorvelProxy — Connected to Berlin (Sharing
// paused)" when untranslated; with an empty label the "to Berlin" part goes.
std::string korvel_tray_title(const std::string& state, const std::string& label, const std::string& pause) {
  g_autofree gchar* title = nullptr;
  if (state == kConnected && !label.empty()) {
    title = g_strdup_printf(_("KorvelProxy \u2014 Connected to %s"), label.c_str());
  } else if (state == kReconnecting) {
    title = g_strdup(_("KorvelProxy \u2014 Reconnecting\u2026"));
  } else {
    title = g_strdup(state == kConnected ? _("KorvelProxy \u2014 Connected") : _("KorvelProxy \u2014 Not connected"));
  }
  if (pause.empty()) return title;
  // Translators: the tray's title and why sharing is paused,
  // "KorvelProxy — Not connected (Sharing paused)".
  g_autofree gchar* paused = g_strdup_printf(C_("tray title", "%s (%s)"), title, pause.c_str());
  return paused;
}

KorvelTray* korvel_tray_new(const TrayIndicatorFunctions& functions, const std::string& data_dir,
                            const TrayMenuHandlers& handlers) {
  GtkWidget* menu = gtk_menu_new();
  add_menu_item(menu, _("Show Window"), handlers.show, handlers.data);
  add_menu_item(menu, _("Hide to Tray"), handlers.hide, handlers.data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* connection = add_menu_item(menu, _("Connect"), handlers.toggle_connection, handlers.data);
  add_menu_item(menu, _("Check for Updates"), handlers.check_for_updates, handlers.data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_menu_item(menu, _("Exit"), handlers.exit, handlers.data);
  gtk_widget_show_all(menu);
  // Has to follow gtk_widget_show_all, which would make the entry visible again.
  gtk_widget_hide(connection);

  const std::string icon = in_data_dir(data_dir, "korvelproxy.png");
  gpointer indicator = functions.indicator_new(kIndicatorId, icon.c_str(), kIndicatorCategoryApplicationStatus);
  if (!indicator) {
    // The menu has not been handed to an indicator yet, so it is destroyed here.
    gtk_widget_destroy(menu);
    return nullptr;
  }
  if (functions.set_title) functions.set_title(indicator, kTitle);
  functions.set_menu(indicator, GTK_MENU(menu));
  functions.set_status(indicator, kIndicatorStatusActive);
  // Lives as long as the process, like the indicator.
  return new KorvelTray{functions, indicator, menu, connection, data_dir, "", "", ""};
}

gboolean korvel_tray_set_connection_state(KorvelTray* tray, GVariant* arguments) {
  if (!tray || !arguments || !g_variant_is_of_type(arguments, G_VARIANT_TYPE_VARDICT)) return FALSE;
  const char* state = nullptr;
  const char* label = nullptr;
  // "&s" lends a pointer into the variant instead of copying, so the text is valid only while
  // arguments lives; the assignments to the tray's strings below make the copies. A missing key or
  // a value that is not a string fails the lookup.
  if (!g_variant_lookup(arguments, "state", "&s", &state)) return FALSE;
  if (strcmp(state, kConnected) != 0 && strcmp(state, kConnecting) != 0 && strcmp(state, kReconnecting) != 0 &&
      strcmp(state, kDisconnected) != 0) {
    return FALSE;
  }
  if (!g_variant_lookup(arguments, "label", "&s", &label)) label = "";
  const char* pause = nullptr;
  if (!g_variant_lookup(arguments, "pause", "&s", &pause)) pause = "";
  // A repeated report succeeds without touching the widgets. The first valid one always gets past
  // this, since the stored state starts empty and no accepted state is empty.
  if (tray->state == state && tray->label == label && tray->pause == pause) return TRUE;
  tray->state = state;
  tray->label = label;
  tray->pause = pause;

  const bool connected = tray->state == kConnected;
  const bool connecting = tray->state == kConnecting;
  const bool reconnecting = tray->state == kReconnecting;
  GtkMenuItem* item = GTK_MENU_ITEM(tray->connection_item);
  // While reconnecting the title says so; the entry is the way out of it.
  gtk_menu_item_set_label(item, connected || reconnecting ? _("Disconnect")
                                : connecting              ? _("Connecting\u2026")
                                                          : _("Connect"));
  // Greyed out only while connecting; "reconnecting" keeps it clickable as Disconnect.
  gtk_widget_set_sensitive(tray->connection_item, !connecting);
  gtk_widget_show(tray->connection_item);

  const std::string title = korvel_tray_title(tray->state, tray->label, tray->pause);
  if (tray->functions.set_icon_full) {
    // Only "connected" gets the connected icon; "connecting" and "reconnecting" show the
    // disconnected one.
    const std::string icon = in_data_dir(tray->data_dir, connected ? kTrayIconConnected : kTrayIconDisconnected);
    tray->functions.set_icon_full(tray->indicator, icon.c_str(), title.c_str());
  }
  if (tray->functions.set_title) tray->functions.set_title(tray->indicator, title.c_str());
  return TRUE;
}
