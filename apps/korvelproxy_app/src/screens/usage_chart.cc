/*
 * Paints a bar chart of daily usage and the small legend marks that go with it. set() stores
 * figures that arrive already computed and asks for a redraw; on_draw() and the tooltip lookup
 * then both take their geometry from _plot(), so the day under the pointer is the day painted
 * there. That geometry is worked out anew on each call from the allocation and the tick labels,
 * and colours are looked up by name while drawing, so a new size, font or theme leaves nothing
 * stale.
 */
#include "src/screens/usage_chart.h"

#include <algorithm>
#include <cmath>

#include "src/screens/widgets.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

constexpr int kMinWidth = 360;
constexpr int kMinHeight = 200;
constexpr double kLabelGap = 6;
// Of a day's slot: the pair of bars, then the space between days.
constexpr double kPairPart = 0.8;
// The axis texts, against the widget's own font.
constexpr double kAxisFontScale = 0.85;

void SetSource(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& c) {
  cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
}

// The size is scaled only when the style's font has one, since Pango reports 0 for an unset size.
Glib::RefPtr<Pango::Layout> AxisLayout(Gtk::Widget& widget, const std::string& text) {
  auto layout = widget.create_pango_layout(text);
  Pango::FontDescription font = widget.get_style_context()->get_font();
  if (font.get_size() > 0) font.set_size(static_cast<int>(font.get_size() * kAxisFontScale));
  layout->set_font_description(font);
  return layout;
}

}  // namespace

Gdk::RGBA PaletteColor(Gtk::Widget& widget, const char* name) {
  Gdk::RGBA color;
  if (widget.get_style_context()->lookup_color(name, color)) return color;
  // Without the stylesheet (a test's bare widget): the text colour.
  return widget.get_style_context()->get_color(widget.get_state_flags());
}

UsageChart::UsageChart() {
  set_size_request(kMinWidth, kMinHeight);
  // GTK emits query-tooltip only for widgets with this flag set.
  set_has_tooltip(true);
  signal_query_tooltip().connect(sigc::mem_fun(*this, &UsageChart::_onQueryTooltip), false);
  Identify(*this, "usage-chart", _("Usage of the last 30 days"));
  if (auto accessible = get_accessible()) accessible->set_role(Atk::ROLE_CHART);
}

void UsageChart::set(UsageChartFigures figures) {
  figures_ = std::move(figures);
  if (auto accessible = get_accessible()) {
    // Setting the same description again would announce a change to assistive technology when
    // nothing changed.
    if (accessible->get_description() != figures_.summary) accessible->set_description(figures_.summary);
  }
  queue_draw();
}

void UsageChart::on_style_updated() {
  Gtk::DrawingArea::on_style_updated();
  queue_draw();
}

// The left margin holds the widest tick label, the top one half a line because the highest label
// is centred on its grid line, and the bottom one the day labels. With a 40 pixel label and 14
// pixel lines, a 360 by 200 widget gives left 46, top 7, width 313 and height 173. The minimum of
// 1 keeps the divisions by a slot's width valid in a tiny allocation.
UsageChart::Plot UsageChart::_plot() const {
  // Creating a Pango layout needs a non-const widget; the figures are only read.
  auto* self = const_cast<UsageChart*>(this);
  int widest = 0;
  for (const ChartTick& tick : figures_.ticks) {
    int w = 0, h = 0;
    AxisLayout(*self, tick.label)->get_pixel_size(w, h);
    widest = std::max(widest, w);
  }
  int w = 0, lineHeight = 0;
  AxisLayout(*self, "0")->get_pixel_size(w, lineHeight);
  const double left = widest + kLabelGap;
  const double top = lineHeight / 2.0;
  const double bottom = lineHeight + kLabelGap;
  return {left, top, std::max(1.0, get_allocated_width() - left - 1),
          std::max(1.0, get_allocated_height() - top - bottom)};
}

int UsageChart::_barAt(int x) const {
  if (figures_.bars.empty()) return -1;
  const Plot p = _plot();
  const double slot = p.width / static_cast<double>(figures_.bars.size());
  // floor, not a plain cast: a cast would turn -0.5 into 0 and give the first day to a pointer
  // just left of the plot. With left 46 and 30 slots of 10.43 pixels, x = 100 gives 5.17, so bar
  // 5.
  const int i = static_cast<int>(std::floor((x - p.left) / slot));
  return i >= 0 && i < static_cast<int>(figures_.bars.size()) ? i : -1;
}

bool UsageChart::_onQueryTooltip(int x, int, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  // From the keyboard the whole period; the list below names each day.
  if (keyboard) {
    tooltip->set_text(figures_.summary);
    return !figures_.summary.empty();
  }
  const int i = _barAt(x);
  // Returning false shows no tooltip, as over the axis labels at the left.
  if (i < 0) return false;
  tooltip->set_text(figures_.bars[static_cast<size_t>(i)].description);
  return true;
}

