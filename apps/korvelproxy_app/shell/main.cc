/*
 * Prepares GDK, locale and translations before the application exists, then returns its run status
 * to the system.
 */
#include <clocale>

#include "embedder/gdk_gl.h"
#include "embedder/i18n.h"
#include "shell/my_application.h"

int main(int argc, char** argv) {
  korvel::embedder::TurnOffGdkGl();
  setlocale(LC_ALL, "");
  korvel::embedder::BindTextDomain();
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
