// The app's only screen: a header and one body view chosen from the
// controller's app state, the message bar, the menu's dialogs, the user's
// update check and the app's side of the window channel. Views are built once
// and refreshed on every controller notification and every second, both only
// while the window is on screen; showing it again refreshes them at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "embedder/messenger.h"
#include "src/screens/dialogs.h"
#include "src/screens/preferences_dialog.h"
#include "src/screens/usage_dialog.h"
#include "src/screens/header.h"
#include "src/screens/screen_logic.h"
#include "src/screens/views/activation_view.h"
#include "src/screens/views/ready_view.h"
#include "src/screens/views/simple_views.h"
#include "src/screens/views/terms_view.h"

namespace korvel::app {

class HomeScreen : public Gtk::Overlay {
 public:
  // webHost: "https://host[:port]" of the legal documents.
  HomeScreen(std::shared_ptr<AppController> controller, embedder::Messenger* messenger, std::string assetsDir,
             std::string webHost);
  ~HomeScreen() override;

  // Answers the shell's exit request once both programs are down, also when
  // a stop fails.
  static Task<void> AnswerExit(std::shared_ptr<AppController> controller,
                               std::shared_ptr<embedder::MethodResponder> responder);
  // The user's update check (About dialog, update-required view, shell menu).
  void checkForUpdatesNow() { Spawn(_checkForUpdatesNow()); }

 private:
  void _handleControllerChange();
  // Tells the shell's tray the connection state when it changed.
  void _reportConnectionState();
  void _handleWindowCall(const embedder::MethodCall& call, std::shared_ptr<embedder::MethodResponder> responder);
  bool _tick();
  void _refresh();
  // Whether the window is on screen: mapped and not minimised.
  bool _onScreen() const;
  // Ticks while on screen, and refreshes at once when it comes back.
  void _followOnScreen();
  void _restoreFocus(View& view);
  void _handleMenuSelection(MenuAction action);
  Task<void> _checkForUpdatesNow();
  Task<void> _openLegalDocument(std::string url, std::string title);
  Task<void> _showAbout();
  void _showPreferences();
  void _showUsage();
  void _showUpdateDialog(const AppUpdate& offer);
  void _showMessage(const std::string& text);
  void _dismissMessage();
  Gtk::Window* _window();
  void _moveShortcuts(Gtk::Window* from, Gtk::Window* to);

  ScreenContext context_;
  std::string webHost_;
  embedder::MethodChannel windowChannel_;
  embedder::MethodChannel urlLauncher_;
  ChangeNotifier::Handle listener_;

  Gtk::Box column_;
  Header header_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box body_;
  Gtk::Stack stack_;
  CheckingView checking_;
  TermsView terms_;
  RelayOfflineView relayOffline_;
  UpdateRequiredView updateRequired_;
  BlockedNetworkView blocked_;
  ReadyView ready_;
  ActivationView activation_;
  AppState shownState_ = AppState::kStarting;
  // The last control of the pages that had the keyboard focus (pages and
  // their controls live as long as the screen), and whether the shown page
  // still has to take the focus.
  Gtk::Widget* lastFocus_ = nullptr;
  bool focusToPage_ = false;

  Gtk::Revealer messageBar_;
  Gtk::Label messageText_;
  sigc::connection messageTimer_;
  sigc::connection ticker_;
  sigc::connection windowState_;
  bool minimised_ = false;

  std::optional<TrayConnection> reportedConnection_;
  std::string offeredUpdateVersion_;
  bool updateDialogOpen_ = false;
  bool updateCheckRunning_ = false;
  std::unique_ptr<UpdateDialog> updateDialog_;
  std::unique_ptr<AboutDialog> about_;
  std::unique_ptr<PreferencesDialog> preferences_;
  std::unique_ptr<UsageDialog> usage_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel::app
