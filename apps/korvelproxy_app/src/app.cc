#include "src/app.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "src/screens/home_screen.h"
#include "src/support/css_palette.h"

namespace korvel::app {

bool LoadAppFonts(const std::string& fontsDir) {
  if (!g_file_test(fontsDir.c_str(), G_FILE_TEST_IS_DIR)) return false;
  FcConfig* config = FcConfigGetCurrent();
  if (!FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(fontsDir.c_str()))) return false;
  // Pango caches what fontconfig knew when it started.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  return true;
}

bool LoadTheme(const std::string& cssFile, ColorScheme& scheme) {
  auto screen = Gdk::Screen::get_default();
  if (!screen) return false;
  auto provider = Gtk::CssProvider::create();
  // Names of the stylesheet pointed at their dark twins; above the
  // stylesheet while dark, so its rules draw with the dark palette.
  auto dark = Gtk::CssProvider::create();
  try {
    provider->load_from_path(cssFile);
    dark->load_from_data(DarkPaletteOverrides(ParseDefinedColors(Glib::file_get_contents(cssFile))));
  } catch (const Glib::Error& e) {
    g_warning("theme %s: %s", cssFile.c_str(), e.what().c_str());
    return false;
  }
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  auto apply = [screen, dark, &scheme, shown = std::make_shared<std::optional<bool>>()] {
    bool on = scheme.isDark();
    if (*shown == on) return;
    if (on) {
      Gtk::StyleContext::add_provider_for_screen(screen, dark, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    } else if (shown->has_value()) {
      Gtk::StyleContext::remove_provider_for_screen(screen, dark);
    }
    *shown = on;
    // Stock widgets (menus, drop-down lists, scroll bars) follow too.
    Gtk::Settings::get_for_screen(screen)->property_gtk_application_prefer_dark_theme() = on;
  };
  apply();
  scheme.addListener(apply);
  return true;
}

ColorScheme& AppColorScheme() {
  // Never freed: the window's theme follows it until the process ends.
  static auto* scheme = new ColorScheme();
  return *scheme;
}

void KorvelProxyApp::Run(std::shared_ptr<AppController> controller, embedder::Messenger* messenger,
                         GtkContainer* container, const std::string& dataDir, const std::string& webHost) {
  static bool prepared = false;
  if (!prepared) {
    prepared = true;
    Gtk::Main::init_gtkmm_internals();
    LoadAppFonts(dataDir + "/fonts");
    LoadTheme(dataDir + "/assets/theme.css", AppColorScheme());
  }
  // The style chosen in Preferences. Until the controller has read the
  // saved choice its preferences are the defaults: the entry set the saved
  // style before this, and it stays.
  std::weak_ptr<AppController> weak = controller;
  controller->addListener([weak] {
    auto c = weak.lock();
    if (c && c->state().initialized) {
      AppColorScheme().setPreference(stylePreferenceFromText(c->state().preferences.desktop.style));
    }
  });
  Gtk::Container* host = Glib::wrap(container);
  // Owned by the container: the screen goes when the window's content goes.
  auto* screen = Gtk::manage(new HomeScreen(std::move(controller), messenger, dataDir + "/assets", webHost));
  host->add(*screen);
  screen->show();
  if (auto* window = dynamic_cast<Gtk::Window*>(host->get_toplevel())) window->set_title(kWindowTitle);
}

}  // namespace korvel::app
