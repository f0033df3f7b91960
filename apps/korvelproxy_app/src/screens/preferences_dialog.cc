#include "src/screens/preferences_dialog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "src/screens/dialogs.h"
#include "src/screens/screen_logic.h"
#include "src/services/linux_desktop.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// Shown when a limit is switched on for the first time.
constexpr double kDefaultRateMbps = 8;
constexpr int kDefaultConnections = 32;
constexpr double kDefaultBudgetGb = 50;

// Must run before the spin gets its value: GTK clamps a value to the range in force, so one set
// earlier would be cut to the old bounds. A page step is ten steps, so 0.5 gives 5.
void SetUpSpin(Gtk::SpinButton& spin, double low, double high, double step, int digits, const char* name) {
  spin.set_range(low, high);
  spin.set_increments(step, step * 10);
  spin.set_digits(digits);
  spin.set_numeric(true);
  spin.set_width_chars(7);
  spin.set_halign(Gtk::ALIGN_START);
  // The text is read back whenever the spin loses the focus: it must hold
  // the value exactly, or tabbing through would change a stored value.
  // Needless zeros go ("8", not "8.000").
  spin.signal_output().connect(
      [&spin] {
        spin.set_text(formatDecimal(spin.get_value(), static_cast<int>(spin.get_digits())));
        // True tells GTK the text is already written; otherwise its own formatting would follow
        // and put the zeros back.
        return true;
      },
      false);
  SetAccessibleName(spin, name);
}

// Room a button's focus ring takes outside it (the stylesheet's outline
// width and offset).
constexpr int kFocusRing = 4;

// The first column's texts wrap: the dialog stays about as wide as the
// window it belongs to, in longer languages too.
constexpr int kLabelChars = 20;

void Wrap(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_max_width_chars(kLabelChars);
  label.set_xalign(0);
}

// A check button made with a text holds a Gtk::Label as its child. With another child, or none,
// the cast gives null and nothing is changed.
void Wrap(Gtk::CheckButton& check) {
  if (auto* label = dynamic_cast<Gtk::Label*>(check.get_child())) Wrap(*label);
}

Gtk::Label* Unit(const char* text) {
  auto* label = MakeLabel(text, "korvel-body", false);
  label->set_xalign(0);
  return label;
}

// An hour (0-23) or a minute (0-59) of a time field, always two digits, and
// wrapping round like a clock.
void SetUpTimeSpin(Gtk::SpinButton& spin, int high, int value, const char* name) {
  spin.set_range(0, high);
  spin.set_increments(1, high == 23 ? 6 : 10);
  spin.set_digits(0);
  spin.set_numeric(true);
  spin.set_wrap(true);
  spin.set_width_chars(2);
  spin.set_value(value);
  spin.signal_output().connect(
      [&spin] {
        char text[8];
        std::snprintf(text, sizeof text, "%02d", spin.get_value_as_int());
        spin.set_text(text);
        return true;
      },
      false);
  SetAccessibleName(spin, name);
}

Gtk::Label* Section(const char* text) {
  auto* label = MakeLabel(text, "korvel-bold", false);
  label->set_xalign(0);
  label->set_margin_top(6);
  return label;
}

}  // namespace

void PreferencesDialog::SettingsGrid::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int narrowest = 0, widest = 0;
  Gtk::Grid::get_preferred_width_vfunc(narrowest, widest);
  Gtk::Grid::get_preferred_height_for_width_vfunc(widest, minimum, natural);
}

