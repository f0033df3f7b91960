/*
 * Ties the controller to the window: a controller change or the one-second ticker leads to
 * _refresh(), which picks the page for the app state, refreshes it and looks after the keyboard
 * focus. Calls from the shell and menu choices go the other way, mostly as spawned tasks on the
 * controller. Dialogs are owned here and dropped when they report that they closed. Tasks and idle
 * callbacks can outlast the screen, so they check the shared alive_ flag before touching a member.
 */
#include "src/screens/home_screen.h"

#include "src/services/app_update_service.h"
#include "src/support/channel_call.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

constexpr char kWindowChannel[] = "io.korvelproxy/window";
constexpr char kUrlLauncherChannel[] = "io.korvelproxy/url_launcher";
constexpr int kMessageSeconds = 4;

// These are the child names of the stack's pages. The return after the switch covers a value
// outside the enum.
const char* PageName(AppState state) {
  switch (state) {
    case AppState::kStarting:
      return "checking";
    case AppState::kTerms:
      return "terms";
    case AppState::kRelayOffline:
      return "relay-offline";
    case AppState::kUpdateRequired:
      return "update-required";
    case AppState::kBlockedNetwork:
      return "blocked-network";
    case AppState::kReady:
      return "ready";
    case AppState::kActivation:
      return "activation";
  }
  return "checking";
}


// The screen sets its flag to false when it goes; running tasks may still
// hold the flag itself, so its value counts, not whether it still exists.
bool Gone(const std::weak_ptr<bool>& alive) {
  auto flag = alive.lock();
  return !flag || !*flag;
}

}  // namespace

