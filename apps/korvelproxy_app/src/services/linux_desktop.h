// Puts the app on the Linux desktop when it runs as an AppImage: the icon, a
// menu entry and an autostart entry (started hidden in the tray) for the
// current user. Outside its own AppImage nothing is added but the autostart
// entry the person asked for; entries left pointing at an APPIMAGE inherited
// from another image are turned back to the installed program beside this
// one. Start at login is the person's choice: on by default for an AppImage,
// off for an installed package; once chosen, a start never overrides it.
#pragma once

#include <optional>
#include <string>

#include "src/support/task.h"

namespace korvel::app {

inline constexpr char kApplicationId[] = "io.korvelproxy.KorvelProxy";

// Brings the icon and the entries up to date; startAtLogin is the person's
// choice, if made. Never fails.
Task<void> installLinuxDesktopEntries(std::optional<bool> startAtLogin);
// Same, with the icon taken from executableDir + "/data/korvelproxy.png" and
// the installed program being executableDir + "/korvelproxy".
Task<void> _installLinuxDesktopEntries(std::string executableDir, std::optional<bool> startAtLogin = std::nullopt);

// Whether the app starts at login when the person has not chosen.
bool startAtLoginByDefault();
// Writes (on) or removes (off) the autostart entry now; off hides an entry
// of the system's instead when there is one. Fails on file errors.
Task<void> setStartAtLogin(bool on);
Task<void> _setStartAtLogin(std::string executableDir, bool on);
// The user's autostart entry of this app; "" without a home.
std::string _autostartPath();

// The variable's value when set to an absolute path, else the fallback.
std::string _xdg(const char* variable, const std::string& fallback);
// The text as one quoted argument of an Exec key, escaped as a string value.
std::string _quoted(const std::string& text);
// The desktop entry that runs the command.
std::string _entry(const std::string& command);
// The menu entry: that entry with the Connect and Disconnect actions, which
// launchers offer on right-click (the autostart entry has none).
std::string _menuEntry(const std::string& command);
// Writes the text unless the file already holds exactly that text.
Task<void> _write(std::string file, std::string text);

}  // namespace korvel::app