PreferencesDialog::PreferencesDialog(Gtk::Window* parent, ScreenContext& context, std::function<void()> onClosed)
    : context_(context), onClosed_(std::move(onClosed)) {
  set_title(_("Preferences"));
  StyleDialog(*this, parent);
  Identify(*this, "preferences-dialog", _("Preferences"));
  auto* area = get_content_area();
  // The dialog's border and spacing as margins instead, the same sizes: on
  // the right the border lies inside the scroller, so a scroll bar takes
  // that gutter rather than the fields, and round the settings a focus ring
  // has room inside it.
  const int border = static_cast<int>(area->get_border_width());
  const int spacing = area->get_spacing();
  area->set_border_width(0);
  area->set_spacing(0);
  auto* title = MakeLabel(_("Preferences"), "korvel-title", false);
  title->set_margin_top(border);
  title->set_margin_start(border);
  title->set_margin_end(border);
  title->set_margin_bottom(spacing - kFocusRing);
  area->pack_start(*title, false, false);
  scroll_.set_margin_start(border - kFocusRing);
  scroll_.set_margin_bottom(spacing - kFocusRing);
  grid_.set_margin_start(kFocusRing);
  grid_.set_margin_top(kFocusRing);
  grid_.set_margin_bottom(kFocusRing);
  grid_.set_margin_end(border);

  const AppPreferences& prefs = context_.controller->state().preferences;
  const SharingSettings& s = prefs.sharing;
  // Down to the finest value each setting holds: 1 kbit/s, 1 MB.
  SetUpSpin(rate_, 0.001, SharingSettings::kMaxRateKbpsLimit / 1000.0, 0.5, 3, _("Sharing rate limit in Mbit/s"));
  SetUpSpin(connections_, 1, SharingSettings::kMaxConnectionsLimit, 1, 0, _("Most simultaneous connections"));
  SetUpSpin(budget_, 0.001, SharingSettings::kMonthlyBudgetGbLimit, 1, 3, _("Monthly budget in GB"));
  SetUpSpin(resetDay_, 1, 31, 1, 0, _("Day the budget starts again"));
  limitRate_.set_active(s.maxRateKbps > 0);
  rate_.set_value(s.maxRateKbps > 0 ? static_cast<double>(s.maxRateKbps) / 1000.0 : kDefaultRateMbps);
  limitConnections_.set_active(s.maxConnections > 0);
  connections_.set_value(s.maxConnections > 0 ? s.maxConnections : kDefaultConnections);
  limitBudget_.set_active(s.monthlyBudgetGb > 0);
  budget_.set_value(s.monthlyBudgetGb > 0 ? s.monthlyBudgetGb : kDefaultBudgetGb);
  resetDay_.set_value(s.budgetResetDay);
  allowMetered_.set_active(!s.pauseOnMetered);
  for (Gtk::CheckButton* check : {&limitRate_, &limitConnections_, &limitBudget_, &allowMetered_}) {
    SetAccessibleName(*check, check->get_label());
  }
  for (Gtk::CheckButton* check : {&limitRate_, &limitConnections_, &limitBudget_}) Wrap(*check);

  grid_.set_row_spacing(8);
  grid_.set_column_spacing(10);
  int row = 0;
  grid_.attach(*Section(_("Community sharing")), 0, row++, 3, 1);
  auto* why = MakeLabel(_("Sharing is what lets this device connect: while sharing is paused, so is connecting."),
                        "korvel-body");
  why->set_xalign(0);
  why->set_max_width_chars(40);
  grid_.attach(*why, 0, row++, 3, 1);
  grid_.attach(limitRate_, 0, row, 1, 1);
  grid_.attach(rate_, 1, row, 1, 1);
  grid_.attach(*Unit(_("Mbit/s")), 2, row++, 1, 1);
  grid_.attach(limitConnections_, 0, row, 1, 1);
  grid_.attach(connections_, 1, row++, 1, 1);
  grid_.attach(limitBudget_, 0, row, 1, 1);
  grid_.attach(budget_, 1, row, 1, 1);
  grid_.attach(*Unit(_("GB")), 2, row++, 1, 1);
  Wrap(resetLabel_);
  resetLabel_.set_margin_start(24);
  resetLabel_.set_mnemonic_widget(resetDay_);
  grid_.attach(resetLabel_, 0, row, 1, 1);
  grid_.attach(resetDay_, 1, row++, 1, 1);
  grid_.attach(allowMetered_, 0, row++, 3, 1);

  // Quiet sharing only lowers the rate: sharing, and so connecting, goes on.
  // Folded unless the person set something in it: the dialog stays about
  // as tall as it was, and fits a short screen.
  auto* quietTitle = Section(_("Quiet sharing"));
  quietTitle->set_margin_top(0);
  quietSection_.set_label_widget(*quietTitle);
  quietSection_.set_margin_top(6);
  quietSection_.set_expanded(s.quietHours.has_value() || s.quietOnBattery ||
                             s.quietRateKbps != SharingSettings{}.quietRateKbps);
  Identify(quietSection_, "preferences-quiet", _("Quiet sharing"));
  grid_.attach(quietSection_, 0, row++, 3, 1);
  // The group's rows share the main grid's columns; the expander shows
  // and hides them.
  const int firstQuietRow = row;
  auto* quietWhy = MakeLabel(_("Sharing goes on at a lower rate, so connecting stays allowed."), "korvel-body");
  quietWhy->set_xalign(0);
  quietWhy->set_max_width_chars(40);
  grid_.attach(*quietWhy, 0, row++, 3, 1);
  SetUpSpin(quietRate_, SharingSettings::kQuietRateKbpsMin / 1000.0, SharingSettings::kMaxRateKbpsLimit / 1000.0, 0.5,
            3, _("Quiet sharing rate in Mbit/s"));
  quietRate_.set_value(static_cast<double>(s.quietRateKbps) / 1000.0);
  Wrap(quietRateLabel_);
  quietRateLabel_.set_mnemonic_widget(quietRate_);
  grid_.attach(quietRateLabel_, 0, row, 1, 1);
  grid_.attach(quietRate_, 1, row, 1, 1);
  grid_.attach(*Unit(_("Mbit/s")), 2, row++, 1, 1);
  const QuietHours shown = s.quietHours.value_or(QuietHours{{22, 0}, {7, 0}});
  quietHoursOn_.set_active(s.quietHours.has_value());
  SetUpTimeSpin(fromHour_, 23, shown.from.hour, _("Quiet hours start, hour"));
  SetUpTimeSpin(fromMinute_, 59, shown.from.minute, _("Quiet hours start, minute"));
  SetUpTimeSpin(toHour_, 23, shown.to.hour, _("Quiet hours end, hour"));
  SetUpTimeSpin(toMinute_, 59, shown.to.minute, _("Quiet hours end, minute"));
  Wrap(quietHoursOn_);
  grid_.attach(quietHoursOn_, 0, row++, 3, 1);
  // One row per time, hour and minute side by side, so the dialog keeps
  // its width.
  for (auto [label, hour, minute] : {std::tuple{&fromLabel_, &fromHour_, &fromMinute_},
                                     std::tuple{&toLabel_, &toHour_, &toMinute_}}) {
    Wrap(*label);
    label->set_margin_start(24);
    label->set_mnemonic_widget(*hour);
    auto* time = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    time->pack_start(*hour, false, false);
    time->pack_start(*MakeLabel(":", "korvel-body", false), false, false);
    time->pack_start(*minute, false, false);
    grid_.attach(*label, 0, row, 1, 1);
    grid_.attach(*time, 1, row++, 2, 1);
  }
  equalHint_.set_text(_("Equal times mean no quiet hours."));
  AddClass(equalHint_, "korvel-body");
  equalHint_.set_xalign(0);
  equalHint_.set_margin_start(24);
  equalHint_.set_no_show_all(true);
  grid_.attach(equalHint_, 0, row++, 3, 1);
  quietOnBattery_.set_active(s.quietOnBattery);
  Wrap(quietOnBattery_);
  grid_.attach(quietOnBattery_, 0, row++, 3, 1);
  for (Gtk::CheckButton* check : {&quietHoursOn_, &quietOnBattery_}) SetAccessibleName(*check, check->get_label());
  for (int r = firstQuietRow; r < row; ++r) {
    for (int col = 0; col < 3; ++col) {
      Gtk::Widget* w = grid_.get_child_at(col, r);
      if (!w || std::find(quietRows_.begin(), quietRows_.end(), w) != quietRows_.end()) continue;
      // Shown from here on by the expander alone, with their contents.
      w->show_all();
      w->set_no_show_all(true);
      quietRows_.push_back(w);
    }
  }
  quietSection_.property_expanded().signal_changed().connect([this] { _syncSensitivity(); });
  Identify(quietRate_, "preferences-quiet-rate", _("Quiet sharing rate in Mbit/s"));

  grid_.attach(*Section(_("Desktop")), 0, row++, 3, 1);
  auto* loginLabel = MakeLabel(_("Start KorvelProxy when I log in"), "korvel-body", false);
  Wrap(*loginLabel);
  loginLabel->set_mnemonic_widget(startAtLogin_);
  startAtLogin_.set_active(prefs.desktop.startAtLogin.value_or(startAtLoginByDefault()));
  startAtLogin_.set_halign(Gtk::ALIGN_START);
  Identify(startAtLogin_, "preferences-start-at-login", _("Start KorvelProxy when I log in"));
  grid_.attach(*loginLabel, 0, row, 1, 1);
  grid_.attach(startAtLogin_, 1, row++, 2, 1);
  auto* styleLabel = MakeLabel(_("Style"), "korvel-body", false);
  styleLabel->set_xalign(0);
  styleLabel->set_mnemonic_widget(style_);
  style_.append(kStyleFollowSystem, _("Follow system"));
  style_.append(kStyleLight, _("Light"));
  style_.append(kStyleDark, _("Dark"));
  style_.set_active_id(prefs.desktop.style);
  Identify(style_, "preferences-style", _("Style"));
  SetDropDownName(style_, _("Style"));
  grid_.attach(*styleLabel, 0, row, 1, 1);
  grid_.attach(style_, 1, row++, 2, 1);

  auto* direct = Section(_("Connect directly to"));
  direct->set_margin_top(0);
  bypassSection_.set_label_widget(*direct);
  bypassSection_.set_margin_top(6);
  bypassSection_.set_expanded(!prefs.proxyBypassHosts.empty());
  Identify(bypassSection_, "preferences-direct", _("Connect directly to"));
  auto* directWhy = MakeLabel(
      _("While connected, these stay off the exit, like the local network: one host, *.domain, address or range per "
        "line."),
      "korvel-body");
  directWhy->set_xalign(0);
  directWhy->set_max_width_chars(40);
  bypassBox_.pack_start(*directWhy, false, false);
  std::string lines;
  for (const auto& host : prefs.proxyBypassHosts) lines += host + "\n";
  bypass_.get_buffer()->set_text(lines);
  // Tab leaves the list, as in every other field: the keyboard must get out.
  bypass_.set_accepts_tab(false);
  bypass_.set_wrap_mode(Gtk::WRAP_NONE);
  Identify(bypass_, "preferences-direct-hosts", _("Hosts to connect to directly"));
  LabelFor(*directWhy, bypass_);
  bypassScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  bypassScroll_.set_shadow_type(Gtk::SHADOW_IN);
  bypassScroll_.set_min_content_height(64);
  bypassScroll_.add(bypass_);
  bypassBox_.pack_start(bypassScroll_, false, false);
  AddClass(bypassError_, "korvel-error-text");
  bypassError_.set_line_wrap(true);
  bypassError_.set_max_width_chars(40);
  bypassError_.set_xalign(0);
  bypassError_.set_no_show_all(true);
  Identify(bypassError_, "preferences-direct-error");
  bypassBox_.pack_start(bypassError_, false, false);
  bypassSave_.set_halign(Gtk::ALIGN_START);
  bypassSave_.set_sensitive(false);
  Identify(bypassSave_, "preferences-direct-save", _("Save list"));
  bypassBox_.pack_start(bypassSave_, false, false);
  bypassBox_.set_margin_top(6);
  bypassSection_.add(bypassBox_);
  // Folded, the list is hidden for real, not only unmapped: a screen reader
  // would still find a visible child.
  Identify(bypassBox_, "preferences-direct-list");
  bypassBox_.show_all();
  bypassBox_.set_no_show_all(true);
  bypassBox_.set_visible(bypassSection_.get_expanded());
  bypassSection_.property_expanded().signal_changed().connect(
      [this] { bypassBox_.set_visible(bypassSection_.get_expanded()); });
  grid_.attach(bypassSection_, 0, row++, 3, 1);

  // The settings scroll once they are taller than the screen allows; as tall
  // as they need otherwise. The title and Close stay outside.
  viewport_.set_shadow_type(Gtk::SHADOW_NONE);
  viewport_.add(grid_);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_width(true);
  scroll_.set_propagate_natural_height(true);
  scroll_.add(viewport_);
  Identify(scroll_, "preferences-scroll");
  // The focused field is scrolled into view with its focus ring, by Tab, a
  // click and a refusal; the list as a whole, not the text inside it.
  signal_set_focus().connect([this](Gtk::Widget* focus) {
    if (!focus || !focus->is_ancestor(grid_)) return;
    Gtk::Widget& shown = focus->is_ancestor(bypassScroll_) ? bypassScroll_ : *focus;
    _reveal(shown, shown);
  });
  grid_.signal_size_allocate().connect([this](Gtk::Allocation&) {
    if (revealRefusal_) _revealRefusal();
  });
  area->pack_start(scroll_, true, true);

  for (Gtk::CheckButton* check :
       {&limitRate_, &limitConnections_, &limitBudget_, &allowMetered_, &quietHoursOn_, &quietOnBattery_}) {
    check->signal_toggled().connect([this] { _sharingChanged(); });
  }
  for (Gtk::SpinButton* spin : _spins()) spin->signal_value_changed().connect([this] { _sharingChanged(); });
  startAtLogin_.property_active().signal_changed().connect([this] { _desktopChanged(); });
  style_.signal_changed().connect([this] { _desktopChanged(); });
  // While the settings scroll, the wheel over a field scrolls them instead
  // of changing a value that applies at once; a focused number field still
  // takes the wheel.
  const auto spins = _spins();
  std::vector<Gtk::Widget*> fields(spins.begin(), spins.end());
  fields.push_back(&style_);
  for (Gtk::Widget* field : fields) {
    field->signal_scroll_event().connect(
        [this, field](GdkEventScroll*) {
          auto adjustment = scroll_.get_vadjustment();
          const bool scrolls = adjustment->get_upper() - adjustment->get_lower() > adjustment->get_page_size();
          if (scrolls && !field->has_focus()) g_signal_stop_emission_by_name(field->gobj(), "scroll-event");
          return false;  // on to the scroller
        },
        false);
  }
  bypass_.get_buffer()->signal_changed().connect([this] { _bypassEdited(); });
  bypassSave_.signal_clicked().connect([this] { _saveBypass(); });
  // A list that cannot be used keeps the dialog open: what was typed stays.
  signal_delete_event().connect([this](GdkEventAny*) { return !_saveBypass(); }, false);

  auto* close = add_button(_("Close"), Gtk::RESPONSE_CLOSE);
  AddClass(*close, "korvel-filled");
  // The action row lies in the content area too: the border it lost.
  if (Gtk::Widget* actions = close->get_parent()) {
    actions->set_margin_start(border);
    actions->set_margin_end(border);
    actions->set_margin_bottom(border);
  }
  signal_response().connect([this](int) {
    // A value typed but not yet committed still counts.
    for (Gtk::SpinButton* spin : _spins()) spin->update();
    if (!_saveBypass()) return;
    auto done = onClosed_;
    hide();
    if (done) done();
  });
  _syncSensitivity();
  loading_ = false;
  // The monitor's work area is read again whenever the dialog moves or
  // changes size, and when the monitors change.
  signal_configure_event().connect(
      [this](GdkEventConfigure*) {
        _fitToWorkArea();
        return false;
      },
      false);
  get_screen()->signal_monitors_changed().connect(sigc::mem_fun(*this, &PreferencesDialog::_fitToWorkArea));
  get_screen()->signal_size_changed().connect(sigc::mem_fun(*this, &PreferencesDialog::_fitToWorkArea));
  // Measured with the settings shown: the first size is the right one.
  area->show_all();
  _fitToWorkArea();
  show_all();
}

