// Asks the desktop shell to show a notice once a connection has been made.
#pragma once

#include <string>

#include "embedder/messenger.h"
#include "src/support/task.h"
#include "src/support/translation.h"

namespace korvel::app {

// The notifier as the controller uses it; tests of the controller replace it.
class ConnectionNotifier {
 public:
  virtual ~ConnectionNotifier() = default;
  // Completes when the shell has answered; a failed call fails.
  virtual Task<void> connected(std::string locationLabel) = 0;
};

// Sends "showNotification" over the window channel to the shell.
class WindowsConnectionNotifier : public ConnectionNotifier {
 public:
  static constexpr char kChannel[] = "io.korvelproxy/window";
  static constexpr char kMethod[] = "showNotification";
  static constexpr const char* kBody = N_("Your browsing now goes through KorvelProxy.");

  explicit WindowsConnectionNotifier(embedder::Messenger* messenger);

  Task<void> connected(std::string locationLabel) override;

 private:
  embedder::MethodChannel channel;
};

}  // namespace korvel::app
