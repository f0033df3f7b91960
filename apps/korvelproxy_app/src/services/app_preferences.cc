/*
 * Turns the preferences into JSON and back and keeps them in the settings file. Reading is
 * lenient, replacing most unusable members by their defaults one at a time, while writing refuses
 * a bad bypass list before anything is stored. ProxyBypassProblem() is the one rule for that list,
 * used in both directions, and ProxyBypassFromLines() prepares typed text for it. Overlapping
 * writes share a Writes record: each leaves its preferences there, waits for the lock, and then
 * saves the newest or finds that already done.
 */
#include "src/services/app_preferences.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "src/support/ascii_text.h"
#include "src/support/file_util.h"
#include "src/support/gio_await.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// fromJson() and toJson() share these keys. Renaming one makes existing files lose that setting to
// its default.
constexpr char kMaxRate[] = "sharing_max_rate_kbps";
constexpr char kMaxConnections[] = "sharing_max_connections";
constexpr char kMonthlyBudget[] = "sharing_monthly_budget_gb";
constexpr char kResetDay[] = "sharing_budget_reset_day";
constexpr char kPauseOnMetered[] = "sharing_pause_on_metered";
constexpr char kQuietRate[] = "sharing_quiet_rate_kbps";
constexpr char kQuietHours[] = "sharing_quiet_hours";
constexpr char kQuietOnBattery[] = "sharing_quiet_on_battery";
constexpr char kStartAtLogin[] = "start_at_login";
constexpr char kStyle[] = "style";
constexpr char kProxyBypassHosts[] = "proxy_bypass_hosts";

// How a refused entry is named in a sentence: control characters written out
// as \xNN, a long one cut after a readable length.
std::string Shown(const std::string& entry) {
  constexpr size_t kShownLength = 60;
  std::string out;
  bool cut = false;
  for (unsigned char c : entry) {
    // Tested before each character, in bytes, so the text may pass 60 slightly: at 59 bytes an
    // escape such as \x0A still goes in and gives 63.
    if (out.size() >= kShownLength) {
      cut = true;
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Never cut inside a UTF-8 sequence, nor show bytes that are not text.
  const char* valid_end = nullptr;
  // With 58 ASCII letters and then a three-byte character, the loop stops at 60 bytes with that
  // character incomplete; valid_end points to its start and the text shrinks to 58.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), &valid_end)) {
    out.resize(static_cast<size_t>(valid_end - out.data()));
    cut = true;
  }
  if (cut) out += "\u2026";
  return out;
}

bool Breaks(unsigned char c) {
  // Works on single bytes, since every byte of a multi-byte UTF-8 character is 0x80 or above. The
  // first test covers space, tab, line breaks and NUL.
  return c <= 0x20 || c == 0x7f || c == ',' || c == '\'' || c == '"';
}

// An integer member within [low, high], else fallback.
template <typename T>
T IntegerIn(const Json& object, const char* key, T low, T high, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  // Unsigned values are compared with high before any signed cast; otherwise 18446744073709551615
  // would turn into -1. Values out of range are not clamped: 300 connections with a limit of 256
  // gives the fallback, not 256.
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(high) && static_cast<int64_t>(value) >= static_cast<int64_t>(low)
               ? static_cast<T>(value)
               : fallback;
  }
  auto value = it->get<int64_t>();
  return value >= static_cast<int64_t>(low) && value <= static_cast<int64_t>(high) ? static_cast<T>(value) : fallback;
}