// context_ is declared before the header and the views, so it exists when they are given it. Its
// callbacks are filled in only in the body, so nothing may call them during construction.
HomeScreen::HomeScreen(std::shared_ptr<AppController> controller, embedder::Messenger* messenger,
                       std::string assetsDir, std::string webHost)
    : context_{std::move(controller), std::move(assetsDir), {}, {}, {}},
      webHost_(std::move(webHost)),
      windowChannel_(messenger, kWindowChannel, embedder::Side::kApp),
      urlLauncher_(messenger, kUrlLauncherChannel, embedder::Side::kApp),
      column_(Gtk::ORIENTATION_VERTICAL, 0),
      header_(context_, [this](MenuAction action) { _handleMenuSelection(action); }),
      body_(Gtk::ORIENTATION_VERTICAL, 0),
      checking_(context_),
      terms_(context_),
      relayOffline_(context_),
      updateRequired_(context_),
      blocked_(context_),
      ready_(context_),
      activation_(context_) {
  context_.checkForUpdates = [this] { checkForUpdatesNow(); };
  context_.toggleConnection = [this] { Spawn(context_.controller->requestConnectionToggle()); };
  context_.showMessage = [this](const std::string& text) { _showMessage(text); };

  AddClass(*this, "korvel-screen");
  AddClass(column_, "korvel-screen-fill");
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  stack_.set_transition_duration(200);
  // The stack takes the height of the page shown, not of the tallest one, so a short page gets no
  // needless scrolling.
  stack_.set_homogeneous(false);
  stack_.add(checking_, PageName(AppState::kStarting));
  stack_.add(terms_, PageName(AppState::kTerms));
  stack_.add(relayOffline_, PageName(AppState::kRelayOffline));
  stack_.add(updateRequired_, PageName(AppState::kUpdateRequired));
  stack_.add(blocked_, PageName(AppState::kBlockedNetwork));
  stack_.add(ready_, PageName(AppState::kReady));
  stack_.add(activation_, PageName(AppState::kActivation));

  // The body is at most 384 pixels wide, centred at the top.
  body_.set_size_request(384, -1);
  body_.set_halign(Gtk::ALIGN_CENTER);
  body_.set_valign(Gtk::ALIGN_START);
  AddClass(body_, "korvel-body-column");
  body_.pack_start(stack_, false, false);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(body_);
  scroller_.set_vexpand(true);
  column_.pack_start(header_, false, false);
  column_.pack_start(scroller_, true, true);
  add(column_);

  messageText_.set_line_wrap(true);
  messageText_.set_xalign(0);
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  AddClass(*bar, "korvel-snackbar");
  bar->pack_start(messageText_, true, true);
  messageBar_.add(*bar);
  messageBar_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  messageBar_.set_halign(Gtk::ALIGN_CENTER);
  messageBar_.set_valign(Gtk::ALIGN_END);
  messageBar_.set_margin_bottom(16);
  messageBar_.set_size_request(360, -1);
  add_overlay(messageBar_);
  show_all();
  // GTK switches a stack only to a child that is itself visible, so this comes after show_all().
  // It matches shownState_, which starts as kStarting.
  stack_.set_visible_child(checking_);

  std::weak_ptr<bool> alive = alive_;
  windowChannel_.SetMethodCallHandler(
      [this, alive](const embedder::MethodCall& call, std::shared_ptr<embedder::MethodResponder> responder) {
        if (Gone(alive)) {
          // Still answered, so the caller is not left waiting for a reply.
          responder->Success();
          return;
        }
        _handleWindowCall(call, std::move(responder));
      });
  // The shortcuts belong to whichever window holds the screen. Once the
  // screen's destructor ran, its members may be gone: nothing to follow.
  signal_hierarchy_changed().connect([this, alive](Gtk::Widget* previous) {
    if (Gone(alive)) return;
    _moveShortcuts(dynamic_cast<Gtk::Window*>(previous), _window());
    // The old window's events and minimised state must not carry over to the new window.
    windowState_.disconnect();
    minimised_ = false;
    if (Gtk::Window* window = _window()) {
      windowState_ = window->signal_window_state_event().connect([this](GdkEventWindowState* event) {
        minimised_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        _followOnScreen();
        return false;
      });
    }
  });
  // A window hidden in the tray, or started in the background and never
  // shown, is unmapped: nothing here wakes the process then.
  signal_map().connect([this, alive] {
    if (!Gone(alive)) _followOnScreen();
  });
  signal_unmap().connect([this, alive] {
    if (!Gone(alive)) _followOnScreen();
  });
  // The listener is in place before initialize() starts, so changes made during start-up reach the
  // screen.
  listener_ = context_.controller->addListener([this] { _handleControllerChange(); });
  Spawn(context_.controller->initialize());
  _refresh();
}

// Static, with both pointers held by the task itself, so the reply still goes out if the screen is
// destroyed while the programs stop.
Task<void> HomeScreen::AnswerExit(std::shared_ptr<AppController> controller,
                                  std::shared_ptr<embedder::MethodResponder> responder) {
  try {
    co_await controller->prepareExit();
  } catch (...) {
  }
  responder->Success();
}

// The flag falls first, so callbacks and tasks that run later leave the members alone. Then the
// shortcuts, timers and handlers that point at this object are taken away.
HomeScreen::~HomeScreen() {
  *alive_ = false;
  _moveShortcuts(_window(), nullptr);
  ticker_.disconnect();
  windowState_.disconnect();
  messageTimer_.disconnect();
  windowChannel_.SetMethodCallHandler(nullptr);
  // Removed before dispose(), so no notification can reach a screen that is half torn down.
  context_.controller->removeListener(listener_);
  context_.controller->dispose();
}

// Null while the screen is in no window: get_toplevel() then returns a widget that is not a
// Gtk::Window.
Gtk::Window* HomeScreen::_window() { return dynamic_cast<Gtk::Window*>(get_toplevel()); }

void HomeScreen::_moveShortcuts(Gtk::Window* from, Gtk::Window* to) {
  if (from == to) return;
  GtkAccelGroup* group = context_.shortcuts->gobj();
  // GTK complains when a group is added to a window twice or removed from one that lacks it, so
  // both sides are checked first. A null window counts as not holding it.
  auto holds = [group](Gtk::Window* window) {
    return window && g_slist_find(gtk_accel_groups_from_object(G_OBJECT(window->gobj())), group);
  };
  if (holds(from)) from->remove_accel_group(context_.shortcuts);
  if (to && !holds(to)) to->add_accel_group(context_.shortcuts);
}

