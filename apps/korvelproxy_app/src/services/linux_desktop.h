// Puts the app on the Linux desktop when it runs as an AppImage: the icon, a
// menu entry and an autostart entry (started hidden in the tray) for the
// current user. Outside its own AppImage nothing is added; entries left
// pointing at an APPIMAGE inherited from another image are turned back to
// the installed program beside this one.
#pragma once

#include <string>

#include "src/support/task.h"

namespace korvel::app {

inline constexpr char kApplicationId[] = "io.korvelproxy.KorvelProxy";

// Brings the icon and both entries up to date; never fails.
Task<void> installLinuxDesktopEntries();
// Same, with the icon taken from executableDir + "/data/korvelproxy.png" and
// the installed program being executableDir + "/korvelproxy".
Task<void> _installLinuxDesktopEntries(std::string executableDir);

// The variable's value when set and not empty, else the fallback.
std::string _xdg(const char* variable, const std::string& fallback);
// The text as one quoted argument of an Exec key, escaped as a string value.
std::string _quoted(const std::string& text);
// The desktop entry that runs the command.
std::string _entry(const std::string& command);
// Writes the text unless the file already holds exactly that text.
Task<void> _write(std::string file, std::string text);

}  // namespace korvel::app
