// The app's side of the channel "io.korvelproxy/remote": the command line
// forwarded by the shell (answered with its output and exit status once the
// operation has finished), the desktop actions, and the settings --run
// gives a terminal program. Every operation is the controller's own; this
// only waits for it, reads the state() snapshot and words the answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "embedder/messenger.h"
#include "src/controllers/app_controller.h"
#include "src/remote/remote_status.h"
#include "src/support/async_signal.h"
#include "src/support/task.h"

namespace korvel::app {

struct CommandReply {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class RemoteControl : public std::enable_shared_from_this<RemoteControl> {
 public:
  static constexpr char kChannel[] = "io.korvelproxy/remote";

  explicit RemoteControl(embedder::Messenger* messenger);
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Answers the channel from now on; calls wait until the controller is set.
  void start();
  void setController(std::shared_ptr<AppController> controller);

  // A command line (the arguments after the program name) run against the
  // controller; returns when its operation has finished.
  static Task<CommandReply> RunCommand(std::shared_ptr<AppController> controller, std::vector<std::string> arguments);
  // A desktop action: "connect", "connect-to" (with a location),
  // "disconnect", "toggle-connection".
  static Task<void> RunAction(std::shared_ptr<AppController> controller, std::string name, std::string location);
  // The environment of --run while connected: status 0 and the settings, or
  // status 1 and the sentence in err.
  static CommandReply TerminalSettings(const AppController& controller, std::vector<TerminalSetting>* settings);

 private:
  static Task<void> _answer(std::shared_ptr<RemoteControl> self, embedder::MethodCall call,
                            std::shared_ptr<embedder::MethodResponder> responder);

  embedder::MethodChannel channel_;
  std::shared_ptr<AppController> controller_;
  Signal controllerReady_;
};

}  // namespace korvel::app