bool UsageChart::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Before the first set() there are no bars, and the slot width below divides by their number.
  if (figures_.bars.empty()) return true;
  const Plot p = _plot();
  const Gdk::RGBA text = PaletteColor(*this, kChartTextColor);
  const Gdk::RGBA grid = PaletteColor(*this, kChartGridColor);
  // Cairo's y grows downwards, so fraction 1 is the top of the plot and 0 its base.
  auto yOf = [&](double fraction) { return p.top + p.height * (1 - fraction); };

  // The scale: a line and a label at each step.
  cr->set_line_width(1);
  for (const ChartTick& tick : figures_.ticks) {
    // The half pixel centres a line one unit wide on a pixel row; on a whole coordinate it would
    // blur over two.
    const double y = std::round(yOf(tick.fraction)) + 0.5;
    SetSource(cr, grid);
    cr->move_to(p.left, y);
    cr->line_to(p.left + p.width, y);
    cr->stroke();
    auto layout = AxisLayout(*this, tick.label);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    SetSource(cr, text);
    cr->move_to(p.left - kLabelGap - w, y - h / 2.0);
    layout->show_in_cairo_context(cr);
  }

  // The bars: carried for others on the left of each day, used on the right.
  const double slot = p.width / static_cast<double>(figures_.bars.size());
  // Rounded down to whole pixels so that bars keep sharp edges: a slot of 10.43 gives 4.17, so two
  // bars of 4, and the 2.43 left over is split between both sides of the pair.
  const double barWidth = std::max(1.0, std::floor(slot * kPairPart / 2));
  const Gdk::RGBA sharedColor = PaletteColor(*this, kChartSharedColor);
  const Gdk::RGBA usedColor = PaletteColor(*this, kChartUsedColor);
  const double base = yOf(0);
  for (size_t i = 0; i < figures_.bars.size(); ++i) {
    const ChartBar& bar = figures_.bars[i];
    const double x = std::round(p.left + slot * static_cast<double>(i) + (slot - 2 * barWidth) / 2);
    auto draw = [&](double left, double fraction, uint64_t bytes, const Gdk::RGBA& color) {
      // Tested on the bytes, not the fraction, so the one pixel minimum below never marks a day
      // without traffic.
      if (bytes == 0) return;
      // A day with any figure shows at least a sliver.
      const double height = std::max(1.0, p.height * fraction);
      SetSource(cr, color);
      cr->rectangle(left, base - height, barWidth, height);
      cr->fill();
    };
    draw(x, bar.shared, bar.sharedBytes, sharedColor);
    draw(x + barWidth, bar.used, bar.usedBytes, usedColor);
    if (!bar.label.empty()) {
      auto layout = AxisLayout(*this, bar.label);
      int w = 0, h = 0;
      layout->get_pixel_size(w, h);
      SetSource(cr, text);
      cr->move_to(p.left + slot * (static_cast<double>(i) + 0.5) - w / 2.0, base + kLabelGap / 2);
      layout->show_in_cairo_context(cr);
    }
  }

  // The budget's share of a day, over the bars.
  if (figures_.budgetLine) {
    const double y = std::round(yOf(*figures_.budgetLine)) + 0.5;
    SetSource(cr, PaletteColor(*this, kChartBudgetColor));
    cr->set_line_width(2);
    cr->set_dash(std::vector<double>{6, 4}, 0);
    cr->move_to(p.left, y);
    cr->line_to(p.left + p.width, y);
    cr->stroke();
    // The dash pattern is context state that outlives the stroke, so it is cleared here.
    cr->unset_dash();
  }
  return true;
}

// Only the pointer is kept, so the name must outlive the swatch, as the palette constants in the
// header do.
ColorSwatch::ColorSwatch(const char* colorName, bool line) : colorName_(colorName), line_(line) {
  set_size_request(14, 14);
  set_valign(Gtk::ALIGN_CENTER);
}

void ColorSwatch::on_style_updated() {
  Gtk::DrawingArea::on_style_updated();
  queue_draw();
}

bool ColorSwatch::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  SetSource(cr, PaletteColor(*this, colorName_));
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  // The line form mirrors the chart's budget line, with shorter dashes so that more than one fits
  // in 14 pixels.
  if (line_) {
    cr->set_line_width(2);
    cr->set_dash(std::vector<double>{4, 2}, 0);
    cr->move_to(0, h / 2);
    cr->line_to(w, h / 2);
    cr->stroke();
  } else {
    cr->rectangle(1, 1, w - 2, h - 2);
    cr->fill();
  }
  return true;
}

}  // namespace korvel::app
