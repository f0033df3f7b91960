// The app library's exported entry. The host (the shell's engine) calls it
// once per run with its arguments, messenger and view container.
#include <gtk/gtk.h>

#include <memory>

#include "embedder/app_host.h"
#include "embedder/messenger.h"

namespace korvel::app {
namespace {

constexpr char kWindowChannel[] = "io.korvelproxy/window";

// Holds what the entry builds for the life of the host.
class AppRoot {
 public:
  explicit AppRoot(embedder::AppHost* host)
      : window_channel_(host->GetMessenger(), kWindowChannel, embedder::Side::kApp) {
    window_channel_.SetMethodCallHandler(
        [](const embedder::MethodCall& call, std::shared_ptr<embedder::MethodResponder> responder) {
          if (call.method == "exitRequested" || call.method == "windowShown" || call.method == "checkForUpdates") {
            responder->Success();
          } else {
            responder->NotImplemented();
          }
        });
    if (GtkContainer* container = host->GetViewContainer()) {
      GtkWidget* placeholder = gtk_label_new("KorvelProxy");
      gtk_widget_show(placeholder);
      gtk_container_add(container, placeholder);
    }
  }

 private:
  embedder::MethodChannel window_channel_;
};

}  // namespace
}  // namespace korvel::app

extern "C" __attribute__((visibility("default"))) int korvel_app_main(korvel::embedder::AppHost* host) {
  try {
    host->Retain(std::make_shared<korvel::app::AppRoot>(host));
    return 0;
  } catch (const std::exception& e) {
    g_warning("the app could not start: %s", e.what());
    return 1;
  }
}
