// Children the app starts (tunnel programs, desktop tools) end with the app
// and carry a marker that names the app instance which started them, so a
// later sweep signals only processes that are really ours.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvel::app {

// Environment variable that holds the starting app's instance.
inline constexpr char kAppInstanceVariable[] = "KORVELPROXY_APP_INSTANCE";

// This process as "<pid>:<start time in clock ticks>": unlike a bare PID it
// never names a later process that reuses the number.
const std::string& appInstanceId();

// True while the process an instance text names is still running as itself.
bool appInstanceAlive(std::string_view instance);

// Makes the launcher's children owned: each gets `deathSignal` when the app
// ends (however it ends, SIGKILL included) and the instance marker in its
// environment. Call after any g_subprocess_launcher_set_environ, which
// replaces the environment. Replaces any earlier child setup.
void ownChildren(GSubprocessLauncher* launcher, int deathSignal);

// The instance marker of a running process, from /proc/PID/environ; nothing
// when it has none or cannot be read (another user's process).
std::optional<std::string> processInstanceMarker(int pid);

}  // namespace korvel::app
