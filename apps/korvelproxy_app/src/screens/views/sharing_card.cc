/*
 * Builds the sharing card once and afterwards only rewrites it. The constructor creates the
 * widgets with empty texts, so the card says nothing useful until refresh() has run. refresh()
 * reads the controller's state, turns it into sentences and figures through the screen logic
 * helpers, and hides each optional line whose helper returns nothing.
 */
#include "src/screens/views/sharing_card.h"

#include "src/screens/screen_logic.h"
#include "src/support/translation.h"

namespace korvel::app {

SharingCard::SharingCard(ScreenContext& context) : context_(context), state_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  Identify(*this, "sharing-card", _("Community sharing"));
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* heading = MakeLabel(_("Community sharing"), "korvel-bold", false);
  top->pack_start(*heading, false, false);
  AddClass(state_, "korvel-pill");
  stateText_ = MakeLabel("", "korvel-pill-text", false);
  LabelFor(*heading, *stateText_);
  state_.pack_start(*stateText_, false, false);
  state_.set_valign(Gtk::ALIGN_CENTER);
  top->pack_end(state_, false, false);
  pack_start(*top, false, false);
  quiet_ = MakeLabel("", "korvel-body");
  quiet_->set_xalign(0);
  quiet_->set_line_wrap(true);
  pack_start(*quiet_, false, false);
  limit_ = MakeLabel("", "korvel-body");
  limit_->set_xalign(0);
  pack_start(*limit_, false, false);
  wayOut_ = MakeLabel("", "korvel-body");
  wayOut_->set_xalign(0);
  pack_start(*wayOut_, false, false);
  since_ = Gtk::manage(new DetailRow(_("Sharing since")));
  carried_ = Gtk::manage(new DetailRow(_("Carried for others")));
  month_ = Gtk::manage(new DetailRow(_("This month")));
  pack_start(*since_, false, false);
  pack_start(*carried_, false, false);
  pack_start(*month_, false, false);
  show_all();
  // The flag comes after the card's own show_all(), so that a later show_all() from a parent does
  // not bring back lines refresh() has hidden. carried_ is left out because its row stays visible,
  // even at zero bytes.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{since_, quiet_, limit_, wayOut_, month_}) {
    w->set_no_show_all(true);
  }
}

void SharingCard::refresh() {
  const auto& c = *context_.controller;
  const bool on = c.sharing();
  const bool paused = c.state().sharingPause != SharingPause::kNone;
  // Sharing that is on wins over a recorded pause. The pill's colour follows only on, so "Paused"
  // and "Off" look alike apart from the word.
  SetText(*stateText_, on ? C_("sharing status", "On") : paused ? C_("sharing status", "Paused") : C_("sharing status", "Off"));
  SetClass(state_, "korvel-pill-on", on);
  SetClass(state_, "korvel-pill-off", !on);
  const std::string quiet = sharingQuietText(c);
  SetText(*quiet_, quiet);
  quiet_->set_visible(!quiet.empty());
  const std::string limit = sharingLimitText(c);
  SetText(*limit_, limit);
  limit_->set_visible(!limit.empty());
  const std::string wayOut = sharingPauseWayOut(c);
  SetText(*wayOut_, wayOut);
  wayOut_->set_visible(!wayOut.empty());
  const auto month = budgetUsageText(c);
  month_->set_visible(month.has_value());
  if (month) month_->setValue(*month);
  auto since = sharingSinceText(c.state().sharingSince, c.now(), Glib::DateTime::create_now_local().gobj());
  // A start time may exist while sharing is off, so the row needs both. While hidden it keeps its
  // last text, which the next line replaces before it matters again.
  since_->set_visible(on && since.has_value());
  if (on && since) since_->setValue(*since);
  carried_->setValue(formatBytes(c.state().sharedThisRun.total()));
}

}  // namespace korvel::app
