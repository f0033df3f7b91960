/*
 * Shows the controller's state as cards and sends the user's choices back to it. The constructors
 * build the widgets once; ReadyView::refresh() then passes the error message to the alert and has
 * each card read the state anew. In the other direction, a picked row goes to selectLocation(),
 * the button or its shortcut to context_.toggleConnection, and the alert's callback to
 * clearError(). ConnectionCard refills its location list only when the selected key or the number
 * of locations has changed.
 */
#include "src/screens/views/ready_view.h"

#include "src/screens/screen_logic.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// Connect / Disconnect from anywhere in the window; no text field of the
// window takes Ctrl+K.
constexpr guint kToggleKey = GDK_KEY_k;
// The accelerator and the tooltip are both built from this pair, so the shortcut shown is the one
// that works.
constexpr Gdk::ModifierType kToggleModifiers = Gdk::CONTROL_MASK;

// A caption over a figure; the figure carries the identifier and is read as
// its text, labelled by the caption (spoken as words, not the capitals shown).
Gtk::Box* StatColumn(const char* caption, const char* id, const char* spoken, Gtk::Label*& value) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* captionLabel = MakeLabel(caption, "korvel-overline", false);
  SetAccessibleName(*captionLabel, spoken);
  column->pack_start(*captionLabel, false, false);
  value = MakeLabel("", "korvel-elapsed", false);
  Identify(*value, id);
  LabelFor(*captionLabel, *value);
  column->pack_start(*value, false, false);
  return column;
}

}  // namespace

ConnectionCard::ConnectionCard(ScreenContext& context) : context_(context) {
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  elapsed_ = MakeLabel("", "korvel-elapsed", false);
  elapsedCaption_ = MakeLabel(_("Connected for"), "korvel-detail-label", false);
  elapsedCaption_->set_valign(Gtk::ALIGN_BASELINE);
  elapsed_->set_valign(Gtk::ALIGN_BASELINE);
  LabelFor(*elapsedCaption_, *elapsed_);
  top->pack_start(pill_, false, false);
  // Of widgets packed from the end the first goes outermost: the time stands at the right edge,
  // its caption to its left.
  top->pack_end(*elapsed_, false, false);
  top->pack_end(*elapsedCaption_, false, false);
  pack_start(*top, false, false);
  usage_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  // Columns that show share the width equally: three with a rate, two while rateColumn_ is hidden.
  usage_->set_homogeneous(true);
  usage_->pack_start(*StatColumn(_("RECEIVED"), "usage-received", _("Received"), received_), true, true);
  usage_->pack_start(*StatColumn(_("SENT"), "usage-sent", _("Sent"), sent_), true, true);
  rateColumn_ = StatColumn(_("NOW"), "usage-rate", _("Current download rate"), rate_);
  usage_->pack_start(*rateColumn_, true, true);
  pack_start(*usage_, false, false);
  title_ = MakeLabel("", "korvel-title");
  title_->set_ellipsize(Pango::ELLIPSIZE_END);
  title_->set_line_wrap(false);
  pack_start(*title_, false, false);
  auto* locationHeading = MakeLabel(_("Location"), "korvel-overline", false);
  pack_start(*locationHeading, false, false);
  AddClass(locations_, "korvel-dropdown");
  SetDropDownName(locations_, _("Location"));
  LabelFor(*locationHeading, locations_);
  // Long labels end in an ellipsis instead of widening the card.
  for (auto* cell : locations_.get_cells()) {
    if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) {
      text->property_ellipsize() = Pango::ELLIPSIZE_END;
      text->property_width_chars() = 24;
    }
  }
  locations_.signal_changed().connect([this] {
    // _rebuildLocations() changes the list in code, which fires this signal too. Without the
    // check, a refresh would select a location the user had not picked.
    if (filling_) return;
    int row = locations_.get_active_row_number();
    // With no active row the number is -1; otherwise it is the index into keys_, which runs in
    // step with the rows.
    if (row < 0 || static_cast<std::size_t>(row) >= keys_.size()) return;
    Spawn(context_.controller->selectLocation(keys_[row]));
  });
  pack_start(locations_, false, false);
  toggle_ = MakeButton(_("Connect"), "korvel-strong");
  // The shortcut fires the button's own clicked signal, so key and mouse take the same path.
  toggle_->add_accelerator("clicked", context_.shortcuts, kToggleKey, kToggleModifiers, Gtk::ACCEL_VISIBLE);
  toggle_->signal_clicked().connect([this] {
    if (context_.toggleConnection) context_.toggleConnection();
  });
  pack_start(*toggle_, false, false);
  show_all();
  // The flags come after show_all(). Set before it, they would have left the labels inside usage_
  // hidden, and making the box visible later would show nothing in it. From here on refresh()
  // decides, and the show_all() in ReadyView passes these widgets by.
  elapsed_->set_no_show_all(true);
  elapsedCaption_->set_no_show_all(true);
  usage_->set_no_show_all(true);
  rateColumn_->set_no_show_all(true);
}

// Refills the list and keys_ together, then picks the row of the selected key. filling_ stays set
// until after set_active(), because that fires the changed signal as well.
void ConnectionCard::_rebuildLocations() {
  const auto& c = *context_.controller;
  auto all = c.locations();
  filling_ = true;
  locations_.remove_all();
  keys_.clear();
  // "Random" appears only above real locations and shifts them down by one: three locations make
  // four rows, and the first of them is in row 1.
  if (!all.empty()) {
    locations_.append(_("Random"));
    keys_.push_back(AppController::kRandomLocation);
  }
  for (const auto& location : all) {
    locations_.append(location.label);
    keys_.push_back(AppController::LocationKey(location));
  }
  // Stays -1, which leaves no row chosen, when the selected key is empty or not in the list.
  int active = -1;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == c.state().selectedLocationKey && !c.state().selectedLocationKey.empty()) active = static_cast<int>(i);
  }
  locations_.set_active(active);
  filling_ = false;
  builtForKey_ = c.state().selectedLocationKey;
  // Counts the locations without the "Random" row, as refresh() does when it compares.
  builtForCount_ = all.size();
}

