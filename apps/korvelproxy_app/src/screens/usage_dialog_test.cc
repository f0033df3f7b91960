// The Usage dialog as built, on a private X display: the chart draws with the
// stylesheet's palette in each style, and its text alternative and totals
// follow the figures it reads.
#include "src/screens/usage_dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "src/support/css_palette.h"

namespace korvel::app {
namespace {

// Searches depth first, the widget itself before its children. Whole names are compared, so a
// search for "usage-days" goes on past "usage-days-expander", which holds that list.
Gtk::Widget* FindNamed(Gtk::Widget* widget, const std::string& name) {
  if (widget->get_name() == name) return widget;
  if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = FindNamed(child, name)) return found;
    }
  }
  return nullptr;
}

// Works off what is queued without waiting for more, so that sizes are allocated and new styles
// applied before a test looks at the widgets.
void Settle() {
  for (int i = 0; i < 50 && Gtk::Main::events_pending(); ++i) Gtk::Main::iteration(false);
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Pixels of exactly this colour in what the widget draws.
int CountColor(Gtk::Widget& widget, const GdkRGBA& color) {
  // These are the sizes from the last layout, so Settle() has to run before the count.
  const int w = widget.get_allocated_width();
  const int h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->flush();
  // Channels go from 0..1 to 0..255 by rounding, so 0.5 becomes 128.
  const auto want = [&](double c) { return static_cast<int>(std::lround(c * 255)); };
  const unsigned char* data = surface->get_data();
  int count = 0;
  for (int y = 0; y < h; ++y) {
    // Rows start a stride apart, which may be more than w * 4 bytes.
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * surface->get_stride());
    for (int x = 0; x < w; ++x) {
      const uint32_t p = row[x];
      // ARGB32 keeps alpha in the top byte and the colours multiplied by it. Only at alpha 255 do
      // they stand for the plain colour, so translucent pixels are passed over.
      if ((p >> 24) == 255 && static_cast<int>((p >> 16) & 255) == want(color.red) &&
          static_cast<int>((p >> 8) & 255) == want(color.green) && static_cast<int>(p & 255) == want(color.blue)) {
        ++count;
      }
    }
  }
  return count;
}

// Puts the app's stylesheet on the screen for each test and takes it off again. Providers belong
// to the screen and outlast a test, so what setDark() added has to go in TearDown() too.
class UsageDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // Static because Gtk::Main takes argc and argv by reference, and the toolkit is started once
    // for the process.
    static int argc = 1;
    static char name[] = "usage_dialog_test";
    static char* args[] = {name, nullptr};
    static char** argv = args;
    static Gtk::Main kit(argc, argv);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; run through run_under_xvfb.sh";
    css_ = Glib::file_get_contents(KORVEL_THEME_CSS);
    palette_ = ParseDefinedColors(css_);
    screen_ = Gdk::Screen::get_default();
    theme_ = Gtk::CssProvider::create();
    theme_->load_from_data(css_);
    Gtk::StyleContext::add_provider_for_screen(screen_, theme_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    dark_ = Gtk::CssProvider::create();
    dark_->load_from_data(DarkPaletteOverrides(palette_));
  }
  void TearDown() override {
    // TearDown() runs after a skipped SetUp() as well, and then no screen is set.
    if (!screen_) return;
    Gtk::StyleContext::remove_provider_for_screen(screen_, theme_);
    if (darkOn_) Gtk::StyleContext::remove_provider_for_screen(screen_, dark_);
  }
  // The dark colours go on top of the light sheet, one priority higher, and do not replace it.
  // darkOn_ pairs each add with one remove.
  void setDark(bool on) {
    if (on == darkOn_) return;
    if (on) {
      Gtk::StyleContext::add_provider_for_screen(screen_, dark_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    } else {
      Gtk::StyleContext::remove_provider_for_screen(screen_, dark_);
    }
    darkOn_ = on;
    Settle();
  }
  GdkRGBA color(const std::string& name) {
    auto c = ResolveColor(palette_, name);
    // An ASSERT works only in functions that return void, and this one returns a colour. A missing
    // name is reported and the test goes on.
    EXPECT_TRUE(c) << name;
    return c.value_or(GdkRGBA{});
  }

  std::string css_;
  CssPalette palette_;
  Glib::RefPtr<Gdk::Screen> screen_;
  Glib::RefPtr<Gtk::CssProvider> theme_;
  Glib::RefPtr<Gtk::CssProvider> dark_;
  bool darkOn_ = false;
};