void PreferencesDialog::_fitToWorkArea() {
  Glib::RefPtr<Gdk::Window> own = get_mapped() ? get_window() : Glib::RefPtr<Gdk::Window>();
  Glib::RefPtr<Gdk::Window> placed = own;
  if (!placed && get_transient_for()) placed = get_transient_for()->get_window();
  Glib::RefPtr<Gdk::Display> display = get_display();
  Glib::RefPtr<Gdk::Monitor> monitor =
      placed ? display->get_monitor_at_window(placed) : display->get_primary_monitor();
  if (!monitor) monitor = display->get_monitor(0);
  if (!monitor) return;
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  // The window manager's frame around the dialog, once it has one.
  Gdk::Rectangle frame;
  int decoration = 0;
  if (own) {
    own->get_frame_extents(frame);
    decoration = std::max(0, frame.get_height() - own->get_height());
  }
  // What the dialog needs beside the settings' own height: title, action
  // row, borders, the scroller's margins.
  int dialogMin = 0, dialogNatural = 0, scrollMin = 0, scrollNatural = 0;
  get_preferred_height(dialogMin, dialogNatural);
  scroll_.get_preferred_height(scrollMin, scrollNatural);
  const int around = dialogNatural - (scrollNatural - scroll_.get_margin_top() - scroll_.get_margin_bottom());
  // Never less than a few rows, on a screen however small.
  constexpr int kFewRows = 120;
  const int cap = std::max(kFewRows, area.get_height() - decoration - std::max(0, around));
  if (cap != scroll_.get_max_content_height()) scroll_.set_max_content_height(cap);
  if (!own) return;
  // A dialog that grew over an edge of the work area (a section unfolded, a
  // refusal shown) or was first placed across one comes back inside it.
  // Only then: a dialog the person moved stays where they put it, and a
  // window manager that refuses the move is not asked again.
  const std::pair<int, int> size{frame.get_width(), frame.get_height()};
  if (size == placedSize_) return;
  placedSize_ = size;
  auto inside = [](int at, int size, int start, int length) {
    return std::max(start, std::min(at, start + length - size));
  };
  const int x = inside(frame.get_x(), frame.get_width(), area.get_x(), area.get_width());
  const int y = inside(frame.get_y(), frame.get_height(), area.get_y(), area.get_height());
  if (x != frame.get_x() || y != frame.get_y()) move(x, y);
}

