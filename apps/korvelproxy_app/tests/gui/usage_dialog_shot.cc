// Opens the Usage dialog over a planted history, in the app's theme and
// fonts, and saves a picture of it once drawn, for a look at both styles
// and the languages. Run under Xvfb:
//   usage_dialog_shot BUNDLE_DIR OUT.png light|dark [expanded] [no-budget] [empty]
#include <fontconfig/fontconfig.h>
#include <gtkmm.h>
#include <libintl.h>
#include <pango/pangofc-fontmap.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/screens/usage_dialog.h"
#include "src/support/css_palette.h"

using namespace korvel::app;

namespace {

// The search starts at index 4 because the first three arguments are positional: bundle, output
// file and style. An unknown word is ignored without an error.
bool HasArg(int argc, char** argv, const char* what) {
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], what) == 0) return true;
  }
  return false;
}

// Depth first, testing a widget before its children, so the outermost match on a branch wins; null
// when nothing bears the name.
Gtk::Widget* FindNamed(Gtk::Widget* widget, const std::string& name) {
  if (widget->get_name() == name) return widget;
  if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = FindNamed(child, name)) return found;
    }
  }
  return nullptr;
}

// Five weeks of sharing, heavier at weekends, and some browsing most days.
UsageChartInput Planted(bool budget, bool empty) {
  UsageChartInput input;
  input.today = {2027, 1, 3};
  if (!empty) {
    // Day 0 is 29 November and day 35 is 3 January, the same date as today above, so the history
    // ends on the current day.
    GDate* d = g_date_new_dmy(29, G_DATE_NOVEMBER, 2026);
    for (int i = 0; i < 36; ++i) {
      // In megabytes scaled to bytes: day 1 gives 300 + 37 = 337 MB, day 5 the flat 1,400 MB.
      const uint64_t shared = (i % 7 == 5 || i % 7 == 6 ? 1'400 : 300 + 37 * (i % 9)) * uint64_t{1'000'000};
      // Every fourth day has no use at all; day 1 gives 80 + 23 = 103 MB.
      const uint64_t used = (i % 4 == 0 ? 0 : 80 + 23 * (i % 11)) * uint64_t{1'000'000};
      // Day 20, 19 December, gets no entry, which leaves a gap in the history. The date still
      // advances below, so later days keep their place.
      if (i != 20) input.days.push_back({{g_date_get_year(d), g_date_get_month(d), g_date_get_day(d)}, shared, used});
      g_date_add_days(d, 1);
    }
    g_date_free(d);
  }
  // The two dates enclose today, and the last figure is 40% of the first.
  if (budget) input.budget = UsageChartInput::Budget{31'000'000'000, {2026, 12, 15}, {2027, 1, 15}, 12'400'000'000};
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR OUT.png light|dark [expanded] [no-budget] [empty]\n", argv[0]);
    return 2;
  }
  const std::string bundle = argv[1];
  const std::string out = argv[2];
  const bool dark = std::strcmp(argv[3], "dark") == 0;
  std::setlocale(LC_ALL, "");
  bindtextdomain(GETTEXT_PACKAGE, (bundle + "/data/locale").c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  // GTK is shown only the program name, so it leaves this tool's own arguments alone.
  int gtkArgc = 1;
  Gtk::Main kit(gtkArgc, argv);

  FcConfigAppFontAddDir(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>((bundle + "/data/fonts").c_str()));
  PangoFontMap* map = pango_cairo_font_map_get_default();
  // Pango may have cached the font list already; this makes it look again and find the bundle's
  // fonts. The call is valid only for a fontconfig-based map.
  if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  const std::string css = bundle + "/data/assets/theme.css";
  auto screen = Gdk::Screen::get_default();
  auto theme = Gtk::CssProvider::create();
  theme->load_from_path(css);
  Gtk::StyleContext::add_provider_for_screen(screen, theme, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (dark) {
    auto overrides = Gtk::CssProvider::create();
    overrides->load_from_data(DarkPaletteOverrides(ParseDefinedColors(Glib::file_get_contents(css))));
    // One step above the theme's priority, so the dark colours win over the same names there.
    Gtk::StyleContext::add_provider_for_screen(screen, overrides, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    Gtk::Settings::get_for_screen(screen)->property_gtk_application_prefer_dark_theme() = true;
  }

  Gtk::Window parent;
  parent.set_default_size(420, 640);
  parent.show();
  const bool budget = !HasArg(argc, argv, "no-budget");
  const bool empty = HasArg(argc, argv, "empty");
  UsageDialog dialog(
      &parent, [=] { return Planted(budget, empty); }, [] {});
  if (HasArg(argc, argv, "expanded")) {
    if (auto* expander = dynamic_cast<Gtk::Expander*>(FindNamed(&dialog, "usage-days-expander"))) {
      expander->set_expanded(true);
    }
  }
  // Stays a failure unless the picture is saved.
  int status = 1;
  // The delay lets the loop draw the dialog first. Capturing locals by reference holds because
  // main stays in run() until the callback quits it.
  Glib::signal_timeout().connect_once(
      [&] {
        auto window = dialog.get_window();
        auto picture = Gdk::Pixbuf::create(window, 0, 0, window->get_width(), window->get_height());
        try {
          picture->save(out, "png");
          std::printf("%s: %dx%d\n", out.c_str(), window->get_width(), window->get_height());
          status = 0;
        } catch (const Glib::Error& e) {
          std::fprintf(stderr, "%s: %s\n", out.c_str(), e.what().c_str());
        }
        // Reached after a failed save too, or the loop would never end.
        Gtk::Main::quit();
      },
      1200);
  Gtk::Main::run();
  return status;
}
