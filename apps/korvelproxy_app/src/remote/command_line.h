// The program's command line: the options a person or a script gives
// korvelproxy. Parsed the same way by the calling process (which must know
// what to forward, what to run itself and what needs no running app) and by
// the running app (which answers the forwarded command). Needs only GLib.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvel::remote {

enum class CommandKind {
  kNone,  // no command: start (or bring forward) the window
  kHelp,
  kStatus,
  kConnect,
  kDisconnect,
  kLocations,
  kQuit,
  kRun,
  kPrintEnv,
};

struct Command {
  CommandKind kind = CommandKind::kNone;
  bool json = false;
  bool background = false;  // --background: start hidden in the tray
  bool service = false;     // --gapplication-service: started by D-Bus activation
  std::string location;     // --connect's LOCATION; empty for the chosen one
  std::vector<std::string> run;  // --run's COMMAND and its arguments
};

struct ParsedCommand {
  std::optional<Command> command;
  std::string error;  // one translated sentence when command is empty
};

// Parses the arguments after the program name. Options are --name or
// --name=value; --run takes every argument after it as the command.
ParsedCommand ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text, translated, ending in a line feed.
std::string UsageText();

// Exit statuses of the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

}  // namespace korvel::remote
