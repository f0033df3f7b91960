/*
 * Keeps the app's preferences in a JSON file and turns them into typed settings and back. Reading
 * is lenient: a missing or unreadable file gives defaults, and within a readable one the numeric
 * settings are checked one by one, so a bad value costs only that setting. Writing is strict and
 * throws an AppError when the file cannot be replaced. The keys used by fromJson() and toJson()
 * must stay the same, or a saved setting would be lost on the next start.
 */
#include "src/services/app_preferences.h"

#include <gio/gio.h>

#include "src/support/file_util.h"
#include "src/support/gio_await.h"

namespace korvel::app {

namespace {

constexpr char kMaxRate[] = "sharing_max_rate_kbps";
constexpr char kMaxConnections[] = "sharing_max_connections";
constexpr char kMonthlyBudget[] = "sharing_monthly_budget_gb";
constexpr char kResetDay[] = "sharing_budget_reset_day";
constexpr char kPauseOnMetered[] = "sharing_pause_on_metered";
constexpr char kStartAtLogin[] = "start_at_login";
constexpr char kStyle[] = "style";

// An integer member within [low, high], else fallback.
template <typename T>
T IntegerIn(const Json& object, const char* key, T low, T high, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  // The JSON library keeps unsigned numbers apart, and they may exceed int64_t. The upper bound is
  // therefore tested first, as unsigned, which makes the signed cast after it exact; this needs
  // high to be zero or more. For a range of 1 to 31, 31 is accepted, while 0 and 32 give the
  // fallback.
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(high) && static_cast<int64_t>(value) >= static_cast<int64_t>(low)
               ? static_cast<T>(value)
               : fallback;
  }
  auto value = it->get<int64_t>();
  return value >= static_cast<int64_t>(low) && value <= static_cast<int64_t>(high) ? static_cast<T>(value) : fallback;
}

// No value means missing or not a boolean, which callers can tell apart from a stored false.
std::optional<bool> OptionalBool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

AppPreferences AppPreferences::fromJson(const Json& object) {
  AppPreferences p;
  p.selectedLocationKey = OptionalString(object, "selected_location_key");
  p.resumeConnection = IsJsonTrue(object, "resume_connection");

  const SharingSettings defaults;
  SharingSettings& s = p.sharing;
  s.maxRateKbps = IntegerIn<int64_t>(object, kMaxRate, 0, SharingSettings::kMaxRateKbpsLimit, defaults.maxRateKbps);
  s.maxConnections =
      IntegerIn<int>(object, kMaxConnections, 0, SharingSettings::kMaxConnectionsLimit, defaults.maxConnections);
  // Unlike the other limits the budget may be a fraction, so 1.5 is as valid as 2. A negative or
  // too large number leaves the default in place.
  if (auto it = object.find(kMonthlyBudget); it != object.end() && it->is_number()) {
    double gb = it->get<double>();
    if (gb >= 0 && gb <= SharingSettings::kMonthlyBudgetGbLimit) s.monthlyBudgetGb = gb;
  }
  s.budgetResetDay = IntegerIn<int>(object, kResetDay, 1, 31, defaults.budgetResetDay);
  s.pauseOnMetered = OptionalBool(object, kPauseOnMetered).value_or(defaults.pauseOnMetered);

  // Stays unset when the file has no boolean for it, so "never chosen" is not mistaken for "off".
  p.desktop.startAtLogin = OptionalBool(object, kStartAtLogin);
  if (auto it = object.find(kStyle); it != object.end() && it->is_string()) {
    const auto& style = it->get_ref<const std::string&>();
    // Only the two known names are taken over; another string keeps the default style.
    if (style == kStyleLight || style == kStyleDark) p.desktop.style = style;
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
  // Left out while unset, so that reading the file back gives an unset value again.
  if (desktop.startAtLogin) j[kStartAtLogin] = *desktop.startAtLogin;
  j[kStyle] = desktop.style;
  return j;
}

std::string AppDataFile(const std::optional<std::string>& root, const std::string& name) {
  std::string folder;
  // An empty root counts as none, and the current directory is used instead. With the root
  // "/home/u" and the name "settings.json" the result is "/home/u/KorvelProxy/settings.json".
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
    // A file that does not exist is the normal first start, not an error. Valid JSON that is no
    // object, such as a list, gives defaults as well.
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
  std::string path = settingsPath();
  // The folder must exist before the file can be replaced. Mode 0700 gives access to the owner
  // only.
  MakeParentFolders(path, 0700);
  // GIO does not copy the contents, so the text has to stay alive until the operation ends; as a
  // local of the coroutine it survives the suspension.
  std::string text = preferences.toJson().dump();
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  // Replaced through a temporary file and a rename, so a crash mid-write
  // never leaves a truncated file behind.
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_replace_contents_async(file.get(), text.data(), text.size(), nullptr, FALSE, G_FILE_CREATE_NONE,
                                  nullptr, cb, data);
  });
  GErrorPtr error;
  // The outcome is known only from the finish call: a full disk or a denied access shows up here
  // and is passed on with the path and GIO's message.
  if (!g_file_replace_contents_finish(file.get(), result.get(), nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
  }
}

}  // namespace korvel::app
