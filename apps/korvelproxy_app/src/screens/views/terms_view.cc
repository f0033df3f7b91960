/*
 * Shows the terms in a scrolling box and starts the service once the person accepts them. The
 * constructor builds the widgets and starts loading the text, which fills the box when it arrives;
 * the accept button runs a second coroutine that calls the controller. Either coroutine may resume
 * after the view is gone, so each holds a copy of the shared alive_ flag and checks it before
 * touching a member.
 */
#include "src/screens/views/terms_view.h"

#include "src/screens/screen_logic.h"
#include "src/support/asset_bundle.h"
#include "src/support/translation.h"

namespace korvel::app {

TermsView::TermsView(ScreenContext& context) : View(context) {
  auto* card = Gtk::manage(new Card());
  auto* heading = MakeLabel(_("Terms of Use"), "korvel-headline");
  card->pack_start(*heading, false, false);
  card->pack_start(*MakeLabel(_("Please read the terms. By tapping Accept and continue you agree to them, including "
                                "Community bandwidth sharing. You only do this once."),
                              "korvel-body"),
                   false, false);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // No horizontal scrolling, so the text has to wrap to the box's width; the vertical bar appears
  // only when needed.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_size_request(-1, 300);
  AddClass(*scroller, "korvel-terms-box");
  terms_ = MakeLabel("", "korvel-small");
  terms_->set_valign(Gtk::ALIGN_START);
  terms_->set_selectable(true);
  terms_->set_can_focus(false);
  scroller->add(*terms_);
  LabelFor(*heading, *terms_);
  // The text takes no focus, so the box does: keyboard users scroll it with
  // the arrow keys as well as Page Up/Down and Home/End.
  scroller->set_can_focus(true);
  SetAccessibleName(*scroller, _("Terms of Use"));
  scroller->signal_key_press_event().connect(
      [scroller](GdkEventKey* event) {
        // The mask leaves out Caps Lock and Num Lock, so the arrows still scroll with those on,
        // while combinations with Ctrl, Shift or Alt pass through untouched.
        if ((event->state & gtk_accelerator_get_default_mod_mask()) != 0) return false;
        double direction = 0;
        if (event->keyval == GDK_KEY_Up || event->keyval == GDK_KEY_KP_Up) direction = -1;
        if (event->keyval == GDK_KEY_Down || event->keyval == GDK_KEY_KP_Down) direction = 1;
        if (direction == 0) return false;
        auto adjustment = scroller->get_vadjustment();
        // The adjustment clamps the value to its range, so a step past either end stays at the
        // end. Returning true stops further handling of the key.
        adjustment->set_value(adjustment->get_value() + direction * adjustment->get_step_increment());
        return true;
      },
      false);
  card->pack_start(*scroller, true, true);
  accept_ = MakeButton(_("Accept and continue"), "korvel-strong");
  accept_->signal_clicked().connect([this] { Spawn(_continue()); });
  card->pack_start(*accept_, false, false);
  exit_ = MakeButton(_("Exit"), "korvel-text-button");
  exit_->signal_clicked().connect([] {
    if (GApplication* app = g_application_get_default()) g_application_quit(app);
  });
  card->pack_start(*exit_, false, false);
  pack_start(*card, true, true);
  show_all();
  Spawn(_load());
}

// Only the flag's value changes here; the coroutines' copies of the pointer keep the flag itself
// alive for them to read.
TermsView::~TermsView() { *alive_ = false; }

Task<void> TermsView::_load() {
  // Copied before the first suspension, since afterwards even reading the member could touch a
  // destroyed view.
  auto alive = alive_;
  std::string text;
  try {
    // Drops the last folder, because the asset's key starts with "assets/" itself:
    // "/x/data/assets" becomes "/x/data".
    DirectoryAssetBundle assets(context_.assetsDir.substr(0, context_.assetsDir.rfind('/')));
    text = co_await assets.LoadString("assets/terms-of-use.txt");
  } catch (const std::exception& e) {
    g_warning("terms text: %s", e.what());
  }
  if (!*alive) co_return;
  loaded_ = true;
  terms_->set_text(_reflowTerms(text));
}

Task<void> TermsView::_continue() {
  auto alive = alive_;
  // Set before the first suspension, so a second click while the first is still running returns at
  // once.
  if (starting_) co_return;
  starting_ = true;
  refresh();
  // An own reference keeps the controller alive across the await, even if the view goes away.
  std::shared_ptr<AppController> c = context_.controller;
  std::exception_ptr failure;
  try {
    co_await c->acceptTerms();
  } catch (...) {
    // Kept rather than thrown on at once, so the buttons are restored after success and failure
    // alike.
    failure = std::current_exception();
  }
  if (*alive) {
    starting_ = false;
    refresh();
  }
  // The state has left the terms already; the failure is the next view's.
  if (failure) std::rethrow_exception(failure);
}

void TermsView::refresh() {
  SetText(*accept_, starting_ ? _("Starting…") : _("Accept and continue"));
  accept_->set_sensitive(!starting_);
  exit_->set_sensitive(!starting_);
}

}  // namespace korvel::app
