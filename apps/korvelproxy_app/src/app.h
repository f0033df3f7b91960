// The root of the app's window content: the theme and fonts, loaded once for
// the screen, and the home screen inside the container the host hands over.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "embedder/messenger.h"
#include "src/controllers/app_controller.h"
#include "src/services/color_scheme.h"

namespace korvel::app {

class HomeScreen;

class KorvelProxyApp {
 public:
  static constexpr char kWindowTitle[] = "KorvelProxy VPN";

  // dataDir: the bundle's "data" folder (theme, fonts and assets inside).
  static void Run(std::shared_ptr<AppController> controller, embedder::Messenger* messenger, GtkContainer* container,
                  const std::string& dataDir, const std::string& webHost);
};

// Makes the font files of a folder available to this process only.
bool LoadAppFonts(const std::string& fontsDir);
// Adds the stylesheet for the whole screen with application priority, and
// from now on its dark palette (and the toolkit's dark variant, for stock
// widgets) whenever the scheme is dark.
bool LoadTheme(const std::string& cssFile, ColorScheme& scheme);
// The process's colour scheme, which the window's theme follows: the
// desktop's until setPreference() says otherwise.
ColorScheme& AppColorScheme();

}  // namespace korvel::app
