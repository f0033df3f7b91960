// The app library's exported entry. The host (the shell's engine) calls it
// once per run with its arguments, messenger and view container. It installs
// the desktop entries, builds every service and the controller once, and
// answers the window channel.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "build_settings.h"
#include "embedder/app_host.h"
#include "embedder/messenger.h"
#include "src/app.h"
#include "src/screens/home_screen.h"
#include "src/controllers/app_controller.h"
#include "src/remote/remote_control.h"
#include "src/services/app_preferences.h"
#include "src/services/app_update_service.h"
#include "src/services/connection_notifier.h"
#include "src/services/credential_store.h"
#include "src/services/exit_api.h"
#include "src/services/linux_desktop.h"
#include "src/services/machine_id.h"
#include "src/services/tunnel_runtime.h"
#include "src/support/asset_bundle.h"

namespace korvel::app {
namespace {

constexpr char kWindowChannel[] = "io.korvelproxy/window";

// Objects that running work may still reach after the host released us: the
// shell can drop the app while a program's stop is still pending, so they
// stay until the process ends.
void KeepUntilExit(std::shared_ptr<void> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(object));
}

// The services and the controller; answers the window channel itself only
// while there is no home screen (before it exists, or without a window).
class AppRoot : public std::enable_shared_from_this<AppRoot> {
 public:
  explicit AppRoot(embedder::AppHost* host)
      : messenger_(host->GetMessenger()),
        window_channel_(messenger_, kWindowChannel, embedder::Side::kApp),
        container_(host->GetViewContainer()),
        remote_(std::make_shared<RemoteControl>(messenger_)) {
    if (container_) g_object_add_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
  }

  ~AppRoot() {
    window_channel_.SetMethodCallHandler(nullptr);
    if (container_) g_object_remove_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
    if (controller_) {
      controller_->dispose();
      KeepUntilExit(controller_);
    }
  }

  void Start() {
    std::weak_ptr<AppRoot> weak = weak_from_this();
    window_channel_.SetMethodCallHandler(
        [weak](const embedder::MethodCall& call, std::shared_ptr<embedder::MethodResponder> responder) {
          auto self = weak.lock();
          if (!self || !self->controller_) {
            // Nothing runs yet (or any more): nothing to stop or refresh.
            responder->Success();
            return;
          }
          self->_handleWindowCall(call.method, std::move(responder));
        });
    // The command line and the desktop actions wait for the controller.
    remote_->start();
    Spawn(_build(shared_from_this()));
  }

 private:
  // Installs the desktop entries, then builds the services and the
  // controller, in the order the controller takes them.
  static Task<void> _build(std::shared_ptr<AppRoot> self) {
    std::weak_ptr<void> messenger = self->messenger_->lifetime();
    auto preferences = std::make_shared<FileAppPreferenceStore>(localDataRoot());
    const AppPreferences stored = co_await preferences->read();
    co_await installLinuxDesktopEntries(stored.desktop.startAtLogin);
    if (self->container_) AppColorScheme().setPreference(stylePreferenceFromText(stored.desktop.style));
    // The host may have gone meanwhile, and its messenger with it.
    if (messenger.expired()) co_return;
    auto assets = std::make_shared<DirectoryAssetBundle>(DirectoryAssetBundle::DefaultRoot());
    // The one description of the relay every service below talks to.
    const RelayEndpoints relay;
    const std::string baseUrl = relay.apiBaseUrl();
    auto api = std::make_shared<KorvelExitApi>(baseUrl, assets, &installedAppVersion, &installedMachineId,
                                               build::kGeoHost);
    auto credentials =
        std::make_shared<SecureCredentialStore>(std::make_shared<ChannelSecretStorage>(self->messenger_));
    ProcessTunnelRuntime::Options runtimeOptions;
    runtimeOptions.relay = relay;
    auto runtime = std::make_shared<ProcessTunnelRuntime>(std::move(runtimeOptions));
    auto updates = std::make_shared<RelayAppUpdateService>(baseUrl, assets, &installedAppVersion);
    auto notifier = std::make_shared<WindowsConnectionNotifier>(self->messenger_);
    AppController::Options controllerOptions;
    controllerOptions.budgetStore = std::make_shared<FileSharingBudgetStore>(localDataRoot());
    controllerOptions.sharingHistory =
        std::make_shared<SharingHistory>(SharingHistory::Options{SharingHistory::FileIn(localDataRoot())});
    self->controller_ = std::make_shared<AppController>(api, credentials, notifier, preferences, runtime, updates,
                                                        std::move(controllerOptions));
    self->_followStartAtLogin(stored.desktop.startAtLogin);
    self->remote_->setController(self->controller_);

    if (self->container_) {
      // The home screen answers the window channel from now on and starts
      // the controller.
      self->window_channel_.SetMethodCallHandler(nullptr);
      KorvelProxyApp::Run(self->controller_, self->messenger_, self->container_, DirectoryAssetBundle::DefaultRoot(),
                          build::kWebHost);
    } else {
      Spawn(self->controller_->initialize());
    }
  }