// Nothing is kept apart from false, so startAtLogin can stay unset while the other callers put in
// their default.
std::optional<bool> OptionalBool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::optional<std::string> ProxyBypassProblem(const std::vector<std::string>& hosts) {
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& entry = hosts[i];
    // Index 200 is the 201st entry. The check sits inside the loop so that a bad entry before it
    // is reported first.
    if (i == ProxyBypassLimits::kMaxEntries) {
      return FormatText(_("At most 200 entries can be connected to directly; “%s” is one too many."),
                        Shown(entry).c_str());
    }
    if (entry.empty()) return std::string(_("An entry of the direct connections is empty."));
    if (entry.size() > ProxyBypassLimits::kMaxEntryLength) {
      return FormatText(_("“%s” is longer than 253 characters."), Shown(entry).c_str());
    }
    // Validation comes first because g_utf8_get_char() needs valid UTF-8; the loop over characters
    // is skipped once breaks is set. Passing the size also makes a NUL inside the entry count as
    // invalid, where that loop would simply stop.
    bool breaks = !g_utf8_validate(entry.data(), static_cast<gssize>(entry.size()), nullptr);
    for (unsigned char c : entry) breaks = breaks || Breaks(c);
    // Blank space beyond ASCII (a no-break space pasted from a web page).
    for (const char* p = entry.c_str(); !breaks && *p; p = g_utf8_next_char(p)) {
      const gunichar u = g_utf8_get_char(p);
      breaks = g_unichar_isspace(u) || g_unichar_iscntrl(u) || u == 0x00A0;
    }
    if (breaks) {
      return FormatText(_("“%s” cannot be connected to directly: an entry may not hold spaces, commas, "
                          "quotes or control characters."),
                        Shown(entry).c_str());
    }
  }
  return std::nullopt;
}

std::vector<std::string> ProxyBypassFromLines(std::string_view text) {
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  // With <= the text after the last line break is also taken, and empty text gives one empty line
  // that is dropped. "a\n\nb\na" gives a, b: order of first appearance is kept, and the comparison
  // is case-sensitive.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string entry = TrimBlanks(std::string(text.substr(start, end - start)));
    if (!entry.empty() && seen.insert(entry).second) hosts.push_back(std::move(entry));
    start = end + 1;
  }
  return hosts;
}

AppPreferences AppPreferences::fromJson(const Json& object) {
  AppPreferences p;
  p.selectedLocationKey = OptionalString(object, "selected_location_key");
  p.resumeConnection = IsJsonTrue(object, "resume_connection");

  const SharingSettings defaults;
  SharingSettings& s = p.sharing;
  s.maxRateKbps = IntegerIn<int64_t>(object, kMaxRate, 0, SharingSettings::kMaxRateKbpsLimit, defaults.maxRateKbps);
  s.maxConnections =
      IntegerIn<int>(object, kMaxConnections, 0, SharingSettings::kMaxConnectionsLimit, defaults.maxConnections);
  // Any JSON number will do here, so 2.5 is accepted; a negative or too large one leaves the
  // default of 0, no limit.
  if (auto it = object.find(kMonthlyBudget); it != object.end() && it->is_number()) {
    double gb = it->get<double>();
    if (gb >= 0 && gb <= SharingSettings::kMonthlyBudgetGbLimit) s.monthlyBudgetGb = gb;
  }
  s.budgetResetDay = IntegerIn<int>(object, kResetDay, 1, 31, defaults.budgetResetDay);
  s.pauseOnMetered = OptionalBool(object, kPauseOnMetered).value_or(defaults.pauseOnMetered);
  // The lowest value is 1, not 0 as for the normal rate, so a stored 0 gives the default quiet
  // rate and does not mean unlimited.
  s.quietRateKbps = IntegerIn<int64_t>(object, kQuietRate, SharingSettings::kQuietRateKbpsMin,
                                       SharingSettings::kMaxRateKbpsLimit, defaults.quietRateKbps);
  if (auto it = object.find(kQuietHours); it != object.end()) s.quietHours = QuietHours::fromJson(*it);
  s.quietOnBattery = OptionalBool(object, kQuietOnBattery).value_or(defaults.quietOnBattery);

  p.desktop.startAtLogin = OptionalBool(object, kStartAtLogin);
  if (auto it = object.find(kStyle); it != object.end() && it->is_string()) {
    const auto& style = it->get_ref<const std::string&>();
    // Any other text, "system" included, leaves the default, which already follows the desktop.
    if (style == kStyleLight || style == kStyleDark) p.desktop.style = style;
  }
  // All or nothing: a list with one bad entry is not the list the person saved.
  if (auto it = object.find(kProxyBypassHosts); it != object.end() && it->is_array()) {
    std::vector<std::string> hosts;
    // An oversized list is rejected before any entry is copied.
    bool good = it->size() <= ProxyBypassLimits::kMaxEntries;
    for (const auto& item : *it) {
      if (!good) break;
      good = item.is_string();
      if (good) hosts.push_back(item.get<std::string>());
    }
    if (good && !ProxyBypassProblem(hosts)) p.proxyBypassHosts = std::move(hosts);
  }
  return p;
}