// Three days of 400 MB and 150 MB, times scale. Carried for others, that makes 1.2 GB in all at
// scale 1 and 2.4 GB at scale 2.
UsageChartInput Planted(uint64_t scale) {
  UsageChartInput input;
  input.today = {2027, 1, 3};
  for (int day = 1; day <= 3; ++day) input.days.push_back({{2027, 1, day}, 400'000'000 * scale, 150'000'000 * scale});
  input.budget = UsageChartInput::Budget{31'000'000'000, {2026, 12, 15}, {2027, 1, 15}, 1'200'000'000};
  return input;
}

TEST_F(UsageDialogTest, TheChartDrawsInThePaletteOfEachStyle) {
  Gtk::Window parent;
  UsageDialog dialog(
      &parent, [] { return Planted(1); }, [] {});
  Settle();
  auto& chart = const_cast<UsageChart&>(dialog.chart());
  // A chart without a size would draw nothing, and the zero counts below would then pass for the
  // wrong reason.
  ASSERT_GT(chart.get_allocated_width(), 100);
  struct Style {
    bool dark;
    const char* suffix;
    const char* other;
  };
  // Light comes twice, so the way back from dark is tested too. A colour kept from the previous
  // style would be counted as the other style's and fail the check for 0.
  for (const Style& s : {Style{false, "", "_dark"}, Style{true, "_dark", ""}, Style{false, "", "_dark"}}) {
    SCOPED_TRACE(s.dark ? "dark" : "light");
    setDark(s.dark);
    for (const char* name : {kChartSharedColor, kChartUsedColor, kChartBudgetColor}) {
      SCOPED_TRACE(name);
      EXPECT_GT(CountColor(chart, color(std::string(name) + s.suffix)), 20);
      EXPECT_EQ(CountColor(chart, color(std::string(name) + s.other)), 0) << "the other style's colour";
    }
  }
}

TEST_F(UsageDialogTest, TheTextAlternativeAndTotalsFollowTheFigures) {
  Gtk::Window parent;
  // The reader captures this by reference, so a new value counts from the next refresh(). Declared
  // before the dialog, it outlives it.
  uint64_t scale = 1;
  UsageDialog dialog(
      &parent, [&] { return Planted(scale); }, [] {});
  Settle();
  auto accessible = const_cast<UsageChart&>(dialog.chart()).get_accessible();
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->get_role(), Atk::ROLE_CHART);
  EXPECT_EQ(accessible->get_name(), "Usage of the last 30 days");
  EXPECT_EQ(accessible->get_description(), dialog.chart().figures().summary);
  EXPECT_NE(accessible->get_description().find("1.2 GB carried for others"), std::string::npos);

  auto* list = dynamic_cast<Gtk::ListBox*>(FindNamed(&dialog, "usage-days"));
  ASSERT_TRUE(list);
  auto rowText = [&](int i) { return dynamic_cast<Gtk::Label*>(list->get_row_at_index(i)->get_child())->get_text(); };
  EXPECT_EQ(rowText(0), "3 January: 400.0 MB carried for others, 150.0 MB used through the tunnel") << "newest first";
  // Three rows down from 3 January is 31 December, a day Planted() leaves out; it has a row all
  // the same.
  EXPECT_EQ(rowText(3), "31 December: 0 B carried for others, 0 B used through the tunnel");
  EXPECT_TRUE(list->get_row_at_index(kChartDays - 1));
  // Rows count from 0, so this index lies one past the last and gives null.
  EXPECT_FALSE(list->get_row_at_index(kChartDays));

  auto* total = dynamic_cast<Gtk::Label*>(FindNamed(&dialog, "usage-total-shared"));
  ASSERT_TRUE(total);
  EXPECT_EQ(total->get_text(), "1.2 GB");
  // The same rows take the new figures: focus and the open list survive.
  Gtk::ListBoxRow* first = list->get_row_at_index(0);
  scale = 2;
  dialog.refresh();
  EXPECT_EQ(total->get_text(), "2.4 GB");
  EXPECT_EQ(list->get_row_at_index(0), first);
  EXPECT_EQ(rowText(0), "3 January: 800.0 MB carried for others, 300.0 MB used through the tunnel");
  EXPECT_NE(accessible->get_description().find("2.4 GB carried for others"), std::string::npos);
}

}  // namespace
}  // namespace korvel::app
