// GTK's OpenGL support, which nothing in the window uses. On X11 GTK opens
// the GL driver at start only to choose visuals for GL drawing; the driver
// (LLVM with a software renderer) then stays resident, tens of megabytes.
#pragma once

#include <gio/gio.h>

namespace korvel::embedder {

// Turns GTK's GL support off unless the user chose a GDK_GL of their own.
// Call first thing in main, before GTK starts and before any thread.
void TurnOffGdkGl();

// A launch context for programs the user opens from the window (a browser):
// they get the environment without the shell's own GDK_GL. Null when the
// shell set none.
GAppLaunchContext* NewLaunchContextWithoutOwnGdkGl();

}  // namespace korvel::embedder
