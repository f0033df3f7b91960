// The tray indicator and its menu. The indicator library's functions come in
// as pointers, so tests can stand in for a library that needs a tray host.
#pragma once

#include <gtk/gtk.h>

#include <string>

// The indicator library's functions; set_title and set_icon_full may be null.
struct TrayIndicatorFunctions {
  gpointer (*indicator_new)(const gchar* id, const gchar* icon_name, int category);
  void (*set_status)(gpointer indicator, int status);
  void (*set_menu)(gpointer indicator, GtkMenu* menu);
  void (*set_title)(gpointer indicator, const gchar* title);
  void (*set_icon_full)(gpointer indicator, const gchar* icon_name, const gchar* icon_desc);
};

// What the menu entries do; each gets the handlers' data.
struct TrayMenuHandlers {
  GCallback show;
  GCallback hide;
  GCallback toggle_connection;
  GCallback check_for_updates;
  GCallback exit;
  gpointer data;
};

struct KorvelTray {
  TrayIndicatorFunctions functions;
  gpointer indicator;
  GtkWidget* menu;
  GtkWidget* connection_item;
  std::string data_dir;
  // Empty until the app first reports its connection.
  std::string state;
  std::string label;
  std::string pause;
};

// The icons beside the program's korvelproxy.png.
constexpr char kTrayIconConnected[] = "korvelproxy-connected.png";
constexpr char kTrayIconDisconnected[] = "korvelproxy-disconnected.png";

// Builds the menu and the indicator with the icon data_dir/korvelproxy.png.
// The connection entry stays hidden until the app reports a state, so an app
// that never does sees the menu as before. Null when no indicator was made.
KorvelTray* korvel_tray_new(const TrayIndicatorFunctions& functions, const std::string& data_dir,
                            const TrayMenuHandlers& handlers);

// Applies the arguments of "connectionState": a map with "state"
// ("connected", "connecting", "reconnecting" or "disconnected"), "label" (text) and "pause"
// (text: why sharing is paused, or absent). Returns FALSE, changing nothing,
// for anything else.
gboolean korvel_tray_set_connection_state(KorvelTray* tray, GVariant* arguments);

// The indicator's title for a state, as the tray shows it.
std::string korvel_tray_title(const std::string& state, const std::string& label,
                              const std::string& pause = "");
