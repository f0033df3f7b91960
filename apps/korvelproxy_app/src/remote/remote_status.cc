/*
 * Puts the controller's current state into words for callers outside the window: a status as JSON
 * or as translated lines, the list of locations, and the proxy variables for a terminal program.
 * Nothing is kept between calls; each function reads its arguments and returns a fresh value. In
 * the other direction, resolveLocation turns typed text into a location key. The last three
 * functions cut a list of exceptions down to what no_proxy can say, build the variables around
 * such a list, and quote variables for a shell.
 */
#include "src/remote/remote_status.h"

#include <algorithm>
#include <chrono>

#include "src/screens/screen_logic.h"
#include "src/support/ascii_text.h"
#include "src/support/translation.h"

namespace korvel::app {

const char* connectionStateName(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::kConnected:
      return "connected";
    case ConnectionPhase::kConnecting:
      return "connecting";
    case ConnectionPhase::kDisconnecting:
      return "disconnecting";
    case ConnectionPhase::kReconnecting:
      return "reconnecting";
    case ConnectionPhase::kDisconnected:
      return "disconnected";
  }
  // The switch has no default, so a compiler can warn about a phase left out; this return covers
  // only a value outside the enumerators.
  return "disconnected";
}

// A pause is tested first and so hides the other states. "quiet" is reported only while sharing()
// holds and nothing is paused.
const char* sharingStateName(const AppController& c) {
  if (c.state().sharingPause != SharingPause::kNone) return "paused";
  if (!c.sharing()) return "off";
  return c.state().sharingQuiet != SharingQuiet::kNone ? "quiet" : "on";
}

namespace {

// While disconnecting, the connection's details may still be shown; connecting and reconnecting
// report null and zeros instead.
bool showsConnection(ConnectionPhase phase) {
  return phase == ConnectionPhase::kConnected || phase == ConnectionPhase::kDisconnecting;
}

nlohmann::ordered_json locationJson(const ExitLocation& location) {
  nlohmann::ordered_json out;
  out["country_code"] = location.country;
  out["city"] = location.city;
  out["label"] = location.label;
  return out;
}

std::optional<std::string> pauseReason(const AppController& c) {
  switch (c.state().sharingPause) {
    case SharingPause::kMetered:
      return _(AppController::kPausedOnMetered);
    case SharingPause::kBudget:
      return _(AppController::kPausedByBudget);
    case SharingPause::kNone:
      break;
  }
  return std::nullopt;
}

// Folds ASCII letters only, so an accented letter has to match exactly. The comparison also ends
// at the first NUL.
bool sameText(const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

nlohmann::ordered_json statusJson(const AppController& c, const std::string& appVersion) {
  const AppControllerState& s = c.state();
  const ConnectionPhase phase = c.connectionPhase();
  // One flag decides the location, address, duration and byte counts together, so a status cannot
  // pair an old address with zeroed counters.
  const bool shown = showsConnection(phase) && c.connected();
  nlohmann::ordered_json out;
  out["state"] = connectionStateName(phase);
  // A default-constructed JSON value is null, which keeps the key present when there is no
  // location to show.
  out["location"] = shown && s.connectedLocation ? locationJson(*s.connectedLocation) : nlohmann::ordered_json();
  out["exit_address"] = shown && !s.exitAddress.empty() ? nlohmann::ordered_json(s.exitAddress) : nullptr;
  int64_t seconds = 0;
  if (shown && s.connectedAt) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(c.now() - *s.connectedAt).count();
    // A clock reading earlier than connectedAt would give a negative duration; readers get 0
    // instead.
    if (seconds < 0) seconds = 0;
  }
  out["connected_seconds"] = seconds;
  out["received_bytes"] = shown ? s.connectionUsage.bytesReceived : 0;
  out["sent_bytes"] = shown ? s.connectionUsage.bytesSent : 0;
  nlohmann::ordered_json sharing;
  sharing["state"] = sharingStateName(c);
  std::optional<std::string> reason = pauseReason(c);
  sharing["reason"] = reason ? nlohmann::ordered_json(*reason) : nullptr;
  sharing["shared_bytes_this_period"] = s.sharedThisPeriod;
  const double budgetGb = s.preferences.sharing.monthlyBudgetGb;
  // No positive budget is written as null, not 0. Gigabytes are decimal, and adding 0.5 before the
  // truncating cast rounds to the nearest byte: 1.5 becomes 1500000000.
  sharing["budget_bytes"] =
      budgetGb > 0 ? nlohmann::ordered_json(static_cast<uint64_t>(budgetGb * 1e9 + 0.5)) : nlohmann::ordered_json();
  out["sharing"] = std::move(sharing);
  // Reads false until the controller is initialized and the exits are loaded, so an early status
  // says offline even though no failure has been recorded.
  out["relay_online"] = s.initialized && s.exitsLoaded && !s.relayOffline;
  out["app_version"] = appVersion;
  return out;
}

std::string statusText(const AppController& c) {
  const AppControllerState& s = c.state();
  std::string line;
  switch (c.connectionPhase()) {
    case ConnectionPhase::kConnected: {
      const std::string label = connectedLocationLabel(c);
      const std::string elapsed = _formatElapsed(s.connectedAt, c.now());
      if (!s.exitAddress.empty()) {
        // Translators: "Connected to Amsterdam, Netherlands (203.0.113.21) for 00:12:03".
        line = FormatText(_("Connected to %s (%s) for %s"), label.c_str(), s.exitAddress.c_str(), elapsed.c_str());
      } else {
        // Translators: "Connected to Amsterdam, Netherlands for 00:12:03".
        line = FormatText(_("Connected to %s for %s"), label.c_str(), elapsed.c_str());
      }
      break;
    }
    case ConnectionPhase::kConnecting:
      line = _("Connecting…");
      break;
    case ConnectionPhase::kDisconnecting:
      line = _("Disconnecting…");
      break;
    case ConnectionPhase::kReconnecting:
      line = _("Reconnecting…");
      break;
    case ConnectionPhase::kDisconnected:
      line = _("Not connected");
      break;
  }
  std::string sharing;
  if (s.sharingPause != SharingPause::kNone) {
    sharing = trayConnection(c).pause;
  } else if (c.sharing()) {
    // Quiet sharing gets this sentence too; only the JSON tells "quiet" from "on".
    sharing = _("Sharing with the community");
  } else {
    sharing = _("Not sharing");
  }
  return line + "\n" + sharing + "\n";
}

// The first column can be typed back into resolveLocation. A location without a city prints its
// country alone, as in "DE", a tab and "Germany".
std::string locationsText(const std::vector<ExitLocation>& locations) {
  std::string out;
  for (const auto& l : locations) {
    out += l.country;
    if (!l.city.empty()) out += "/" + l.city;
    out += "\t" + l.label + "\n";
  }
  return out;
}

nlohmann::ordered_json locationsJson(const std::vector<ExitLocation>& locations) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& l : locations) out.push_back(locationJson(l));
  return out;
}