void PreferencesDialog::_reveal(Gtk::Widget& first, Gtk::Widget& last) {
  int x = 0, top = 0, bottom = 0;
  if (!first.translate_coordinates(grid_, 0, 0, x, top) ||
      !last.translate_coordinates(grid_, 0, last.get_allocated_height(), x, bottom)) {
    return;
  }
  const int offset = grid_.get_allocation().get_y();
  scroll_.get_vadjustment()->clamp_page(offset + top - kFocusRing, offset + bottom + kFocusRing);
}

void PreferencesDialog::_revealRefusal() {
  revealRefusal_ = false;
  // The list, why it was refused and the button to save it once mended.
  if (bypassError_.get_visible()) _reveal(bypassScroll_, bypassSave_);
}

SharingSettings PreferencesDialog::_sharingFromControls() const {
  SharingSettings s = context_.controller->state().preferences.sharing;
  s.maxRateKbps = limitRate_.get_active() ? std::llround(rate_.get_value() * 1000.0) : 0;
  s.maxConnections = limitConnections_.get_active() ? connections_.get_value_as_int() : 0;
  s.monthlyBudgetGb = limitBudget_.get_active() ? budget_.get_value() : 0;
  s.budgetResetDay = resetDay_.get_value_as_int();
  s.pauseOnMetered = !allowMetered_.get_active();
  s.quietRateKbps = std::clamp<int64_t>(std::llround(quietRate_.get_value() * 1000.0), SharingSettings::kQuietRateKbpsMin,
                                        SharingSettings::kMaxRateKbpsLimit);
  s.quietHours.reset();
  const QuietHours hours{{fromHour_.get_value_as_int(), fromMinute_.get_value_as_int()},
                         {toHour_.get_value_as_int(), toMinute_.get_value_as_int()}};
  if (quietHoursOn_.get_active() && hours.from != hours.to) s.quietHours = hours;
  s.quietOnBattery = quietOnBattery_.get_active();
  return s;
}

