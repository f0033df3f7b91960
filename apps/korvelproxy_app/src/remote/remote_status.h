// What the command line and the desktop actions say about the app, built
// from the controller's state() snapshot in this one place: the status line,
// the status JSON (a documented contract: keys are added, never renamed),
// the location list, a location typed by a person, and the settings that
// send a terminal program through the tunnel.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/controllers/app_controller.h"

namespace korvel::app {

// "connected", "connecting", "disconnecting", "disconnected".
const char* connectionStateName(ConnectionPhase phase);
// "on", "off", "paused".
const char* sharingStateName(const AppController& c);

// The status as one JSON object (keys in a fixed order).
nlohmann::ordered_json statusJson(const AppController& c, const std::string& appVersion);
// The status for a person: the connection, a line feed, the sharing state,
// a line feed; translated.
std::string statusText(const AppController& c);

// The listed locations, one a line: "NL/Amsterdam<TAB>label".
std::string locationsText(const std::vector<ExitLocation>& locations);
nlohmann::ordered_json locationsJson(const std::vector<ExitLocation>& locations);

// A location as a person types it: "random", a country code ("nl"), a code
// and a city ("NL/Amsterdam") or a label as listed, all without regard to
// case. A country alone means its location without a city when one is
// listed, else its first listed location. The location key, or nothing.
std::optional<std::string> resolveLocation(const std::vector<ExitLocation>& locations, const std::string& text);

// One environment variable of a terminal program sent through the tunnel.
struct TerminalSetting {
  std::string name;
  std::string value;
  bool operator==(const TerminalSetting&) const = default;
};

// The hosts that bypass the proxy, as the desktop's proxy settings list
// them while connected.
std::vector<std::string> desktopProxyExceptions();

// http(s)_proxy for the HTTP port, all_proxy for the SOCKS port (names
// resolved by the proxy), no_proxy from the exceptions; lower and upper case.
std::vector<TerminalSetting> terminalEnvironment(const std::vector<std::string>& exceptions,
                                                 int httpPort = ProcessTunnelRuntimeOptions{}.httpPort,
                                                 int socksPort = ProcessTunnelRuntimeOptions{}.socksPort);
// The same as "export NAME='value'" lines a POSIX shell reads.
std::string exportLines(const std::vector<TerminalSetting>& settings);

}  // namespace korvel::app
