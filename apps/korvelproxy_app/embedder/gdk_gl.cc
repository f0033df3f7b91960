/*
 * Sets GDK_GL to "disable" only when the variable is unset, and notes in setByShell that the value
 * is its own, so that only then is it removed for launched programs.
 */
#include "embedder/gdk_gl.h"

namespace korvel::embedder {
namespace {

constexpr char kGdkGl[] = "GDK_GL";
bool setByShell = false;

}  // namespace

void TurnOffGdkGl() {
  if (g_getenv(kGdkGl)) return;
  setByShell = g_setenv(kGdkGl, "disable", FALSE);
}

GAppLaunchContext* NewLaunchContextWithoutOwnGdkGl() {
  if (!setByShell) return nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_unsetenv(context, kGdkGl);
  return context;
}

}  // namespace korvel::embedder
