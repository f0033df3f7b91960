// The desktop shell's application object: one window hosting the app's view,
// a tray icon when the desktop has one, notifications, and the window channel
// between the shell and the app.
#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Creates the single-instance application "io.korvelproxy.KorvelProxy".
MyApplication* my_application_new();