void HomeScreen::_handleWindowCall(const embedder::MethodCall& call,
                                   std::shared_ptr<embedder::MethodResponder> responder) {
  // Each branch answers once, unknown methods included. Update checks and toggles are answered at
  // once, without their outcome; only exitRequested hands the responder on and is answered when
  // the stop has ended.
  if (call.method == "checkForUpdates") {
    checkForUpdatesNow();
    responder->Success();
  } else if (call.method == "windowShown") {
    Spawn(context_.controller->refreshOnShow());
    responder->Success();
  } else if (call.method == "exitRequested") {
    Spawn(AnswerExit(context_.controller, std::move(responder)));
  } else if (call.method == "toggleConnection") {
    // The tray's entry: the Connect button's path, sharing first.
    Spawn(context_.controller->requestConnectionToggle());
    responder->Success();
  } else {
    responder->Success();
  }
}

bool HomeScreen::_tick() {
  _refresh();
  // True keeps the timer running; it ends when _followOnScreen() disconnects it.
  return true;
}

bool HomeScreen::_onScreen() const { return get_mapped() && !minimised_; }

void HomeScreen::_followOnScreen() {
  if (!_onScreen()) {
    ticker_.disconnect();
    return;
  }
  // Map and window state events can both report the same return to the screen; a second timer
  // would double the refreshes.
  if (ticker_.connected()) return;
  // The running time and figures went stale while off screen.
  _refresh();
  ticker_ = Glib::signal_timeout().connect_seconds([this] { return _tick(); }, 1);
}

void HomeScreen::_refresh() {
  const auto& c = *context_.controller;
  Gtk::Window* window = _window();
  // Read before anything is refreshed or switched, since hiding or disabling a control takes its
  // focus away. Focus in the header leaves lastFocus_ as it was.
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (focus && focus->is_ancestor(stack_)) lastFocus_ = focus;
  header_.refresh();
  AppState state = c.appState();
  // The state's numeric value is the index, so this order must match that of AppState. A new state
  // needs an entry here, in PageName() and in the stack.
  View* views[] = {&checking_, &terms_, &relayOffline_, &updateRequired_, &blocked_, &ready_, &activation_};
  View* view = views[static_cast<int>(state)];
  // Only the chosen view is refreshed, and before the switch, so the page does not slide in with
  // old content.
  view->refresh();
  if (state != shownState_) {
    // The typed code is cleared on leaving the activation page, so it is not there on the next
    // visit.
    if (shownState_ == AppState::kActivation) activation_.clearCode();
    // Keyboard users go on from the new page when the focus was on the page
    // that goes away, or nowhere.
    focusToPage_ = !focus || focus->is_ancestor(*views[static_cast<int>(shownState_)]);
    shownState_ = state;
    stack_.set_visible_child(*view);
  }
  // Asked again, as the refresh or the page switch may just have dropped the focus. Focus that is
  // still somewhere is never moved.
  if (window && !window->get_focus()) _restoreFocus(*view);
  if (updateDialog_) updateDialog_->refresh();
}

// The focus goes nowhere when its control hides or is disabled (a page
// change; Connect while it works): it comes back to that control once it can
// take it again, else after a page change to the page's first control that
// can (a page may show before its controls are enabled).
void HomeScreen::_restoreFocus(View& view) {
  // After a page change the remembered control belongs to another page and fails the first test,
  // which leaves the choice to focusToPage_.
  if (lastFocus_ && lastFocus_->is_ancestor(view) && lastFocus_->get_is_drawable() && lastFocus_->is_sensitive()) {
    lastFocus_->grab_focus();
    focusToPage_ = false;
  } else if (focusToPage_ && view.child_focus(Gtk::DIR_TAB_FORWARD)) {
    focusToPage_ = false;
  }
}