void ConnectionCard::refresh() {
  const auto& c = *context_.controller;
  bool connected = c.connected();
  pill_.set(connectionPillForm(c));
  elapsed_->set_visible(connected);
  elapsedCaption_->set_visible(connected);
  if (connected) SetText(*elapsed_, _formatElapsed(c.state().connectedAt, c.now()));
  usage_->set_visible(connected);
  if (connected) {
    SetText(*received_, formatBytes(c.state().connectionUsage.bytesReceived));
    SetText(*sent_, formatBytes(c.state().connectionUsage.bytesSent));
    auto rate = c.connectionRate();
    // The rate can be missing while connected; the column then goes, so no old figure stays on
    // show.
    rateColumn_->set_visible(rate.has_value());
    if (rate) SetText(*rate_, "\u2193 " + formatRate(rate->receivedPerSecond));
  }

  SetText(*title_, connectionCardTitle(c));

  // Other refreshes leave the list as it is. builtForCount_ starts at the largest size_t, a count
  // no list reaches, so the first refresh always fills it.
  if (c.state().selectedLocationKey != builtForKey_ || c.locations().size() != builtForCount_) _rebuildLocations();
  locations_.set_sensitive(!c.state().busy);

  const ConnectionToggle toggle = connectionToggle(c);
  SetText(*toggle_, toggle.text);
  // Translators: a button's action and its keyboard shortcut, "Connect (Ctrl+K)".
  std::string tooltip = FormatText(C_("action and shortcut", "%s (%s)"),
                                   toggle.disconnects ? _("Disconnect") : _("Connect"),
                                   Gtk::AccelGroup::get_label(kToggleKey, kToggleModifiers).c_str());
  if (toggle_->get_tooltip_text() != tooltip) toggle_->set_tooltip_text(tooltip);
  toggle_->set_sensitive(c.connectAllowed());
  // Exactly one of the two classes is on: strong while the button connects, dark while it
  // disconnects.
  SetClass(*toggle_, "korvel-strong", !toggle.disconnects);
  SetClass(*toggle_, "korvel-dark", toggle.disconnects);
}

NetworkCard::NetworkCard(ScreenContext& context) : context_(context), flag_(context.assetsDir) {
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  checking_ = MakeLabel(_("Checking your connection…"), "korvel-body");
  rows_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  ip_ = Gtk::manage(new DetailRow(_("Your IP")));
  location_ = Gtk::manage(new DetailRow(_("Location")));
  isp_ = Gtk::manage(new DetailRow(_("ISP")));
  rows_->pack_start(*ip_, false, false);
  rows_->pack_start(*location_, false, false);
  rows_->pack_start(*isp_, false, false);
  column->pack_start(*checking_, false, false);
  column->pack_start(*rows_, false, false);
  body->pack_start(*column, true, true);
  body->pack_end(flag_, false, false);
  pack_start(*body, false, false);
  show_all();
  // Set after show_all() for the same reason as in ConnectionCard. ip_ has no flag of its own,
  // since it shows whenever rows_ does.
  checking_->set_no_show_all(true);
  rows_->set_no_show_all(true);
  location_->set_no_show_all(true);
  isp_->set_no_show_all(true);
}

// There are three outcomes: connected without an exit address, no address known, and a record with
// an address. Each sets both checking_ and rows_, because the widgets keep what the last call
// left.
void NetworkCard::refresh() {
  const AppController& c = *context_.controller;
  if (c.connected() && c.state().exitAddress.empty()) {
    // Connected, the exit's address not known yet: the home network's
    // figures would say the traffic still goes out from here.
    checking_->set_visible(false);
    rows_->set_visible(true);
    ip_->setValue(_("Checking…"));
    location_->set_visible(false);
    isp_->set_visible(false);
    flag_.set("", "");
    return;
  }
  auto record = networkCardRecord(c);
  bool known = record && !record->publicIp.empty();
  checking_->set_visible(!known);
  rows_->set_visible(known);
  if (!known) {
    flag_.set("", "");
    return;
  }
  ip_->setValue(record->publicIp);
  std::string where = record->city;
  // The comma comes only between two parts: Leipzig and Germany give "Leipzig, Germany", a country
  // alone gives "Germany". With neither, the text is empty and the row is hidden.
  if (!record->country.empty()) where += (where.empty() ? "" : ", ") + record->country;
  location_->set_visible(!where.empty());
  location_->setValue(where);
  isp_->set_visible(!record->isp.empty());
  isp_->setValue(record->isp);
  flag_.set(record->countryCode, record->country);
}

ReadyView::ReadyView(ScreenContext& context)
    : View(context),
      alert_([this] { controller().clearError(); }),
      connection_(context),
      network_(context),
      sharing_(context) {
  pack_start(alert_, false, false);
  pack_start(connection_, false, false);
  pack_start(network_, false, false);
  pack_start(sharing_, false, false);
  show_all();
  alert_.set_no_show_all(true);
}

// The constructors leave the labels for figures empty, so the view needs one call before it has
// anything to show.
void ReadyView::refresh() {
  alert_.set(controller().state().errorMessage);
  connection_.refresh();
  network_.refresh();
  sharing_.refresh();
}

}  // namespace korvel::app