OrderedJson AppPreferences::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["selected_location_key"] = selectedLocationKey;
  j["resume_connection"] = resumeConnection;
  j[kMaxRate] = sharing.maxRateKbps;
  j[kMaxConnections] = sharing.maxConnections;
  j[kMonthlyBudget] = sharing.monthlyBudgetGb;
  j[kResetDay] = sharing.budgetResetDay;
  j[kPauseOnMetered] = sharing.pauseOnMetered;
  j[kQuietRate] = sharing.quietRateKbps;
  // Unset optional members are left out rather than written as null, so reading the file back
  // gives unset again.
  if (sharing.quietHours) j[kQuietHours] = sharing.quietHours->toJson();
  j[kQuietOnBattery] = sharing.quietOnBattery;
  if (desktop.startAtLogin) j[kStartAtLogin] = *desktop.startAtLogin;
  j[kStyle] = desktop.style;
  j[kProxyBypassHosts] = proxyBypassHosts;
  return j;
}

std::string AppDataFile(const std::optional<std::string>& root, const std::string& name) {
  std::string folder;
  if (root && !root->empty()) {
    folder = *root;
  } else {
    g_autofree char* cwd = g_get_current_dir();
    folder = cwd;
  }
  return folder + "/KorvelProxy/" + name;
}

std::string FileAppPreferenceStore::settingsPath() const { return AppDataFile(root_, "settings.json"); }

Task<AppPreferences> FileAppPreferenceStore::read() {
  try {
    auto text = co_await ReadFileIfExists(settingsPath());
    if (!text) co_return AppPreferences{};
    Json j = ParseJsonStrict(*text);
    if (!j.is_object()) co_return AppPreferences{};
    co_return AppPreferences::fromJson(j);
  } catch (const std::exception&) {
    // A damaged file means defaults; the next write replaces it.
    co_return AppPreferences{};
  }
}

Task<void> FileAppPreferenceStore::write(AppPreferences preferences) {
  // Comes before the shared record is touched, so a refused list never becomes newest and cannot
  // be saved by another write's turn.
  if (auto problem = ProxyBypassProblem(preferences.proxyBypassHosts)) throw AppError(ErrorKind::kFormat, *problem);
  const std::string path = settingsPath();
  // The path and this pointer are copied before the first wait, because the store may be gone when
  // the coroutine resumes; nothing after that may use a member.
  std::shared_ptr<Writes> writes = writes_;
  writes->newest = std::move(preferences);
  // Storing the preferences and taking the number happen without a wait in between, so newest
  // always belongs to the highest number.
  const uint64_t mine = ++writes->asked;
  // Renames of overlapping replaces finish in any order: one at a time.
  AsyncMutex::Guard turn = co_await writes->lock.lock();
  // A later write already put what this one asked for, or newer, on disk.
  if (writes->written >= mine) co_return;
  // Read again under the lock, since more writes may have been asked for meanwhile. If write 1 is
  // saving while 2 and 3 wait, the next turn takes 3 and saves the preferences of 3; the other
  // then sees written at 3 and returns.
  const uint64_t taking = writes->asked;
  MakeParentFolders(path, 0700);
  // Has to be a local that lives until the operation finishes, because GIO does not copy the
  // contents. It also fixes what is saved while newest may change during the wait.
  std::string text = writes->newest.toJson().dump();
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  // Replaced through a temporary file and a rename, so a crash mid-write
  // never leaves a truncated file behind.
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_replace_contents_async(file.get(), text.data(), text.size(), nullptr, FALSE, G_FILE_CREATE_NONE,
                                  nullptr, cb, data);
  });
  GErrorPtr error;
  if (!g_file_replace_contents_finish(file.get(), result.get(), nullptr, error.out())) {
    // written is not advanced on failure, so a write still waiting for its turn tries the file
    // itself.
    throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
  }
  writes->written = std::max(writes->written, taking);
}

}  // namespace korvel::app