void HomeScreen::_reportConnectionState() {
  TrayConnection now = trayConnection(*context_.controller);
  // reportedConnection_ starts empty, which equals no value, so the first call always reports.
  if (reportedConnection_ == now) return;
  reportedConnection_ = now;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "state", g_variant_new_string(now.state.c_str()));
  g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(now.label.c_str()));
  g_variant_builder_add(&builder, "{sv}", "pause", g_variant_new_string(now.pause.c_str()));
  // A shell without a tray, or one that predates this method, ignores it.
  windowChannel_.InvokeMethod("connectionState", g_variant_builder_end(&builder));
}

void HomeScreen::_handleControllerChange() {
  // Off screen the views wait for the refresh that showing them brings; the
  // tray and the update offer still follow every change.
  if (_onScreen()) {
    // _refresh() includes the update dialog, hence the else: off screen the dialog is refreshed
    // alone.
    _refresh();
  } else if (updateDialog_) {
    updateDialog_->refresh();
  }
  if (usage_) usage_->refresh();
  _reportConnectionState();
  const auto& c = *context_.controller;
  // Each version is offered once in a row: after "Later" on 1.2, further notifications with 1.2
  // stay quiet, while 1.3 opens the dialog again. Required updates get no dialog.
  if (c.state().availableUpdate && !c.state().availableUpdate->required && !updateDialogOpen_ &&
      c.state().availableUpdate->version != offeredUpdateVersion_) {
    // Set now rather than in the idle callback, or another notification before it runs would queue
    // a second dialog. The offer is copied because the controller's state may have changed by
    // then.
    updateDialogOpen_ = true;
    offeredUpdateVersion_ = c.state().availableUpdate->version;
    AppUpdate offer = *c.state().availableUpdate;
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive, offer] {
      if (Gone(alive)) return;
      _showUpdateDialog(offer);
    });
  }
}

// Callers set updateDialogOpen_ beforehand; only the close callback clears it.
void HomeScreen::_showUpdateDialog(const AppUpdate& offer) {
  std::weak_ptr<bool> alive = alive_;
  updateDialog_ = std::make_unique<UpdateDialog>(_window(), context_, offer, [this, alive] {
    if (Gone(alive)) return;
    updateDialog_.reset();
    updateDialogOpen_ = false;
  });
}

Task<void> HomeScreen::_checkForUpdatesNow() {
  // Holding the flag and the controller here keeps both valid across the wait, even if the screen
  // goes.
  auto alive = alive_;
  std::shared_ptr<AppController> c = context_.controller;
  // A second request during a check or an installation is dropped without a message.
  if (updateCheckRunning_ || c->state().installingUpdate) co_return;
  if (c->state().consumerToken.empty()) {
    _showMessage(_("Finish setting up KorvelProxy before checking for updates."));
    co_return;
  }
  updateCheckRunning_ = true;
  _showMessage(_("Checking for updates..."));
  std::optional<AppUpdate> offer;
  bool failed = false;
  try {
    offer = co_await c->checkForUpdateNow();
  } catch (...) {
    failed = true;
  }
  // The members may be gone after the wait, so this test comes before the first use of one, also
  // when the check failed.
  if (!*alive) co_return;
  _dismissMessage();
  if (failed) {
    _showMessage(_("Could not check for updates. Please try again later."));
  } else if (!offer) {
    _showMessage(_("KorvelProxy is up to date."));
  } else if (!offer->required && !updateDialogOpen_) {
    updateDialogOpen_ = true;
    offeredUpdateVersion_ = offer->version;
    _showUpdateDialog(*offer);
  }
  updateCheckRunning_ = false;
}