  void _handleWindowCall(const std::string& method, std::shared_ptr<embedder::MethodResponder> responder) {
    if (method == "windowShown") {
      Spawn(controller_->refreshOnShow());
      responder->Success();
    } else if (method == "checkForUpdates") {
      Spawn(_checkForUpdates(controller_));
      responder->Success();
    } else if (method == "exitRequested") {
      // Answered only once both programs are down; prepareExit never fails.
      Spawn(HomeScreen::AnswerExit(controller_, std::move(responder)));
    } else {
      responder->Success();
    }
  }

  static Task<void> _checkForUpdates(std::shared_ptr<AppController> controller) {
    try {
      std::optional<AppUpdate> offer = co_await controller->checkForUpdateNow();
      g_message("update check: %s", offer ? offer->version.c_str() : "up to date");
    } catch (const std::exception& e) {
      g_message("update check failed: %s", e.what());
    }
  }

  // A choice made in Preferences reaches the autostart entry at once.
  void _followStartAtLogin(std::optional<bool> applied) {
    startAtLoginApplied_ = applied;
    std::weak_ptr<AppRoot> weak = weak_from_this();
    startAtLoginListener_ = controller_->addListener([weak] {
      auto self = weak.lock();
      if (!self || !self->controller_ || self->applyingStartAtLogin_) return;
      const std::optional<bool> chosen = self->controller_->state().preferences.desktop.startAtLogin;
      if (chosen && chosen != self->startAtLoginApplied_) Spawn(_applyStartAtLogin(self));
    });
  }

  // One change at a time, until the entry matches the latest choice: quick
  // toggles never leave a write landing after a later removal.
  static Task<void> _applyStartAtLogin(std::shared_ptr<AppRoot> self) {
    self->applyingStartAtLogin_ = true;
    for (;;) {
      const std::optional<bool> chosen = self->controller_->state().preferences.desktop.startAtLogin;
      if (!chosen || chosen == self->startAtLoginApplied_) break;
      self->startAtLoginApplied_ = chosen;
      std::string failure;
      try {
        co_await setStartAtLogin(*chosen);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        // The switch shows the choice; the person must learn it did not
        // take (the next start tries again).
        g_warning("start at login: %s", failure.c_str());
        const char* sentence = _("KorvelProxy could not be set to start when you log in: %s");
        if (!*chosen) sentence = _("KorvelProxy could not be kept from starting when you log in: %s");
        self->controller_->reportError(FormatText(sentence, failure.c_str()));
      }
    }
    self->applyingStartAtLogin_ = false;
  }

  embedder::Messenger* messenger_;
  embedder::MethodChannel window_channel_;
  GtkContainer* container_;
  std::shared_ptr<AppController> controller_;
  std::shared_ptr<RemoteControl> remote_;
  std::optional<bool> startAtLoginApplied_;
  bool applyingStartAtLogin_ = false;
  ChangeNotifier::Handle startAtLoginListener_;
};

}  // namespace
}  // namespace korvel::app

extern "C" __attribute__((visibility("default"))) int korvel_app_main(korvel::embedder::AppHost* host) {
  try {
    auto root = std::make_shared<korvel::app::AppRoot>(host);
    root->Start();
    host->Retain(root);
    return 0;
  } catch (const std::exception& e) {
    g_warning("the app could not start: %s", e.what());
    return 1;
  }
}
