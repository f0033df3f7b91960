// The user's preferences: the chosen exit location, whether to reconnect at
// start, the limits on what this device shares, the desktop settings and the
// hosts reached directly while connected, kept in a plain JSON settings file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/services/quiet_hours.h"
#include "src/support/async_mutex.h"
#include "src/support/json_decode.h"
#include "src/support/task.h"

namespace korvel::app {

// What this device lends to others; 0 means no limit of that kind.
struct SharingSettings {
  static constexpr int64_t kMaxRateKbpsLimit = 10'000'000;  // 10 Gbit/s
  static constexpr int kMaxConnectionsLimit = 256;
  static constexpr double kMonthlyBudgetGbLimit = 1'000'000;

  // Both directions together, in kbit/s (1000 bit/s).
  int64_t maxRateKbps = 0;
  int maxConnections = 0;
  // Decimal gigabytes (10^9 bytes) per month.
  double monthlyBudgetGb = 0;
  // The day of the month the budget starts again; a shorter month starts it
  // on its last day.
  int budgetResetDay = 1;
  bool pauseOnMetered = false;
  // Quiet sharing: during the quiet hours, or on battery power when asked,
  // the agent goes on sharing at no more than this rate (kbit/s).
  static constexpr int64_t kQuietRateKbpsMin = 1;
  int64_t quietRateKbps = 1000;
  std::optional<QuietHours> quietHours;
  bool quietOnBattery = false;

  bool operator==(const SharingSettings&) const = default;
  // What can change the rate or connections korvel-agent is started with;
  // the budget and the metered pause are the app's own business.
  bool sameAgentLimits(const SharingSettings& other) const {
    return maxRateKbps == other.maxRateKbps && maxConnections == other.maxConnections &&
           quietRateKbps == other.quietRateKbps && quietHours == other.quietHours &&
           quietOnBattery == other.quietOnBattery;
  }
};

// The window's palette: the desktop's choice, or one of ours.
inline constexpr char kStyleFollowSystem[] = "system";
inline constexpr char kStyleLight[] = "light";
inline constexpr char kStyleDark[] = "dark";

struct DesktopSettings {
  // Unset: the install's default (on for an application image, off for a
  // package); set once the person chose.
  std::optional<bool> startAtLogin;
  std::string style = kStyleFollowSystem;
  bool operator==(const DesktopSettings&) const = default;
};

// The person's own list of hosts reached directly while connected: host
// names, "*.domain" patterns, addresses and CIDR ranges. Each entry ends up
// in the desktop's proxy exceptions, which GNOME keeps as a string array and
// KDE as one comma-separated text, so what would break either is refused.
struct ProxyBypassLimits {
  static constexpr size_t kMaxEntries = 200;
  static constexpr size_t kMaxEntryLength = 253;  // a DNS name's longest
};

// The sentence that refuses the list, naming its first bad entry (blank
// space, a comma, a quote, a control character or NUL, too long) or the
// first entry past the limit; nothing when every entry can be used.
std::optional<std::string> ProxyBypassProblem(const std::vector<std::string>& hosts);
// One entry per line, as typed: blanks around an entry and empty lines go,
// and an entry given twice counts once. Nothing else is changed or checked.
std::vector<std::string> ProxyBypassFromLines(std::string_view text);

struct AppPreferences {
  // "random" or a location key (country code, U+0000, city); opaque here.
  std::string selectedLocationKey;
  bool resumeConnection = false;
  SharingSettings sharing;
  DesktopSettings desktop;
  // Reached directly, not through the exit, while connected; always a list
  // that ProxyBypassProblem accepts.
  std::vector<std::string> proxyBypassHosts;

  // Fails with a kType AppError when "selected_location_key" is not a string.
  // Every later member falls back to its own default when it is missing, of
  // another type or out of range.
  static AppPreferences fromJson(const Json& object);
  // The two original members first, so older versions still read the file.
  OrderedJson toJson() const;
  bool operator==(const AppPreferences&) const = default;
};

class AppPreferenceStore {
 public:
  virtual ~AppPreferenceStore() = default;
  // Never fails: anything unreadable gives the defaults.
  virtual Task<AppPreferences> read() = 0;
  // Fails on file errors, and with a kFormat AppError (the refusal
  // sentence, nothing written) on a bypass list ProxyBypassProblem refuses.
  virtual Task<void> write(AppPreferences preferences) = 0;
};

// A file of the app's own folder: root (or, when absent or empty, the
// current directory) + "/KorvelProxy/" + name.
std::string AppDataFile(const std::optional<std::string>& root, const std::string& name);

class FileAppPreferenceStore : public AppPreferenceStore {
 public:
  // root: the per-user data directory (localDataRoot), or nothing.
  explicit FileAppPreferenceStore(std::optional<std::string> root) : root_(std::move(root)) {}

  // root (or the current directory) + "/KorvelProxy/settings.json".
  std::string settingsPath() const;

  Task<AppPreferences> read() override;
  // One write at a time; each writes the newest preferences asked for when
  // it gets its turn, so overlapping writes end with the newest on disk.
  Task<void> write(AppPreferences preferences) override;

 private:
  // Shared with writes under way, which may outlive the store.
  struct Writes {
    AsyncMutex lock;
    AppPreferences newest;
    uint64_t asked = 0;    // writes asked for so far
    uint64_t written = 0;  // the newest of them on disk
  };
  std::optional<std::string> root_;
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

}  // namespace korvel::app