DesktopSettings PreferencesDialog::_desktopFromControls() const {
  DesktopSettings d = context_.controller->state().preferences.desktop;
  d.startAtLogin = startAtLogin_.get_active();
  const std::string id = style_.get_active_id();
  // Without a selected row the id is empty; the stored style is then kept.
  if (!id.empty()) d.style = id;
  return d;
}

void PreferencesDialog::_syncSensitivity() {
  rate_.set_sensitive(limitRate_.get_active());
  connections_.set_sensitive(limitConnections_.get_active());
  budget_.set_sensitive(limitBudget_.get_active());
  resetDay_.set_sensitive(limitBudget_.get_active());
  resetLabel_.set_sensitive(limitBudget_.get_active());
  const bool hours = quietHoursOn_.get_active();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&fromLabel_, &toLabel_, &fromHour_, &fromMinute_,
                                                            &toHour_, &toMinute_}) {
    w->set_sensitive(hours);
  }
  const bool open = quietSection_.get_expanded();
  for (Gtk::Widget* w : quietRows_) {
    if (w != &equalHint_) w->set_visible(open);
  }
  equalHint_.set_visible(open && hours && fromHour_.get_value_as_int() == toHour_.get_value_as_int() &&
                         fromMinute_.get_value_as_int() == toMinute_.get_value_as_int());
}

