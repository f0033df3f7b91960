/*
 * Builds the cards for the states in which the person waits, retries, updates or changes network.
 * Each constructor makes the fixed layout and wires its button; refresh() then copies the
 * controller's state into the widgets that change. A button starts a controller task without
 * waiting for it here. Progress comes back through the state, where refreshing or installingUpdate
 * disables the button and changes the text on the next refresh().
 */
#include "src/screens/views/simple_views.h"

#include "src/support/translation.h"

namespace korvel::app {

CheckingView::CheckingView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  auto* spinner = Gtk::manage(new ShownSpinner());
  // The spinner is not on screen yet, so this only records the wish; it starts turning when the
  // widget is mapped. Nothing stops it later, as the view's refresh() is empty.
  spinner->setSpinning(true);
  spinner->set_size_request(28, 28);
  auto* text = MakeLabel(_("Checking your connection…"), "korvel-body");
  text->set_xalign(0.5);
  card->pack_start(*spinner, false, false);
  card->pack_start(*text, false, false);
  pack_start(*card, false, false);
  show_all();
}

RelayOfflineView::RelayOfflineView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  card->pack_start(*MakeLabel(_("Can’t reach KorvelProxy"), "korvel-headline"), false, false);
  card->pack_start(*MakeLabel(_("The relay didn’t respond. Your own internet still works, but you can’t connect "
                                "through KorvelProxy right now."),
                              "korvel-body"),
                   false, false);
  auto* status = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  status_ = MakeLabel("", "korvel-status");
  status->pack_start(spinner_, false, false);
  status->pack_start(*status_, false, false);
  card->pack_start(*status, false, false);
  retry_ = MakeButton(_("Retry now"), "korvel-filled");
  // The click only starts the retry. The spinner, the "Trying again…" text and the disabled button
  // follow from state().refreshing in refresh().
  retry_->signal_clicked().connect([this] { Spawn(controller().retryRelay()); });
  card->pack_start(*retry_, false, false);
  auto* expander = Gtk::manage(new Gtk::Expander(_("Technical details")));
  details_ = MakeLabel("", "korvel-small");
  // Selectable, so that the person can copy the error text.
  details_->set_selectable(true);
  expander->add(*details_);
  card->pack_start(*expander, false, false);
  pack_start(*card, false, false);
  show_all();
}

void RelayOfflineView::refresh() {
  const auto& c = controller();
  spinner_.set_visible(c.state().refreshing);
  spinner_.setSpinning(c.state().refreshing);
  if (c.state().refreshing) {
    SetText(*status_, _("Trying again…"));
  } else {
    const int seconds = c.state().relayRetryCountdown;
    // The count is used twice: g_dngettext picks the plural form from it, then FormatText puts it
    // in place of %d. In English, 1 gives "Trying again in 1 second" and 5 gives "Trying again in
    // 5 seconds"; other languages may have more forms.
    SetText(*status_, FormatText(g_dngettext(GETTEXT_PACKAGE, "Trying again in %d second", "Trying again in %d seconds",
                                             static_cast<gulong>(seconds)),
                                 seconds));
  }
  retry_->set_sensitive(!c.state().refreshing);
  // Without an error message in the state, a timeout is given as the reason, so the expander is
  // not empty.
  SetText(*details_, c.state().errorMessage.value_or(_("The secure relay connection timed out.")));
}

