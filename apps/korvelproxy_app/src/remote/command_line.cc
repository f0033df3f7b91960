/*
 * Turns the argument list into one Command, or into one translated sentence saying why it cannot.
 * A single pass goes left to right: plain flags are noted at once, and a command word is looked up
 * in a table and may take what follows it. Rules that tie two options together are checked after
 * the pass, so the order in which they were typed does not matter. Nothing is printed or run here.
 */
#include "src/remote/command_line.h"

#include <glib/gi18n-lib.h>

#include <string_view>

namespace korvel::remote {
namespace {

struct CommandOption {
  const char* name;
  CommandKind kind;
};

// kNone has no row, so the parser can read it as "no command seen yet".
constexpr CommandOption kCommands[] = {
    {"--help", CommandKind::kHelp},           {"-h", CommandKind::kHelp},
    {"--status", CommandKind::kStatus},
    {"--connect", CommandKind::kConnect},     {"--disconnect", CommandKind::kDisconnect},
    {"--locations", CommandKind::kLocations}, {"--quit", CommandKind::kQuit},
    {"--run", CommandKind::kRun},             {"--print-env", CommandKind::kPrintEnv},
};

// The format must hold exactly one %s. The result is copied into the string before g_autofree
// releases the buffer.
std::string Sentence(const char* format, const std::string& value) {
  g_autofree gchar* text = g_strdup_printf(format, value.c_str());
  return text;
}

ParsedCommand Failure(std::string sentence) { return ParsedCommand{std::nullopt, std::move(sentence)}; }

}  // namespace

ParsedCommand ParseCommandLine(const std::vector<std::string>& arguments) {
  Command command;
  bool jsonGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::string_view name = argument;
    std::optional<std::string> value;
    // Splits at the first "=" and only after "--": "--connect=NL/Amsterdam" gives the name
    // "--connect" and the value "NL/Amsterdam", while "-h=x" stays whole and is unknown.
    // "--connect=" gives an empty value, which differs from no value.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "--background" || name == "--gapplication-service" || name == "--json") {
      if (value) return Failure(Sentence(_("The option %s takes no value."), std::string(name)));
      if (name == "--background") command.background = true;
      if (name == "--gapplication-service") command.service = true;
      if (name == "--json") jsonGiven = true;
      continue;
    }
    const CommandOption* option = nullptr;
    for (const auto& s : kCommands) {
      if (name == s.name) option = &s;
    }
    if (!option) {
      if (!argument.empty() && argument[0] == '-') {
        // Translators: %s is the option as typed, "--stauts".
        return Failure(Sentence(_("Unknown option %s."), std::string(name)));
      }
      // Translators: %s is the argument as typed.
      return Failure(Sentence(_("Unexpected argument “%s”."), argument));
    }
    // Repeating the same command fails too: "--status --status" is two commands.
    if (command.kind != CommandKind::kNone) {
      return Failure(_("Give one command at a time."));
    }
    command.kind = option->kind;
    if (option->kind == CommandKind::kRun) {
      if (value) return Failure(Sentence(_("The option %s takes no value."), "--run"));
      // Ends the parse, so options after --run belong to the program: "--run curl --json" runs
      // curl with "--json" and does not set jsonGiven.
      command.run.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      if (command.run.empty() || command.run[0].empty()) return Failure(_("--run needs a command to run."));
      break;
    }
    if (option->kind == CommandKind::kConnect) {
      // The next argument is taken as the location unless it is empty or starts with "-"; ++i then
      // keeps the loop from reading it again. A bare --connect leaves the location empty, which is
      // valid, unlike "--connect=".
      if (value) {
        command.location = *value;
      } else if (i + 1 < arguments.size() && !arguments[i + 1].empty() && arguments[i + 1][0] != '-') {
        command.location = arguments[++i];
      }
      if (value && command.location.empty()) return Failure(_("--connect= needs a location."));
      continue;
    }
    if (value) return Failure(Sentence(_("The option %s takes no value."), std::string(name)));
  }
  // Checked here so that "--json --status" works as well as "--status --json".
  if (jsonGiven) {
    if (command.kind != CommandKind::kStatus && command.kind != CommandKind::kLocations) {
      return Failure(_("--json goes with --status or --locations."));
    }
    command.json = true;
  }
  if (command.background && command.kind != CommandKind::kNone) {
    return Failure(_("--background starts the window hidden; it goes with no other command."));
  }
  return ParsedCommand{command, ""};
}

std::string UsageText() {
  std::string text;
  text += _("Usage:");
  text += "\n  korvelproxy [--background]\n";
  text += "  korvelproxy --status [--json]\n";
  text += "  korvelproxy --connect [LOCATION]\n";
  text += "  korvelproxy --disconnect\n";
  text += "  korvelproxy --locations [--json]\n";
  text += "  korvelproxy --run COMMAND [ARG…]\n";
  text += "  korvelproxy --print-env\n";
  text += "  korvelproxy --quit\n\n";
  text += _("LOCATION is a country code (NL), a country code and a city (NL/Amsterdam), or \"random\".");
  text += "\n";
  text += _("Exit status: 0 done, 1 failed, 2 usage error, 3 KorvelProxy is not running (--status).");
  text += "\n";
  return text;
}

}  // namespace korvel::remote