// Tries the readings from most to least specific: the random key, a whole label, country and city,
// then a country alone. The result is always a key in its canonical form, never the typed
// spelling.
std::optional<std::string> resolveLocation(const std::vector<ExitLocation>& locations, const std::string& typed) {
  const std::string text = TrimBlanks(typed);
  // A NUL would split the text where the comparisons stop reading.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  if (sameText(text, kRandomLocationKey)) return std::string(kRandomLocationKey);
  // Labels are compared before the text is split, so a label that contains a slash can still be
  // matched whole.
  for (const auto& l : locations) {
    if (sameText(l.label, text)) return AppController::LocationKey(l);
  }
  const auto slash = text.find('/');
  const std::string country = text.substr(0, slash);
  if (slash != std::string::npos) {
    const std::string city = text.substr(slash + 1);
    for (const auto& l : locations) {
      if (sameText(l.country, country) && sameText(l.city, city)) return AppController::LocationKey(l);
    }
    // A city that isn't listed is refused and does not fall back to its country: "NL/Utrecht" must
    // not connect to Amsterdam.
    return std::nullopt;
  }
  const ExitLocation* first = nullptr;
  for (const auto& l : locations) {
    if (!sameText(l.country, country)) continue;
    // A country-wide location wins at once, even when cities of that country are listed before it;
    // those are only remembered in first.
    if (l.city.empty()) return AppController::LocationKey(l);
    if (!first) first = &l;
  }
  if (first) return AppController::LocationKey(*first);
  return std::nullopt;
}

std::vector<std::string> noProxyEntries(const std::vector<std::string>& desktopExceptions) {
  std::vector<std::string> out;
  for (const auto& entry : desktopExceptions) {
    std::string host = entry;
    // "*.local" becomes ".local". The size check leaves a bare "*." alone, and the test below then
    // drops it for its asterisk.
    if (host.size() > 2 && host.compare(0, 2, "*.") == 0) host.erase(0, 1);
    // A comma or blank inside an entry would break the joined list apart, and an asterisk is kept
    // only when it is the whole entry.
    const bool sayable = !host.empty() && (host == "*" || host.find('*') == std::string::npos) &&
                         host.find_first_of(", \t\r\n") == std::string::npos;
    // Compares the rewritten form, so "*.local" and ".local" give one entry, at the place of the
    // first.
    if (sayable && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

std::vector<TerminalSetting> terminalEnvironment(const std::vector<std::string>& exceptions, int httpPort,
                                                 int socksPort) {
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort);
  // socks5h: names are resolved at the exit, not on this network.
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  std::string noProxy;
  for (const auto& host : exceptions) {
    if (!noProxy.empty()) noProxy += ",";
    noProxy += host;
  }
  return {{"http_proxy", http},   {"https_proxy", http}, {"HTTP_PROXY", http},  {"HTTPS_PROXY", http},
          {"all_proxy", socks},   {"ALL_PROXY", socks},  {"no_proxy", noProxy}, {"NO_PROXY", noProxy}};
}

std::string exportLines(const std::vector<TerminalSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    // Single quotes take everything literally but a single quote itself.
    std::string quoted = "'";
    for (char ch : s.value) {
      if (ch == '\'') {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        quoted += "'\\''";
      } else {
        quoted += ch;
      }
    }
    quoted += "'";
    out += "export " + s.name + "=" + quoted + "\n";
  }
  return out;
}

}  // namespace korvel::app
