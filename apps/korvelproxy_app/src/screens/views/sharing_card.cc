#include "src/screens/views/sharing_card.h"

#include "src/screens/screen_logic.h"

namespace korvel::app {

SharingCard::SharingCard(ScreenContext& context) : context_(context), state_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  Identify(*this, "sharing-card", "Community sharing");
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* heading = MakeLabel("Community sharing", "korvel-bold", false);
  top->pack_start(*heading, false, false);
  AddClass(state_, "korvel-pill");
  stateText_ = MakeLabel("", "korvel-pill-text", false);
  LabelFor(*heading, *stateText_);
  state_.pack_start(*stateText_, false, false);
  state_.set_valign(Gtk::ALIGN_CENTER);
  top->pack_end(state_, false, false);
  pack_start(*top, false, false);
  since_ = Gtk::manage(new DetailRow("Sharing since"));
  carried_ = Gtk::manage(new DetailRow("Carried for others"));
  pack_start(*since_, false, false);
  pack_start(*carried_, false, false);
  show_all();
  since_->set_no_show_all(true);
}

void SharingCard::refresh() {
  const auto& c = *context_.controller;
  const bool on = c.sharing();
  SetText(*stateText_, on ? "On" : "Off");
  SetClass(state_, "korvel-pill-on", on);
  SetClass(state_, "korvel-pill-off", !on);
  auto since = sharingSinceText(c.state().sharingSince, c.now(), Glib::DateTime::create_now_local().gobj());
  since_->set_visible(on && since.has_value());
  if (on && since) since_->setValue(*since);
  carried_->setValue(formatBytes(c.state().sharedThisRun.total()));
}

}  // namespace korvel::app
