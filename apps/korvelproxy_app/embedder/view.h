// The container widget that hosts the app in the shell's window. It owns the
// engine, starts it when realised, and emits "first-frame" once the app's
// entry has run, so the shell can show its window with content in it.
#pragma once

#include <gtk/gtk.h>

#include "embedder/engine.h"

G_BEGIN_DECLS

#define KORVEL_TYPE_VIEW (korvel_view_get_type())
G_DECLARE_FINAL_TYPE(KorvelView, korvel_view, KORVEL, VIEW, GtkBox)

// Creates a view whose engine loads the app library beside the program and
// passes it the arguments (a null-terminated vector, may be null).
KorvelView* korvel_view_new(char** entry_arguments);
// Same, for a given library path.
KorvelView* korvel_view_new_for_library(char** entry_arguments, const char* library_path);

G_END_DECLS

// The view's engine, for plug-in registration and channels.
korvel::embedder::Engine* korvel_view_get_engine(KorvelView* view);
