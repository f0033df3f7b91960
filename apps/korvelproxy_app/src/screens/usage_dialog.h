// "Usage": the last 30 days at a glance. The chart, a legend with the
// period's totals beside it, the budget when one is set, and every day's
// figures as a list a screen reader or the keyboard can walk. The dialog
// reads its figures through `read` whenever refresh() runs; "Close" or
// Escape ends it.
#pragma once

#include <functional>
#include <vector>

#include "src/screens/usage_chart.h"

namespace korvel::app {

class UsageDialog : public Gtk::Dialog {
 public:
  UsageDialog(Gtk::Window* parent, std::function<UsageChartInput()> read, std::function<void()> onClosed);
  // Reads the figures again (the owner calls it on every change).
  void refresh();
  const UsageChart& chart() const { return chart_; }

 private:
  std::function<UsageChartInput()> read_;
  std::function<void()> onClosed_;
  Gtk::Label* period_;
  Gtk::Label* empty_;
  Gtk::Label* totalShared_;
  Gtk::Label* totalUsed_;
  Gtk::Box* budgetRow_;
  Gtk::Label* budget_;
  Gtk::Label* budgetUsage_;
  UsageChart chart_;
  Gtk::Expander days_;
  Gtk::ListBox dayList_;
  // Newest first, one per day shown.
  std::vector<Gtk::Label*> dayRows_;
};

}  // namespace korvel::app
