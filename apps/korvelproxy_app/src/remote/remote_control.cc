/*
 * Answers the commands and desktop actions that arrive on a method channel by driving the
 * AppController. Each call runs as its own coroutine, which first waits until setController has
 * supplied the controller. Connect and disconnect then take turns on one process-wide mutex and
 * wait for running changes to end before they judge the state; status and the list of locations
 * take no turn. A command's outcome is a CommandReply with an exit status and the texts for the
 * caller's stdout and stderr, packed into a GVariant dictionary for the way back.
 */
#include "src/remote/remote_control.h"

#include <glib.h>

#include <chrono>

#include "src/remote/command_line.h"
#include "src/remote/remote_status.h"
#include "src/services/app_update_service.h"
#include "src/services/linux_system_proxy.h"
#include "src/support/ascii_text.h"
#include "src/support/async_mutex.h"
#include "src/support/translation.h"

namespace korvel::app {
namespace {

using remote::CommandKind;

// A connect waits for a running change (a restore, a location change) to
// end first; none takes this long unless something hangs.
constexpr std::chrono::seconds kSettleLimit{120};

// Only the two resting phases count. While the controller is reconnecting, for one, it is
// unsettled even if no other flag is set.
bool settled(const AppController& c) {
  const ConnectionPhase phase = c.connectionPhase();
  return c.state().initialized && !c.state().busy && !c.state().activating &&
         (phase == ConnectionPhase::kConnected || phase == ConnectionPhase::kDisconnected);
}

// A Disconnect need not wait for a reconnect: it ends it.
bool settledForDisconnect(const AppController& c) {
  // The second branch leaves out busy, so a recovery that keeps the controller busy does not hold
  // up the Disconnect meant to end it.
  return settled(c) || (c.state().initialized && !c.state().activating &&
                        c.connectionPhase() == ConnectionPhase::kReconnecting);
}

// Waits, bounded, until nothing changes the connection any more.
Task<bool> waitSettled(std::shared_ptr<AppController> c, bool (*ready)(const AppController&) = &settled) {
  // Fixed once before the loop: changes that wake the wait without settling anything do not extend
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (!ready(*c)) {
    // Each round has a new signal, since one already set would end the next wait at once. The
    // listener shares ownership of it, and no suspension lies between the check above and the
    // registration, where a change could be missed.
    auto changed = std::make_shared<Signal>();
    ChangeNotifier::Handle listener = c->addListener([changed] { changed->set(); });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool woke = false;
    // Past the deadline there is no wait and woke stays false. The state is then checked one last
    // time below, so a change that settled just at the limit still counts as success.
    if (left.count() > 0) woke = co_await changed->wait(left);
    c->removeListener(listener);
    if (!woke && !ready(*c)) co_return false;
  }
  co_return true;
}

// Changes asked from outside the window run one at a time, in the order they
// came: otherwise a second --connect would find the first one's location
// change done but its connect not yet begun, and take the idle moment for
// its own. (The app has one controller per process.)
AsyncMutex& changeTurns() {
  // Never freed, so a coroutine that still holds a turn while the process exits does not find the
  // mutex destroyed.
  static AsyncMutex* turns = new AsyncMutex();
  return *turns;
}

// The sentence goes to the error text only; the output stays empty, so a script reading stdout
// does not take a message for data.
CommandReply Failed(std::string sentence, int status = remote::kExitFailed) {
  return CommandReply{status, "", sentence + "\n"};
}

// Why Connect cannot be asked for in this state, as the window shows it;
// empty in the ready state.
std::string notReadySentence(const AppController& c) {
  const AppControllerState& s = c.state();
  switch (c.appState()) {
    case AppState::kStarting:
      return _("KorvelProxy is still starting. Try again in a moment.");
    case AppState::kTerms:
      return _("Accept the terms of use in the KorvelProxy window first.");
    case AppState::kRelayOffline:
      return s.errorMessage ? *s.errorMessage : _("KorvelProxy can’t reach the relay right now.");
    case AppState::kUpdateRequired:
      return _(AppController::kUpdateBlocking);
    case AppState::kBlockedNetwork:
      return s.networkEligibility && !s.networkEligibility->reason.empty()
                 ? TranslateText(s.networkEligibility->reason)
                 : _(AppController::kNetworkRequired);
    case AppState::kActivation:
      return s.errorMessage ? *s.errorMessage : _(AppController::kNotSetUp);
    case AppState::kReady:
      break;
  }
  return "";
}

// The window's sentence after a failed operation, or a plain one when the
// controller left none.
std::string failureSentence(const AppController& c, const char* fallback) {
  // An empty message counts as none, so the caller is not answered with a blank line.
  if (c.state().errorMessage && !c.state().errorMessage->empty()) return *c.state().errorMessage;
  std::string why = notReadySentence(c);
  return why.empty() ? std::string(fallback) : why;
}

std::string unknownLocation(const std::string& typed) {
  // Translators: %s is the location as typed.
  return FormatText(_("Unknown location “%s”. korvelproxy --locations lists them."), typed.c_str());
}

// The turn is held until the coroutine returns, across every wait in it. The state is judged only
// after waitSettled, because whatever was true before may have changed during the wait.
Task<CommandReply> connect(std::shared_ptr<AppController> c, std::string typed) {
  co_await c->initialize();
  AsyncMutex::Guard turn = co_await changeTurns().lock();
  const bool idle = co_await waitSettled(c);
  if (!idle) co_return Failed(_("KorvelProxy is busy with another change. Try again later."));
  if (std::string why = notReadySentence(*c); !why.empty()) co_return Failed(why);
  std::optional<std::string> key;
  if (!typed.empty()) {
    // Resolved before anything is changed, so a mistyped location leaves the connection as it was
    // and ends with status 2, not 1. Without a location the key stays empty and the current choice
    // is kept.
    key = resolveLocation(c->locations(), typed);
    if (!key) co_return Failed(unknownLocation(typed), remote::kExitUsage);
  }
  if (!c->connected() && c->state().sharingPause != SharingPause::kNone) {
    // The window's Connect is disabled during a pause; so is this.
    co_return Failed(c->state().sharingPause == SharingPause::kMetered ? _(AppController::kPausedOnMetered)
                                                                     : _(AppController::kPausedByBudget));
  }
  if (c->connected()) {
    // Asking for what is already there succeeds without touching the connection. For another
    // location selectLocation is enough; a toggle here would disconnect.
    if (!key || *key == c->state().selectedLocationKey) co_return CommandReply{};
    co_await c->selectLocation(*key);
  } else {
    // The location is chosen before the toggle, so the connect that follows finds it in place. The
    // phase is read again afterwards because it may have changed during this wait.
    if (key) co_await c->selectLocation(*key);
    if (c->connectionPhase() == ConnectionPhase::kReconnecting) {
      // A recovery began meanwhile and connects by itself; the toggle would
      // take this connect for a Disconnect and end it.
      co_await waitSettled(c);
    } else {
      co_await c->requestConnectionToggle();
    }
  }
  // The outcome is read from the controller's state, whichever path led here. A location change
  // that ends in a reconnect is therefore reported as a failure, even if the recovery succeeds
  // later.
  if (c->connected() && c->connectionPhase() == ConnectionPhase::kConnected) co_return CommandReply{};
  co_return Failed(failureSentence(*c, _("KorvelProxy could not connect.")));
}

Task<CommandReply> disconnect(std::shared_ptr<AppController> c) {
  co_await c->initialize();
  AsyncMutex::Guard turn = co_await changeTurns().lock();
  const bool idle = co_await waitSettled(c, &settledForDisconnect);
  if (!idle) co_return Failed(_("KorvelProxy is busy with another change. Try again later."));
  // A reconnect does not count as down: otherwise the early return below would report success
  // while the recovery goes on to connect again.
  auto down = [&] { return !c->connected() && c->connectionPhase() != ConnectionPhase::kReconnecting; };
  // Disconnecting twice is no error: the second call finds nothing to end and returns status 0.
  // This check also keeps the toggle from connecting.
  if (down()) co_return CommandReply{};
  co_await c->requestConnectionToggle();
  if (down()) co_return CommandReply{};
  co_return Failed(failureSentence(*c, _("KorvelProxy could not disconnect.")));
}

Task<CommandReply> locations(std::shared_ptr<AppController> c, bool json) {
  co_await c->initialize();
  // Only the loaded list matters, not whether the app is ready to connect: with the exits at hand
  // they are listed in any state.
  if (!c->state().exitsLoaded) {
    std::string why = notReadySentence(*c);
    co_return Failed(why.empty() ? _("KorvelProxy can’t reach the relay right now.") : why);
  }
  auto listed = c->locations();
  if (json) co_return CommandReply{0, locationsJson(listed).dump(2) + "\n", ""};
  co_return CommandReply{0, locationsText(listed), ""};
}

// Neither initializes nor waits, so it can answer in the middle of a change. For JSON the version
// is fetched first and the state read after it, so the reply shows the state at the time of
// answering.
Task<CommandReply> status(std::shared_ptr<AppController> c, bool json) {
  if (!json) co_return CommandReply{0, statusText(*c), ""};
  const std::string version = co_await installedAppVersion();
  co_return CommandReply{0, statusJson(*c, version).dump(2) + "\n", ""};
}

}  // namespace

// A reply with status 0 means allowed. TerminalSettings asks twice, before and after its wait.
CommandReply RemoteControl::TerminalAllowed(const AppController& c) {
  if (!c.connected() || c.connectionPhase() != ConnectionPhase::kConnected) {
    return Failed(_("KorvelProxy is not connected. Connect first with korvelproxy --connect."));
  }
  return CommandReply{};
}

// Fills settings only on success; on a refusal the vector is left as it was. The caller must keep
// it alive until the task ends.
Task<CommandReply> RemoteControl::TerminalSettings(std::shared_ptr<AppController> c,
                                                   std::vector<TerminalSetting>* settings) {
  if (CommandReply refused = TerminalAllowed(*c); refused.status != 0) co_return refused;
  std::vector<std::string> exceptions = co_await LinuxSystemProxy::exceptionsForPrograms();
  // The connection may have ended while the list was read.
  if (CommandReply refused = TerminalAllowed(*c); refused.status != 0) co_return refused;
  *settings = terminalEnvironment(noProxyEntries(exceptions));
  co_return CommandReply{};
}

Task<CommandReply> RemoteControl::RunCommand(std::shared_ptr<AppController> c, std::vector<std::string> arguments) {
  // Takes the raw arguments and parses them here, so a bad command line is answered with status 2
  // and the usage text after the error sentence.
  remote::ParsedCommand parsed = remote::ParseCommandLine(arguments);
  if (!parsed.command) {
    co_return CommandReply{remote::kExitUsage, "", parsed.error + "\n" + remote::UsageText()};
  }
  const remote::Command& command = *parsed.command;
  switch (command.kind) {
    case CommandKind::kStatus: {
      CommandReply reply = co_await status(c, command.json);
      co_return reply;
    }
    case CommandKind::kConnect: {
      CommandReply reply = co_await connect(c, command.location);
      co_return reply;
    }
    case CommandKind::kDisconnect: {
      CommandReply reply = co_await disconnect(c);
      co_return reply;
    }
    case CommandKind::kLocations: {
      CommandReply reply = co_await locations(c, command.json);
      co_return reply;
    }
    case CommandKind::kPrintEnv: {
      std::vector<TerminalSetting> settings;
      // The pointer leads into this coroutine's own frame, which stays alive while it waits for
      // the task.
      Task<CommandReply> asked = TerminalSettings(c, &settings);
      CommandReply reply = co_await std::move(asked);
      // On a refusal the output stays empty, so a shell that evaluates it sets nothing.
      if (reply.status == 0) reply.out = exportLines(settings);
      co_return reply;
    }
    case CommandKind::kHelp:
      co_return CommandReply{0, remote::UsageText(), ""};
    case CommandKind::kNone:
    case CommandKind::kQuit:
    case CommandKind::kRun:
      break;
  }
  // The shell runs these itself; reaching here is a shell of another version.
  co_return Failed(_("This command is not answered by the running KorvelProxy."));
}

Task<void> RemoteControl::RunAction(std::shared_ptr<AppController> c, std::string name, std::string location) {
  // The arguments are named first: a temporary inside a co_await's operand
  // is not safe with every compiler this builds with.
  std::string where;
  // "connect-to" without a location means a random one. Plain "connect" ignores the location it
  // was given and passes an empty one, which keeps the current choice.
  if (name == "connect-to") where = location.empty() ? std::string(kRandomLocationKey) : location;
  CommandReply reply;
  if (name == "connect" || name == "connect-to") {
    reply = co_await connect(c, where);
  } else if (name == "disconnect") {
    reply = co_await disconnect(c);
  } else if (name == "toggle-connection") {
    // The tray's entry and the window's button: the same call.
    co_await c->initialize();
    // Leaves reply at its initial success, so the log line below is not written for a toggle.
    co_await c->requestConnectionToggle();
  }
  // An action has nobody to answer; the window shows the controller's
  // sentence, the log keeps ours.
  if (reply.status != 0) g_message("action %s: %s", name.c_str(), TrimBlanks(reply.err).c_str());
}

RemoteControl::RemoteControl(embedder::Messenger* messenger)
    : channel_(messenger, kChannel, embedder::Side::kApp) {}

RemoteControl::~RemoteControl() { channel_.SetMethodCallHandler(nullptr); }

// Must be called on an object already owned by a shared_ptr, so not from the constructor:
// weak_from_this gives an empty pointer before that, and each call would be answered as closing.
void RemoteControl::start() {
  std::weak_ptr<RemoteControl> weak = weak_from_this();
  channel_.SetMethodCallHandler(
      [weak](const embedder::MethodCall& call, std::shared_ptr<embedder::MethodResponder> responder) {
        auto self = weak.lock();
        // Answered even now, so the caller is not left waiting for a reply.
        if (!self) {
          responder->Error("unavailable", "the app is closing");
          return;
        }
        // The strong pointer goes along and keeps this object alive until the answer is given,
        // however long the command waits.
        Spawn(_answer(self, call, std::move(responder)));
      });
}

void RemoteControl::setController(std::shared_ptr<AppController> controller) {
  // Stored before the signal is set, because a waiting _answer reads controller_ as soon as it
  // wakes.
  controller_ = std::move(controller);
  controllerReady_.set();
}

namespace {

// No arguments, a value that is not a dictionary, a missing key and a value that is not a string
// all give "". The "&s" format borrows the text from args, and the return copies it, so the result
// may outlive them.
std::string lookupText(GVariant* args, const char* key) {
  const char* value = nullptr;
  if (args && g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT) && g_variant_lookup(args, key, "&s", &value)) {
    return value;
  }
  return "";
}

// Returns a floating reference, which nothing here sinks.
GVariant* replyVariant(const CommandReply& reply, const std::vector<TerminalSetting>* settings = nullptr) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "status", g_variant_new_int32(reply.status));
  g_variant_builder_add(&builder, "{sv}", "stdout", g_variant_new_string(reply.out.c_str()));
  g_variant_builder_add(&builder, "{sv}", "stderr", g_variant_new_string(reply.err.c_str()));
  // The entry is there whenever a list is passed, even an empty one: a refused
  // "terminalEnvironment" call carries an empty array, while a "command" reply has no such entry.
  if (settings) {
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a(ss)"));
    for (const auto& s : *settings) g_variant_builder_add(&env, "(ss)", s.name.c_str(), s.value.c_str());
    g_variant_builder_add(&builder, "{sv}", "environment", g_variant_builder_end(&env));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// Takes its parameters by value, since the handler that spawned it returns at the first suspension
// and its references end there.
Task<void> RemoteControl::_answer(std::shared_ptr<RemoteControl> self, embedder::MethodCall call,
                                  std::shared_ptr<embedder::MethodResponder> responder) {
  // Calls that come while the services are still being built wait here and go on once the
  // controller is set.
  co_await self->controllerReady_.wait();
  std::shared_ptr<AppController> c = self->controller_;
  // Borrowed from call, which lives in this coroutine's frame, so it stays valid across the waits
  // below.
  GVariant* args = call.arguments.get();
  if (call.method == "command") {
    std::vector<std::string> arguments;
    GVariant* list = nullptr;
    // A missing or wrongly typed list leaves the arguments empty. They then parse as no command,
    // which RunCommand answers with a failure.
    if (args && g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT) &&
        (list = g_variant_lookup_value(args, "arguments", G_VARIANT_TYPE_STRING_ARRAY))) {
      gsize n = 0;
      // Only the array is freed here; the strings belong to list, so they are copied before its
      // reference is dropped.
      g_autofree const gchar** items = g_variant_get_strv(list, &n);
      for (gsize i = 0; i < n; ++i) arguments.emplace_back(items[i]);
      g_variant_unref(list);
    }
    Task<CommandReply> command = RunCommand(c, std::move(arguments));
    CommandReply reply = co_await std::move(command);
    responder->Success(replyVariant(reply));
  } else if (call.method == "action") {
    const std::string name = lookupText(args, "name");
    const std::string location = lookupText(args, "location");
    co_await RunAction(c, name, location);
    // Sent once the action has ended, whether or not it worked: its failure goes to the log, not
    // to the caller.
    responder->Success();
  } else if (call.method == "terminalEnvironment") {
    std::vector<TerminalSetting> settings;
    Task<CommandReply> asked = TerminalSettings(c, &settings);
    CommandReply reply = co_await std::move(asked);
    responder->Success(replyVariant(reply, &settings));
  } else {
    responder->NotImplemented();
  }
}

}  // namespace korvel::app
