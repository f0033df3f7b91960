/*
 * Builds a card once in the constructor, then lets refresh() turn it into one of two forms from
 * the controller's state: an invite-code form with a retry button, or a blocked notice with a
 * check button. Enter in the code field and both buttons lead to _activate(), which hands the
 * typed code to the controller. Texts, visibility and sensitivity that depend on the state are set
 * only in refresh(), so it has to run before the card shows meaningful text.
 */
#include "src/screens/views/activation_view.h"

#include "src/support/translation.h"

namespace korvel::app {

namespace {
// N_ only marks the string for the translation catalogue; refresh() does the lookup by passing the
// chosen constant to _().
constexpr const char* kNormalText =
    N_("KorvelProxy could not activate this device automatically. Try again, or enter an invite code if you were "
       "given one.");
constexpr const char* kBlockedText =
    N_("KorvelProxy has blocked this device, so it cannot be used or share its connection. Contact KorvelProxy "
       "support if you think this is a mistake.");
}  // namespace

ActivationView::ActivationView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  title_ = MakeLabel("", "korvel-headline");
  text_ = MakeLabel("", "korvel-body");
  card->pack_start(*title_, false, false);
  card->pack_start(*text_, false, false);

  field_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* label = MakeLabel(_("Invite code (optional)"), "korvel-field-label", false);
  label->set_mnemonic_widget(code_);
  code_.set_placeholder_text("XXXX-XXXX-XXXX-XXXX");
  code_.set_input_hints(Gtk::INPUT_HINT_UPPERCASE_CHARS | Gtk::INPUT_HINT_NO_SPELLCHECK |
                        Gtk::INPUT_HINT_NO_EMOJI);
  AddClass(code_, "korvel-entry");
  Identify(code_, "invite-code", _("Invite code (optional)"));
  // set_text() emits changed again from inside this handler; uppercasing_ makes that nested call
  // return at once. The cursor offset is read before the text is replaced and put back after,
  // since set_text() does not keep it.
  code_.signal_changed().connect([this] {
    if (uppercasing_) return;
    Glib::ustring text = code_.get_text();
    Glib::ustring upper = text.uppercase();
    if (upper == text) return;
    int position = code_.get_position();
    uppercasing_ = true;
    code_.set_text(upper);
    code_.set_position(position);
    uppercasing_ = false;
  });
  code_.signal_activate().connect([this] { _activate(); });
  error_ = MakeLabel("", "korvel-error-text");
  // The line limit works only together with the ellipsize mode set next; a longer error is cut at
  // the third line.
  error_->set_lines(3);
  error_->set_ellipsize(Pango::ELLIPSIZE_END);
  field_->pack_start(*label, false, false);
  field_->pack_start(code_, false, false);
  field_->pack_start(*error_, false, false);
  card->pack_start(*field_, false, false);

  tryAgain_ = MakeButton(_("Try again"), "korvel-strong");
  tryAgain_->signal_clicked().connect([this] { _activate(); });
  checkAgain_ = MakeButton(_("Check again"), "korvel-outlined");
  checkAgain_->signal_clicked().connect([this] { _activate(); });
  card->pack_start(*tryAgain_, false, false);
  card->pack_start(*checkAgain_, false, false);
  pack_start(*card, false, false);
  show_all();
  // These calls must follow show_all(): set earlier, they would make it skip the children of
  // field_, which would stay hidden even once refresh() shows the box. From here on, a show_all()
  // on a parent cannot reveal what refresh() has hidden.
  field_->set_no_show_all(true);
  error_->set_no_show_all(true);
  tryAgain_->set_no_show_all(true);
  checkAgain_->set_no_show_all(true);
}

void ActivationView::_activate() { Spawn(controller()._activate(code_.get_text())); }

void ActivationView::refresh() {
  const auto& c = controller();
  bool blocked = c.state().deviceBanned;
  SetText(*title_, blocked ? _("This device is blocked") : _("Activate this device"));
  SetText(*text_, _(blocked ? kBlockedText : kNormalText));
  field_->set_visible(!blocked);
  tryAgain_->set_visible(!blocked);
  checkAgain_->set_visible(blocked);
  // While an activation runs, the field and both buttons are insensitive, so neither Enter nor a
  // click can start a second one from here.
  code_.set_sensitive(!c.state().activating);
  // The blocked form never shows the error line, even when an error is set. Without an error the
  // label keeps its old text but is hidden.
  error_->set_visible(c.state().errorMessage.has_value() && !blocked);
  if (c.state().errorMessage) SetText(*error_, *c.state().errorMessage);
  SetClass(code_, "korvel-entry-error", c.state().errorMessage.has_value());
  SetText(*tryAgain_, c.state().activating ? _("Activating…") : _("Try again"));
  SetText(*checkAgain_, c.state().activating ? _("Checking…") : _("Check again"));
  tryAgain_->set_sensitive(!c.state().activating);
  checkAgain_->set_sensitive(!c.state().activating);
}

}  // namespace korvel::app