void HomeScreen::_handleMenuSelection(MenuAction action) {
  switch (action) {
    case MenuAction::kStartSharing:
      // The controller is passed as a parameter because a coroutine keeps its parameters; a
      // capture would live in the temporary lambda and be gone after the first suspension.
      Spawn([](std::shared_ptr<AppController> c) -> Task<void> {
        co_await c->ensureCommunitySharing();
      }(context_.controller));
      break;
    case MenuAction::kStopSharing:
      Spawn(context_.controller->stopSharing());
      break;
    case MenuAction::kTerms:
    case MenuAction::kPrivacy:
    case MenuAction::kDisclaimer: {
      LegalDocument document = legalDocument(action);
      Spawn(_openLegalDocument(webHost_ + document.path, document.title));
      break;
    }
    case MenuAction::kPreferences:
      _showPreferences();
      break;
    case MenuAction::kUsage:
      _showUsage();
      break;
    case MenuAction::kAbout:
      Spawn(_showAbout());
      break;
  }
}

void HomeScreen::_showPreferences() {
  // One dialog at a time: choosing the entry again raises the open one.
  if (preferences_) {
    preferences_->present();
    return;
  }
  std::weak_ptr<bool> weak = alive_;
  preferences_ = std::make_unique<PreferencesDialog>(_window(), context_, [this, weak] {
    if (Gone(weak)) return;
    // Dropped from an idle callback: a reset right here could free the dialog, and this lambda
    // with it, while its code is still running.
    Glib::signal_idle().connect_once([this, weak] {
      if (!Gone(weak)) preferences_.reset();
    });
  });
}

void HomeScreen::_showUsage() {
  if (usage_) {
    usage_->present();
    return;
  }
  std::weak_ptr<bool> weak = alive_;
  std::shared_ptr<AppController> controller = context_.controller;
  usage_ = std::make_unique<UsageDialog>(
      _window(), [controller] { return usageChartInput(*controller, LocalToday()); },
      [this, weak] {
        if (Gone(weak)) return;
        Glib::signal_idle().connect_once([this, weak] {
          if (!Gone(weak)) usage_.reset();
        });
      });
}

// url and title are taken by value, so the task owns them while it waits; the caller's url is a
// temporary.
Task<void> HomeScreen::_openLegalDocument(std::string url, std::string title) {
  auto alive = alive_;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "url", g_variant_new_string(url.c_str()));
  MethodResponse response = co_await InvokeOnChannel(&urlLauncher_, "launch", g_variant_builder_end(&builder));
  if (!*alive) co_return;
  // Any reply but success, an error or a missing method alike, tells the user.
  if (response.kind() != MethodResponse::Kind::kSuccess) _showMessage(FormatText(_("Could not open %s."), title.c_str()));
}

Task<void> HomeScreen::_showAbout() {
  auto alive = alive_;
  std::string version = co_await installedAppVersion();
  if (!*alive) co_return;
  std::weak_ptr<bool> weak = alive_;
  about_ = std::make_unique<AboutDialog>(_window(), version, [this, weak](bool checkNow) {
    if (Gone(weak)) return;
    Glib::signal_idle().connect_once([this, weak, checkNow] {
      if (Gone(weak)) return;
      // The dialog goes first, so the check's message or update dialog does not appear beneath it.
      about_.reset();
      if (checkNow) checkForUpdatesNow();
    });
  });
}

void HomeScreen::_showMessage(const std::string& text) {
  // This also stops the previous message's timer. With a text at 0 s and another at 3 s, the old
  // timer would hide the second at 4 s; now it stays until about 7 s.
  _dismissMessage();
  messageText_.set_text(text);
  messageBar_.set_reveal_child(true);
  messageTimer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        messageBar_.set_reveal_child(false);
        return false;
      },
      kMessageSeconds);
}

void HomeScreen::_dismissMessage() {
  // Disconnecting a timer that has fired or was never set does nothing, so this may be called at
  // any time. The text is left in place while the bar slides out.
  messageTimer_.disconnect();
  messageBar_.set_reveal_child(false);
}

}  // namespace korvel::app
