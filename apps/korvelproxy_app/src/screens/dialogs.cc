/*
 * Builds the About and update dialogs on a shared look and reports their end through a callback
 * given by the owner. The About dialog answers once with a yes or no, while the update dialog
 * stays open during an install and takes its progress from the controller's state. Its response
 * handler, delete handler and buttons all follow the same installingUpdate value, so it cannot be
 * dismissed half-way. A shared flag tells the install task whether the dialog still exists.
 */
#include "src/screens/dialogs.h"

#include "src/support/translation.h"

namespace korvel::app {

void StyleDialog(Gtk::Dialog& dialog, Gtk::Window* parent) {
  if (parent) dialog.set_transient_for(*parent);
  dialog.set_modal(true);
  dialog.set_resizable(false);
  dialog.set_default_size(340, -1);
  AddClass(dialog, "korvel-dialog");
  auto* area = dialog.get_content_area();
  area->set_spacing(12);
  area->set_border_width(18);
}

AboutDialog::AboutDialog(Gtk::Window* parent, const std::string& version, std::function<void(bool)> onClosed)
    : onClosed_(std::move(onClosed)) {
  set_title(_("About KorvelProxy"));
  StyleDialog(*this, parent);
  auto* heading = MakeLabel(_("About KorvelProxy"), "korvel-title", false);
  auto* versionLabel = MakeLabel(FormatText(_("Version %s"), version.c_str()), "korvel-bold", false);
  Identify(*versionLabel, "about-version");
  get_content_area()->pack_start(*heading, false, false);
  get_content_area()->pack_start(*versionLabel, false, false);
  auto* check = add_button(_("Check for updates"), Gtk::RESPONSE_YES);
  AddClass(*check, "korvel-text-button");
  auto* close = add_button(_("Close"), Gtk::RESPONSE_NO);
  AddClass(*close, "korvel-filled");
  signal_response().connect([this](int response) {
    auto done = onClosed_;
    // Escape and the window's close button arrive as a delete-event response, so they count as
    // false like Close. After hide() only locals are used.
    bool yes = response == Gtk::RESPONSE_YES;
    hide();
    if (done) done(yes);
  });
  show_all();
  present();  // the keyboard goes to the dialog
}

UpdateDialog::UpdateDialog(Gtk::Window* parent, ScreenContext& context, AppUpdate offer,
                           std::function<void()> onClosed)
    : context_(context),
      offer_(std::move(offer)),
      onClosed_(std::move(onClosed)) {
  // Reads offer_, because the parameter has already been moved from.
  std::string title = FormatText(_("KorvelProxy %s is available"), offer_.version.c_str());
  set_title(title);
  StyleDialog(*this, parent);
  get_content_area()->pack_start(*MakeLabel(title, "korvel-title"), false, false);
  notes_ = MakeLabel(offer_.releaseNotes.empty() ? _("A newer version is ready to install.") : offer_.releaseNotes,
                     "korvel-body");
  get_content_area()->pack_start(*notes_, false, false);
  get_content_area()->pack_start(progress_, false, false);
  later_ = add_button(_("Later"), Gtk::RESPONSE_CLOSE);
  AddClass(*later_, "korvel-text-button");
  install_ = add_button(_("Download and install"), Gtk::RESPONSE_ACCEPT);
  AddClass(*install_, "korvel-strong");
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) {
      Spawn(_install());
      return;
    }
    // Escape and the window's close button are refused while installing.
    if (context_.controller->state().installingUpdate) return;
    _close();
  });
  // Refusing the response alone would not keep the window: true stops the toolkit's default delete
  // handling, and the false argument connects this ahead of that default.
  signal_delete_event().connect([this](GdkEventAny*) { return context_.controller->state().installingUpdate; }, false);
  show_all();
  // Set after show_all() so that a later show_all() leaves the bar's visibility to refresh().
  progress_.set_no_show_all(true);
  refresh();
  present();
}

// A running _install() holds the flag too and reads false here instead of touching the freed
// dialog.
UpdateDialog::~UpdateDialog() { *alive_ = false; }

void UpdateDialog::refresh() {
  const auto& c = *context_.controller;
  progress_.set_visible(c.state().installingUpdate);
  if (c.state().installingUpdate) {
    if (c.state().installProgress) {
      progress_.set_fraction(*c.state().installProgress);
    } else {
      // Without a known fraction the bar moves one step per call, so its motion depends on how
      // often refresh() runs.
      progress_.pulse();
    }
  }
  later_->set_sensitive(!c.state().installingUpdate);
  install_->set_sensitive(!c.state().installingUpdate);
  set_deletable(!c.state().installingUpdate);
}

Task<void> UpdateDialog::_install() {
  auto alive = alive_;
  std::shared_ptr<AppController> c = context_.controller;
  co_await c->installAvailableUpdate();
  // The flag must be tested first, since closed_ is a member. The dialog closes whenever the
  // install is no longer running, whatever its outcome.
  if (*alive && !closed_ && !c->state().installingUpdate) _close();
}

void UpdateDialog::_close() {
  if (closed_) return;
  closed_ = true;
  hide();
  // The owner frees us; do it after this handler has returned.
  auto done = onClosed_;
  // Captures the copied callback and not the dialog, which may be gone by then. closed_ above
  // keeps this from being queued twice.
  Glib::signal_idle().connect_once([done] {
    if (done) done();
  });
}

}  // namespace korvel::app
