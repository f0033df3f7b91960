/*
 * Builds the dialog's widgets once and afterwards changes only their texts and visibility. The
 * constructor lays out heading, chart, legend and day list, then calls refresh(), which asks read_
 * for the input, has ComputeUsageChart turn it into figures and hands these to the labels, the day
 * rows and, last, the chart. The labels refresh() writes to must therefore exist before that first
 * call. Closing hides the dialog and then tells the owner through onClosed_.
 */
#include "src/screens/usage_dialog.h"

#include "src/screens/dialogs.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// Caps the width the legend's texts ask for; the chart beside it is packed to expand and takes the
// rest.
constexpr int kLegendChars = 22;
constexpr int kDayListHeight = 180;

// A swatch and a caption on one line, the figure below it.
Gtk::Box* LegendEntry(Gtk::Widget* swatch, const std::string& caption, Gtk::Label*& value, const char* id) {
  // The figure's label goes back through the value reference, so the caller's member points at
  // what refresh() later fills.
  auto* entry = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* label = MakeLabel(caption, "korvel-body");
  label->set_max_width_chars(kLegendChars);
  line->pack_start(*swatch, false, false);
  line->pack_start(*label, true, true);
  value = MakeLabel("", "korvel-bold", false);
  // The budget's usage line has the same indent; change both together to keep them aligned.
  value->set_margin_start(20);
  Identify(*value, id);
  LabelFor(*label, *value);
  entry->pack_start(*line, false, false);
  entry->pack_start(*value, false, false);
  return entry;
}

}  // namespace

UsageDialog::UsageDialog(Gtk::Window* parent, std::function<UsageChartInput()> read, std::function<void()> onClosed)
    : read_(std::move(read)), onClosed_(std::move(onClosed)), days_(_("Figures by day")) {
  set_title(_("Usage"));
  StyleDialog(*this, parent);
  Identify(*this, "usage-dialog", _("Usage"));
  auto* area = get_content_area();
  auto* heading = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  heading->pack_start(*MakeLabel(_("Usage"), "korvel-title", false), false, false);
  period_ = MakeLabel("", "korvel-body", false);
  Identify(*period_, "usage-period");
  heading->pack_start(*period_, false, false);
  area->pack_start(*heading, false, false);

  empty_ = MakeLabel(_("Nothing was carried for others or used through the tunnel in these 30 days."), "korvel-body");
  // refresh() decides whether this shows. Without the flag, the show_all() at the end of the
  // constructor would show it above a chart that has figures.
  empty_->set_no_show_all(true);
  area->pack_start(*empty_, false, false);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 18));
  row->pack_start(chart_, true, true);
  auto* legend = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  legend->set_valign(Gtk::ALIGN_START);
  legend->pack_start(*LegendEntry(Gtk::manage(new ColorSwatch(kChartSharedColor)), _("Carried for others"),
                                  totalShared_, "usage-total-shared"),
                     false, false);
  legend->pack_start(*LegendEntry(Gtk::manage(new ColorSwatch(kChartUsedColor)), _("Used through the tunnel"),
                                  totalUsed_, "usage-total-used"),
                     false, false);
  budgetRow_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  budgetRow_->set_no_show_all(true);
  auto* budgetLine = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  budget_ = MakeLabel("", "korvel-body");
  budget_->set_max_width_chars(kLegendChars);
  Identify(*budget_, "usage-budget");
  budgetLine->pack_start(*Gtk::manage(new ColorSwatch(kChartBudgetColor, true)), false, false);
  budgetLine->pack_start(*budget_, true, true);
  budgetUsage_ = MakeLabel("", "korvel-body");
  budgetUsage_->set_max_width_chars(kLegendChars);
  budgetUsage_->set_margin_start(20);
  budgetRow_->pack_start(*budgetLine, false, false);
  budgetRow_->pack_start(*budgetUsage_, false, false);
  // Shown or hidden as a whole: the row keeps out of show_all().
  budgetLine->show_all();
  budgetUsage_->show();
  legend->pack_start(*budgetRow_, false, false);
  row->pack_start(*legend, false, false);
  area->pack_start(*row, false, false);

  // Every day's figures as text: what the bars show, for screen readers and
  // the keyboard (each row takes the focus in turn).
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_min_content_height(kDayListHeight);
  dayList_.set_selection_mode(Gtk::SELECTION_NONE);
  // The list in the palette's own colours: the toolkit's list background
  // does not follow the app's dark style.
  auto listStyle = Gtk::CssProvider::create();
  listStyle->load_from_data(
      "list { background-color: @korvel_sunken; border: 1px solid @korvel_outline_variant; border-radius: 8px; }");
  // Added to this list's own style context, so other lists keep their look.
  dayList_.get_style_context()->add_provider(listStyle, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  Identify(dayList_, "usage-days", _("Figures by day"));
  // One row for each bar, made here once. refresh() changes only the labels' texts, so the row
  // widgets stay the same across updates.
  for (int i = 0; i < kChartDays; ++i) {
    auto* label = MakeLabel("", "korvel-small", false);
    label->set_margin_top(2);
    label->set_margin_bottom(2);
    label->set_margin_start(8);
    label->set_margin_end(8);
    dayList_.append(*label);
    dayRows_.push_back(label);
  }
  scroller->add(dayList_);
  days_.add(*scroller);
  Identify(days_, "usage-days-expander");
  area->pack_start(days_, false, false);

  auto* close = add_button(_("Close"), Gtk::RESPONSE_CLOSE);
  AddClass(*close, "korvel-filled");
  // The response id is ignored: the button and Escape both end the dialog here. The callback is
  // copied first, so one that destroys the dialog, and onClosed_ with it, does not destroy the
  // function object it runs in. For the same reason no member is touched after the call.
  signal_response().connect([this](int) {
    auto done = onClosed_;
    hide();
    if (done) done();
  });
  // Runs before show_all(), so the dialog appears with its texts set and its optional parts
  // already shown or hidden.
  refresh();
  show_all();
  present();  // the keyboard goes to the dialog
}

void UsageDialog::refresh() {
  // With no reader the chart still gets a day to end on: an empty history up to today, without a
  // budget.
  UsageChartFigures f = ComputeUsageChart(read_ ? read_() : UsageChartInput{{}, LocalToday(), std::nullopt});
  SetText(*period_, f.periodText);
  empty_->set_visible(f.empty);
  SetText(*totalShared_, f.totalSharedText);
  SetText(*totalUsed_, f.totalUsedText);
  SetText(*budget_, f.budgetText);
  SetText(*budgetUsage_, f.budgetUsageText);
  // An empty text stands for no budget; the row then goes as a whole, swatch included.
  budgetRow_->set_visible(!f.budgetText.empty());
  // Bars run oldest first, rows newest first: with 30 bars, row 0 takes bar 29 and row 29 takes
  // bar 0.
  for (size_t i = 0; i < dayRows_.size() && i < f.bars.size(); ++i) {
    SetText(*dayRows_[i], f.bars[f.bars.size() - 1 - i].description);
  }
  // Comes last because the figures are moved out of f, and the lines above read from it.
  chart_.set(std::move(f));
}

}  // namespace korvel::app