void PreferencesDialog::_sharingChanged() {
  // Runs even while loading, as it touches only the widgets; the guard below holds back just the
  // sending.
  _syncSensitivity();
  if (loading_) return;
  Spawn(context_.controller->changeSharingSettings(_sharingFromControls()));
}

void PreferencesDialog::_desktopChanged() {
  if (loading_) return;
  Spawn(context_.controller->changeDesktopSettings(_desktopFromControls()));
}

std::vector<std::string> PreferencesDialog::_bypassFromControls() const {
  return ProxyBypassFromLines(bypass_.get_buffer()->get_text().raw());
}

void PreferencesDialog::_bypassEdited() {
  bypassError_.hide();
  bypassSave_.set_sensitive(_bypassFromControls() != context_.controller->state().preferences.proxyBypassHosts);
}

bool PreferencesDialog::_saveBypass() {
  std::vector<std::string> hosts = _bypassFromControls();
  if (auto problem = ProxyBypassProblem(hosts)) {
    bypassSection_.set_expanded(true);
    bypassError_.set_text(*problem);
    bypassError_.show();
    bypass_.grab_focus();
    // Now for a sentence already laid out, again once a new one is.
    _revealRefusal();
    revealRefusal_ = true;
    return false;
  }
  bypassError_.hide();
  bypassSave_.set_sensitive(false);
  if (hosts != context_.controller->state().preferences.proxyBypassHosts) {
    Spawn(context_.controller->changeProxyBypassHosts(std::move(hosts)));
  }
  return true;
}

}  // namespace korvel::app
