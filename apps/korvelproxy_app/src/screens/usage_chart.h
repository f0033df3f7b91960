// The usage chart: the last 30 days as pairs of bars (carried for others,
// used through the tunnel), the scale's steps and the budget's daily share
// as a dashed line, drawn with cairo in the theme's palette. It draws
// UsageChartFigures and nothing else; its accessible description is the
// period's summary, and hovering a day shows that day's figures.
#pragma once

#include <gtkmm.h>

#include "src/screens/usage_chart_figures.h"

namespace korvel::app {

// The palette's names the chart draws with; both styles define them.
inline constexpr char kChartSharedColor[] = "korvel_secondary";
inline constexpr char kChartUsedColor[] = "korvel_primary_text";
inline constexpr char kChartBudgetColor[] = "korvel_amber";
inline constexpr char kChartGridColor[] = "korvel_outline_variant";
inline constexpr char kChartTextColor[] = "korvel_muted";

// The colour a palette name stands for in the widget's current style.
Gdk::RGBA PaletteColor(Gtk::Widget& widget, const char* name);

class UsageChart : public Gtk::DrawingArea {
 public:
  UsageChart();
  void set(UsageChartFigures figures);
  const UsageChartFigures& figures() const { return figures_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;

 private:
  struct Plot {
    double left, top, width, height;
  };
  Plot _plot() const;
  int _barAt(int x) const;
  bool _onQueryTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip);

  UsageChartFigures figures_;
  int axisWidth_ = 0;
};

// A small square of a palette colour, for the legend beside the chart.
class ColorSwatch : public Gtk::DrawingArea {
 public:
  explicit ColorSwatch(const char* colorName, bool line = false);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;

 private:
  const char* colorName_;
  bool line_;
};

}  // namespace korvel::app