UpdateRequiredView::UpdateRequiredView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  card->pack_start(*MakeLabel(_("Update required"), "korvel-headline"), false, false);
  card->pack_start(*MakeLabel(_("A new version is available. Please update to use KorvelProxy."), "korvel-body"),
                   false, false);
  error_ = MakeLabel("", "korvel-error-text");
  card->pack_start(*error_, false, false);
  card->pack_start(progress_, false, false);
  action_ = MakeButton("", "korvel-strong");
  action_->signal_clicked().connect([this] {
    auto& c = controller();
    // One button serves two steps, chosen from the state at the time of the click: no known update
    // means look for one, a known update means install it. The branches must match the texts
    // chosen in refresh(), or the button would do something other than it says. A click during an
    // installation is ignored.
    if (c.state().installingUpdate) return;
    if (!c.state().availableUpdate) {
      if (context_.checkForUpdates) context_.checkForUpdates();
    } else {
      Spawn(c.installAvailableUpdate());
    }
  });
  card->pack_start(*action_, false, false);
  pack_start(*card, false, false);
  show_all();
  // Set so that a parent's show_all() does not bring back an empty error line or an idle progress
  // bar; from here on refresh() alone decides whether they show.
  error_->set_no_show_all(true);
  progress_.set_no_show_all(true);
}

void UpdateRequiredView::refresh() {
  const auto& c = controller();
  // When the error goes away the label is only hidden and keeps its old text, which is replaced
  // before the next error shows.
  error_->set_visible(c.state().errorMessage.has_value());
  if (c.state().errorMessage) SetText(*error_, *c.state().errorMessage);
  progress_.set_visible(c.state().installingUpdate);
  // With a known progress the bar shows the fraction, so 0.25 fills a quarter of it. Without one
  // it pulses, and each pulse() moves the block a single step, so it advances only as often as
  // refresh() is called.
  if (c.state().installingUpdate && c.state().installProgress) {
    progress_.set_fraction(*c.state().installProgress);
  } else if (c.state().installingUpdate) {
    progress_.pulse();
  }
  if (c.state().installingUpdate) {
    SetText(*action_, _("Downloading…"));
  } else if (!c.state().availableUpdate) {
    SetText(*action_, _("Check for updates"));
  } else {
    SetText(*action_, _("Download and install"));
  }
  action_->set_sensitive(!c.state().installingUpdate);
}

BlockedNetworkView::BlockedNetworkView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  card->pack_start(*MakeLabel(_("This network can’t be used"), "korvel-headline"), false, false);
  card->pack_start(*MakeLabel(_("You need a home broadband or mobile connection. This one looks like a VPN or data "
                                "center."),
                              "korvel-body"),
                   false, false);
  card->pack_start(*MakeLabel(_("TRY THIS"), "korvel-overline"), false, false);
  card->pack_start(*Gtk::manage(new NumberedStep(1, _("Turn off any VPN, proxy or work network tunnel."))), false,
                   false);
  card->pack_start(*Gtk::manage(new NumberedStep(2, _("Switch to a mobile hotspot or your home Wi-Fi or cable."))),
                   false, false);
  card->pack_start(*Gtk::manage(new NumberedStep(3, _("Check again below."))), false, false);
  check_ = MakeButton(_("Check again"), "korvel-filled");
  // As with the relay retry, the result arrives through the state: refreshing turns the button
  // into a disabled "Checking…", and a new networkEligibility fills the two rows.
  check_->signal_clicked().connect([this] { Spawn(controller().checkNetworkAgain()); });
  card->pack_start(*check_, false, false);
  card->pack_start(*Gtk::manage(new Gtk::Separator()), false, false);
  ip_ = Gtk::manage(new DetailRow(_("Your IP")));
  type_ = Gtk::manage(new DetailRow(_("Classified as")));
  card->pack_start(*ip_, false, false);
  card->pack_start(*type_, false, false);
  pack_start(*card, false, false);
  show_all();
}

void BlockedNetworkView::refresh() {
  const auto& c = controller();
  SetText(*check_, c.state().refreshing ? _("Checking…") : _("Check again"));
  check_->set_sensitive(!c.state().refreshing);
  // Until there is a classification both rows stay in place with an empty value, so the card keeps
  // its layout.
  ip_->setValue(c.state().networkEligibility ? c.state().networkEligibility->publicIp : "");
  // The relay's classification: its words, in the catalogue's where it has them.
  type_->setValue(c.state().networkEligibility ? TranslateText(c.state().networkEligibility->connectionType) : "");
}

}  // namespace korvel::app
