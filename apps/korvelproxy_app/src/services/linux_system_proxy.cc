#include "src/services/linux_system_proxy.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "src/services/app_preferences.h"
#include "src/services/credential_store.h"
#include "src/support/ascii_text.h"
#include "src/support/file_util.h"
#include "src/support/gio_await.h"
#include "src/support/json_decode.h"
#include "src/support/owned_child.h"
#include "src/support/translation.h"

namespace korvel::app {
namespace {

struct GnomeSetting {
  const char* schema;
  const char* key;
};

// Table order; enable applies rows 3, 4, 5, 6, 2, 1 and restore walks back
// from row 6 so that "mode" flips last in both directions.
constexpr std::array<GnomeSetting, 6> kGnomeSettings{{
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
}};
constexpr size_t kGnomeListRow = 1;
// What versions before the local network stayed direct wrote; a backup of
// theirs holds no record of it.
constexpr char kGnomeIgnoreHosts[] = "['localhost', '127.0.0.0/8', '::1']";

constexpr std::array<const char*, 4> kKdeKeys{"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};
constexpr size_t kKdeListRow = 3;
constexpr char kKdeFile[] = "kioslaverc";
constexpr char kKdeGroup[] = "Proxy Settings";
constexpr char kKdeNoProxy[] = "localhost,127.0.0.1,::1";

// The backup's record of the exception lists written while connected, so a
// restore can tell them from a list the person changed meanwhile: per
// desktop, every text that counts as ours (two while one is replaced).
constexpr char kApplied[] = "applied";

// Far more than any desktop's proxy settings take; also a bound on what a
// file put in the backup's place can make the app read.
constexpr size_t kMaxBackupBytes = 1 << 20;
// A program argument may not exceed 128 KiB: a longer saved value could never
// be written back, and failing on it would fail every restore.
constexpr size_t kMaxSavedValue = 64 << 10;

// A program argument holds at most 128 KiB; entries that would take the
// exception list past this are left out (and logged).
constexpr size_t kMaxListText = 100 << 10;

constexpr const char* kDamagedNotice =
    N_("KorvelProxy's saved copy of your proxy settings was damaged, so the proxy settings it could not put back "
       "were reset to the desktop's defaults.");

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Builds an argument vector. Braced lists of string literals inside a
// co_await expression trip GCC 12, so calls go through this instead.
template <typename... Ts>
std::vector<std::string> Args(const Ts&... items) {
  return {std::string(items)...};
}

std::string GnomeName(const GnomeSetting& s) { return std::string(s.schema) + " " + s.key; }

struct ProgramResult {
  bool success = false;
  std::string out;
  std::string err;
};

std::string BytesText(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data ? data : "", size);
}

// Runs a program found on the search path with separate arguments, no shell,
// and collects its output. Fails with a process error when it cannot start,
// and with a time-out error (after killing it) when it runs past the limit.
// The program ends with the app: a change it has not made yet must not land
// after the next start's restore.
Task<ProgramResult> RunProgram(std::vector<std::string> argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  ownChildren(launcher.get(), SIGKILL);
  GErrorPtr error;
  GRef<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
  if (!process) throw AppError(ErrorKind::kProcess, argv[0] + " could not be started: " + error->message);
  TimeLimit limit(LinuxSystemProxy::kProgramLimit);
  // Empty input: the program sees end of file, never our own stdin.
  GBytes* input = g_bytes_new_static("", 0);
  auto done = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_communicate_async(process.get(), input, limit.cancellable(), cb, data);
  });
  g_bytes_unref(input);
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  ProgramResult result;
  if (g_subprocess_communicate_finish(process.get(), done.get(), &out, &err, error.out())) {
    result.out = BytesText(out);
    result.err = BytesText(err);
    if (out) g_bytes_unref(out);
    if (err) g_bytes_unref(err);
    // communicate returns once the pipes end; the exit status needs the wait.
    auto exited = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
      g_subprocess_wait_async(process.get(), limit.cancellable(), cb, data);
    });
    if (g_subprocess_wait_finish(process.get(), exited.get(), nullptr) || !limit.expired()) {
      result.success = g_subprocess_get_successful(process.get());
      co_return result;
    }
  } else if (!limit.expired()) {
    throw AppError(ErrorKind::kProcess, argv[0] + " failed: " + error->message);
  }
  // Stalled: the next step (often a restore) begins only once this one is
  // gone, so a late change of this run cannot land on top of it.
  g_subprocess_force_exit(process.get());
  TimeLimit reap(LinuxSystemProxy::kProgramLimit);
  auto reaped = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_wait_async(process.get(), reap.cancellable(), cb, data);
  });
  if (!g_subprocess_wait_finish(process.get(), reaped.get(), nullptr)) {
    g_warning("%s did not end after it was killed.", argv[0].c_str());
  }
  throw AppError(ErrorKind::kTimeout, Join(argv) + " did not finish within " +
                                          std::to_string(LinuxSystemProxy::kProgramLimit.count() / 1000) +
                                          " seconds and was stopped.");
}

// Only a program that could not be started counts as absent; one that
// stalled is a failure to report.
bool NotStarted(const AppError& e) { return e.kind() == ErrorKind::kProcess; }

std::vector<std::string> KdeKeyArguments(const std::string& tool, const std::string& key) {
  return {tool, "--file", kKdeFile, "--group", kKdeGroup, "--key", key};
}

// A saved value to write back: a non-empty string. `bad` is set for a value
// that is there but of no use (another JSON type); absent, null and "" mean
// "was not set" and are no damage.
std::string SavedValue(const OrderedJson& section, const std::string& name, bool* bad) {
  auto it = section.find(name);
  if (it == section.end() || it->is_null()) return "";
  if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxSavedValue) {
    *bad = true;
    return "";
  }
  return it->get<std::string>();
}

// True when gsettings would accept text for the setting, as far as the schema
// installed here tells (a schema not found here accepts anything): a saved
// value it refuses would fail every restore.
bool FitsGnomeSetting(const GnomeSetting& s, const std::string& text) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return true;
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, s.schema, TRUE);
  if (!schema || !g_settings_schema_has_key(schema, s.key)) return true;
  g_autoptr(GSettingsSchemaKey) key = g_settings_schema_get_key(schema, s.key);
  const GVariantType* type = g_settings_schema_key_get_value_type(key);
  g_autoptr(GVariant) value = g_variant_parse(type, text.c_str(), nullptr, nullptr, nullptr);
  // gsettings takes a bare word for a text setting as that text.
  if (!value && g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
    value = g_variant_ref_sink(g_variant_new_string(text.c_str()));
  }
  return value && g_settings_schema_key_range_check(key, value);
}

// gsettings prints '127.0.0.1' for what was set as 127.0.0.1: compare values,
// not text, where both parse.
bool SameGnomeValue(const std::string& a, const std::string& b) {
  if (a == b) return true;
  g_autoptr(GVariant) va = g_variant_parse(nullptr, a.c_str(), nullptr, nullptr, nullptr);
  g_autoptr(GVariant) vb = g_variant_parse(nullptr, b.c_str(), nullptr, nullptr, nullptr);
  return va && vb && g_variant_equal(va, vb);
}

std::string LowerAscii(const std::string& text) {
  g_autofree char* lower = g_ascii_strdown(text.c_str(), static_cast<gssize>(text.size()));
  return lower;
}

const std::vector<std::string>& DesktopOwnEntries(ProxyDesktop desktop) {
  static const std::vector<std::string> gnome{"localhost", "127.0.0.0/8", "::1"};
  static const std::vector<std::string> kde{"localhost", "127.0.0.1", "::1"};
  return desktop == ProxyDesktop::kGnome ? gnome : kde;
}

// The entries of a GNOME list as gsettings prints it; none for text that
// is not a string array ("" included).
std::vector<std::string> GnomeListEntries(const std::string& text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  g_autoptr(GVariant) value = g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, text.c_str(), nullptr, nullptr, nullptr);
  if (!value) return entries;
  gsize n = 0;
  g_autofree const gchar** items = g_variant_get_strv(value, &n);
  for (gsize i = 0; i < n; ++i) entries.emplace_back(items[i]);
  return entries;
}

// KDE's list is one text: entries between commas, blanks around them ignored.
std::vector<std::string> KdeListEntries(const std::string& text) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = TrimBlanks(std::string_view(text).substr(start, end - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

std::string KdeListText(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::vector<std::string> ListEntries(ProxyDesktop desktop, const std::string& text) {
  return desktop == ProxyDesktop::kGnome ? GnomeListEntries(text) : KdeListEntries(text);
}

std::string ListText(ProxyDesktop desktop, const std::vector<std::string>& entries) {
  return desktop == ProxyDesktop::kGnome ? GnomeStringArrayText(entries) : KdeListText(entries);
}

bool SameListValue(ProxyDesktop desktop, const std::string& a, const std::string& b) {
  return desktop == ProxyDesktop::kGnome ? SameGnomeValue(a, b) : a == b;
}

// The list to write while connected; entries past what one program
// argument can carry are left out, the person's preference first.
std::string ConnectedListText(ProxyDesktop desktop, const std::string& savedList,
                              const std::vector<std::string>& preference) {
  auto list = ProxyExceptionList(desktop, ListEntries(desktop, savedList), preference);
  std::string text = ListText(desktop, list);
  const size_t fixed = DesktopOwnEntries(desktop).size() + LocalNetworkExceptions().size();
  if (text.size() > kMaxListText) {
    g_warning("The proxy exceptions are too long for the desktop settings; only the first ones are used.");
    while (list.size() > fixed && text.size() > kMaxListText) {
      list.pop_back();
      text = ListText(desktop, list);
    }
  }
  return text;
}

// What versions before the local network stayed direct wrote.
bool IsEarlierList(ProxyDesktop desktop, const std::string& text) {
  return SameListValue(desktop, text, desktop == ProxyDesktop::kGnome ? kGnomeIgnoreHosts : kKdeNoProxy);
}

// A list that begins with the desktop's loopback entries and the whole local
// network in our order is ours: no person writes that by hand.
bool HasOurSignature(ProxyDesktop desktop, const std::string& text) {
  auto entries = ListEntries(desktop, text);
  std::vector<std::string> signature = DesktopOwnEntries(desktop);
  const auto& lan = LocalNetworkExceptions();
  signature.insert(signature.end(), lan.begin(), lan.end());
  return entries.size() >= signature.size() && std::equal(signature.begin(), signature.end(), entries.begin());
}

// Without a record of what was written.
bool LooksLikeOurList(ProxyDesktop desktop, const std::string& text) {
  return IsEarlierList(desktop, text) || HasOurSignature(desktop, text);
}

// The person's list as far as one of ours still tells it: our list without
// the local network and the preference's entries. "" (the desktop's
// default) when only the loopback entries are left.
std::string RecoveredList(ProxyDesktop desktop, const std::string& ours, const std::vector<std::string>& preference) {
  std::unordered_set<std::string> added;
  for (const auto& e : LocalNetworkExceptions()) added.insert(LowerAscii(e));
  for (const auto& e : preference) added.insert(LowerAscii(e));
  std::vector<std::string> own;
  for (auto& e : ListEntries(desktop, ours)) {
    if (!added.count(LowerAscii(e))) own.push_back(std::move(e));
  }
  if (own == DesktopOwnEntries(desktop)) return "";
  return ListText(desktop, own);
}

// What a backup records as written for one desktop's list; nothing when it
// holds no usable record (a backup of an earlier version, or damaged: every
// text written begins as ours does).
std::optional<std::vector<std::string>> AppliedLists(const OrderedJson& backup, const char* section) {
  auto applied = backup.find(kApplied);
  if (applied == backup.end() || !applied->is_object()) return std::nullopt;
  auto it = applied->find(section);
  if (it == applied->end() || !it->is_array()) return std::nullopt;
  const ProxyDesktop desktop = std::strcmp(section, "gnome") == 0 ? ProxyDesktop::kGnome : ProxyDesktop::kKde;
  std::vector<std::string> texts;
  for (const auto& t : *it) {
    if (!t.is_string() || !HasOurSignature(desktop, t.get_ref<const std::string&>())) return std::nullopt;
    texts.push_back(t.get<std::string>());
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

bool IsOurList(ProxyDesktop desktop, const std::string& current, const std::optional<std::vector<std::string>>& applied) {
  if (!applied) return LooksLikeOurList(desktop, current);
  for (const auto& text : *applied) {
    if (SameListValue(desktop, current, text)) return true;
  }
  return false;
}

void SetApplied(OrderedJson& backup, const char* section, std::vector<std::string> texts) {
  if (!backup.contains(kApplied) || !backup[kApplied].is_object()) backup[kApplied] = OrderedJson::object();
  backup[kApplied][section] = std::move(texts);
}

// Drops a section and its record: restored, nothing of it is left to tell.
void DropSection(OrderedJson& backup, const char* section) {
  backup.erase(section);
  auto applied = backup.find(kApplied);
  if (applied != backup.end() && applied->is_object()) applied->erase(section);
  if (applied != backup.end() && (!applied->is_object() || applied->empty())) backup.erase(kApplied);
}

// A setting that holds what the app writes while connected, with what to
// put in its place instead: "" for the desktop's default, or the person's
// list recovered from ours.
struct OurRow {
  size_t row;
  std::string instead;
};

// The rows (table order) of GNOME settings that hold what enable sets, when
// the http or the https proxy is host:port; and the exception list whenever
// it begins as ours does.
std::vector<OurRow> OurGnomeRows(const std::array<std::string, 6>& current, const std::string& host, int port,
                                 const std::vector<std::string>& preference) {
  g_autoptr(GVariant) hostValue = g_variant_ref_sink(g_variant_new_string(host.c_str()));
  g_autofree char* quotedHost = g_variant_print(hostValue, FALSE);
  const std::array<std::string, 6> ours{"'manual'", "", quotedHost, std::to_string(port), quotedHost,
                                        std::to_string(port)};
  const bool http = SameGnomeValue(current[2], ours[2]) && SameGnomeValue(current[3], ours[3]);
  const bool https = SameGnomeValue(current[4], ours[4]) && SameGnomeValue(current[5], ours[5]);
  std::vector<OurRow> rows;
  for (size_t row = 0; row < ours.size(); ++row) {
    // A list that begins with ours is never the person's own, whatever the
    // proxy's host.
    if (row == kGnomeListRow) {
      if (HasOurSignature(ProxyDesktop::kGnome, current[row]) ||
          ((http || https) && IsEarlierList(ProxyDesktop::kGnome, current[row]))) {
        rows.push_back({row, RecoveredList(ProxyDesktop::kGnome, current[row], preference)});
      }
      continue;
    }
    if (!http && !https) continue;
    if (!http && (row == 2 || row == 3)) continue;
    if (!https && (row == 4 || row == 5)) continue;
    if (SameGnomeValue(current[row], ours[row])) rows.push_back({row, ""});
  }
  return rows;
}

// The same for the KDE keys (kKdeKeys order).
std::vector<OurRow> OurKdeRows(const std::array<std::string, 4>& current, const std::string& host, int port,
                               const std::vector<std::string>& preference) {
  const std::string url = "http://" + host + " " + std::to_string(port);
  const std::array<std::string, 4> ours{"1", url, url, ""};
  std::vector<OurRow> rows;
  const bool proxy = current[1] == url || current[2] == url;
  for (size_t row = 0; row < ours.size(); ++row) {
    if (row == kKdeListRow) {
      if (HasOurSignature(ProxyDesktop::kKde, current[row]) || (proxy && IsEarlierList(ProxyDesktop::kKde, current[row]))) {
        rows.push_back({row, RecoveredList(ProxyDesktop::kKde, current[row], preference)});
      }
    } else if (proxy && current[row] == ours[row]) {
      rows.push_back({row, ""});
    }
  }
  return rows;
}

// The backup as written, or nothing when it cannot be what enable wrote: not
// JSON (cut short, say), not an object, or a section that is not an object.
std::optional<OrderedJson> ParseBackup(const std::string& text) {
  try {
    ParseJsonStrict(text);  // UTF-8 and syntax
    OrderedJson backup = OrderedJson::parse(text);
    if (!backup.is_object()) return std::nullopt;
    for (const char* section : {"gnome", "kde"}) {
      auto it = backup.find(section);
      if (it != backup.end() && !it->is_object()) return std::nullopt;
    }
    return backup;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool HasSection(const OrderedJson& backup) { return backup.contains("gnome") || backup.contains("kde"); }

// What the backup's path holds: nothing, a usable text, or something else
// (problem says what).
struct BackupFile {
  bool exists = false;
  std::optional<std::string> text;
  std::string problem;
};

// Reads only a regular file of this user, of bounded size. A link, a pipe
// (which would block the read for ever), a device or a file another user
// put there counts as present but unusable.
Task<BackupFile> ReadBackup(std::string path) {
  BackupFile result;
  try {
    result.text = co_await ReadFileIfExists(std::move(path), {.maxBytes = kMaxBackupBytes, .ownFileOnly = true});
    result.exists = result.text.has_value();
  } catch (const AppError& e) {
    result.exists = true;
    result.problem = e.what();
  }
  co_return result;
}

// The backup's directory is private to the user; the file is replaced in one
// durable step.
Task<void> WriteDurably(const std::string& path, std::string text) {
  MakeParentFolders(path, 0700);
  co_await WriteFileDurably(path, std::move(text), 0600);
}

void RemoveFile(const std::string& file) {
  if (g_remove(file.c_str()) != 0 && errno != ENOENT) {
    throw AppError(ErrorKind::kFile, "Could not delete " + file + ": " + std::strerror(errno));
  }
}

// Keeps a damaged backup beside the real one for a look; deletes it when it
// cannot be moved.
void SetAside(const std::string& file) {
  if (!SetFileAside(file)) {
    throw AppError(ErrorKind::kFile, "Could not delete " + file + ": " + std::strerror(errno));
  }
}

// The desktop's default for a setting in gsettings' text form; "" when the
// schema is not installed here.
std::string GnomeDefaultText(const GnomeSetting& s) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return "";
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, s.schema, TRUE);
  if (!schema || !g_settings_schema_has_key(schema, s.key)) return "";
  g_autoptr(GSettingsSchemaKey) key = g_settings_schema_get_key(schema, s.key);
  g_autoptr(GVariant) value = g_settings_schema_key_get_default_value(key);
  g_autofree char* text = g_variant_print(value, FALSE);
  return text;
}

// The log's note of a setting the person changed while connected.
void LogKept(const std::string& name, const std::string& value) {
  constexpr size_t kLogged = 200;
  std::string shown = value.size() > kLogged ? value.substr(0, kLogged) + "..." : value;
  g_message("The proxy setting %s was changed while connected; keeping it as %s instead of the saved value.",
            name.c_str(), shown.c_str());
}

std::string BackupPath() {
  std::string root = localDataRoot().value_or(g_get_tmp_dir());
  return root + "/KorvelProxy/proxy-backup.json";
}

// The person's preference as saved now; none when unreadable.
Task<std::vector<std::string>> PreferredExceptions() {
  FileAppPreferenceStore store(localDataRoot());
  AppPreferences prefs = co_await store.read();
  co_return prefs.proxyBypassHosts;
}

}  // namespace

const std::vector<std::string>& LocalNetworkExceptions() {
  static const std::vector<std::string> entries{
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "fc00::/7",
      "fe80::/10",  "*.local",       "*.lan",          "*.home.arpa",    "*.localhost"};
  return entries;
}

std::vector<std::string> ProxyExceptionList(ProxyDesktop desktop, const std::vector<std::string>& own,
                                            const std::vector<std::string>& preference) {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      if (!e.empty() && seen.insert(LowerAscii(e)).second) list.push_back(e);
    }
  };
  add(DesktopOwnEntries(desktop));
  add(LocalNetworkExceptions());
  add(own);
  add(preference);
  return list;
}

std::string GnomeStringArrayText(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) {
    // A string array holds UTF-8 only; an entry that is not never reaches here
    // from GNOME or the preference, and is left out rather than mangled.
    if (g_utf8_validate(item.data(), static_cast<gssize>(item.size()), nullptr)) {
      g_variant_builder_add(&builder, "s", item.c_str());
    }
  }
  g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_builder_end(&builder));
  g_autofree char* text = g_variant_print(value, FALSE);
  return text;
}

std::string LinuxSystemProxy::_backupFile() const { return BackupPath(); }

AsyncMutex& LinuxSystemProxy::_serial() {
  // One for the process, never destroyed: every instance edits the same
  // settings and the same backup, and an ownerless run still holds it.
  static auto* serial = new AsyncMutex;
  return *serial;
}

Task<bool> LinuxSystemProxy::_gnomeAvailable() {
  try {
    auto r = co_await RunProgram(Args("gsettings", "list-keys", "org.gnome.system.proxy"));
    co_return r.success;
  } catch (const AppError& e) {
    if (!NotStarted(e)) throw;
  }
  co_return false;  // not installed
}

Task<std::optional<std::string>> LinuxSystemProxy::_kdeTool(std::string baseName, bool anyDesktop) {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  g_autofree char* upper = g_ascii_strup(desktop ? desktop : "", -1);
  if (!anyDesktop && !std::strstr(upper, "KDE")) co_return std::nullopt;
  static constexpr std::array<const char*, 2> kVersions{"6", "5"};
  for (const char* version : kVersions) {
    std::string tool = baseName + version;
    try {
      auto r = co_await RunProgram(Args(tool, "--help"));
      if (r.success) co_return tool;
    } catch (const AppError& e) {
      if (!NotStarted(e)) throw;
      // Not installed: try the next version.
    }
  }
  co_return std::nullopt;
}

Task<std::string> LinuxSystemProxy::_gsettings(std::vector<std::string> arguments) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto r = co_await RunProgram(argv);
  if (!r.success) {
    throw AppError(ErrorKind::kProcess, "gsettings " + Join(arguments) + " failed: " + TrimBlanks(r.err));
  }
  co_return TrimBlanks(r.out);
}

Task<std::string> LinuxSystemProxy::_kdeRead(std::string tool, std::string key) {
  try {
    auto r = co_await RunProgram(KdeKeyArguments(tool, key));
    co_return r.success ? TrimBlanks(r.out) : "";
  } catch (const AppError& e) {
    if (!NotStarted(e)) throw;
  }
  co_return "";
}

Task<void> LinuxSystemProxy::_kdeWrite(std::string tool, std::string key, std::string value) {
  auto argv = KdeKeyArguments(tool, key);
  // "--" so that a saved value that begins with a dash is data, not an option.
  argv.push_back("--");
  argv.push_back(value);
  auto r = co_await RunProgram(argv);
  if (!r.success) {
    throw AppError(ErrorKind::kProcess, tool + " --key " + key + " failed: " + TrimBlanks(r.err));
  }
}

Task<void> LinuxSystemProxy::_kdeDelete(std::string tool, std::string key) {
  auto argv = KdeKeyArguments(tool, key);
  argv.push_back("--delete");
  co_await RunProgram(argv);
}

Task<void> LinuxSystemProxy::_notifyKde() {
  try {
    co_await RunProgram(Args("dbus-send", "--type=signal", "/KIO/Scheduler",
                         "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"));
  } catch (const AppError& e) {
    // Only a courtesy to running KDE programs; a stalled bus was stopped.
    if (!NotStarted(e)) g_warning("%s", e.what());
  }
}

Task<void> LinuxSystemProxy::enable() {
  Lifeline::Watch watch = lifeline_.watch();
  const std::string host = this->host;
  const int port = this->port;
  const std::string portText = std::to_string(port);
  const std::string file = _backupFile();
  auto serial = co_await _serial().lock();
  if (!watch.alive()) throw AppError(ErrorKind::kCancelled, "The desktop proxy settings are no longer managed.");
  co_await _restoreIfPresent();
  // What the restore left: sections for a desktop this session cannot
  // restore, kept for one that can.
  OrderedJson left = OrderedJson::object();
  auto leftFile = co_await ReadBackup(file);
  if (leftFile.text) left = ParseBackup(*leftFile.text).value_or(OrderedJson::object());
  bool gnome = co_await _gnomeAvailable();
  auto kde = co_await _kdeTool("kwriteconfig");
  std::optional<std::string> kdeReader;
  if (kde) kdeReader = co_await _kdeTool("kreadconfig");
  if (!gnome && !kde) {
    throw AppError(ErrorKind::kUnsupported,
                   FormatText(_("KorvelProxy cannot change this desktop's proxy settings. Set the system or browser "
                                "proxy to HTTP %s port %s, or SOCKS5 %s port 1080."),
                              host.c_str(), portText.c_str(), host.c_str()));
  }

  // Settings found already on the local proxy (a crash whose backup is gone)
  // are saved as "" so that a restore puts the desktop's defaults back; a
  // list of ours as the person's entries it still tells.
  const std::vector<std::string> preference = co_await PreferredExceptions();
  OrderedJson backup = OrderedJson::object();
  std::string gnomeList;
  std::string kdeList;
  if (gnome) {
    std::array<std::string, 6> current;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      current[row] = co_await _gsettings(Args("get", kGnomeSettings[row].schema, kGnomeSettings[row].key));
    }
    for (const auto& [row, instead] : OurGnomeRows(current, host, port, preference)) current[row] = instead;
    OrderedJson values = OrderedJson::object();
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) values[GnomeName(kGnomeSettings[row])] = current[row];
    backup["gnome"] = std::move(values);
    gnomeList = ConnectedListText(ProxyDesktop::kGnome, current[kGnomeListRow], preference);
  } else if (left.contains("gnome")) {
    backup["gnome"] = left["gnome"];
  }
  if (kde) {
    std::array<std::string, 4> current;
    if (kdeReader) {
      for (size_t row = 0; row < kKdeKeys.size(); ++row) current[row] = co_await _kdeRead(*kdeReader, kKdeKeys[row]);
    }
    for (const auto& [row, instead] : OurKdeRows(current, host, port, preference)) current[row] = instead;
    OrderedJson values = OrderedJson::object();
    for (size_t row = 0; row < kKdeKeys.size(); ++row) values[kKdeKeys[row]] = current[row];
    backup["kde"] = std::move(values);
    kdeList = ConnectedListText(ProxyDesktop::kKde, current[kKdeListRow], preference);
  } else if (left.contains("kde")) {
    backup["kde"] = left["kde"];
  }
  // What is written while connected, for the restore to tell it from a list
  // the person changed meanwhile; a section kept for another session keeps
  // its own record.
  const auto keepRecord = [&](const char* section) {
    if (auto kept = AppliedLists(left, section); kept && backup.contains(section)) SetApplied(backup, section, *kept);
  };
  if (gnome) {
    SetApplied(backup, "gnome", {gnomeList});
  } else {
    keepRecord("gnome");
  }
  if (kde) {
    SetApplied(backup, "kde", {kdeList});
  } else {
    keepRecord("kde");
  }
  // Nothing is changed yet; without an owner nobody would ever restore it.
  if (!watch.alive()) throw AppError(ErrorKind::kCancelled, "The desktop proxy settings are no longer managed.");
  co_await WriteDurably(file, backup.dump(2) + "\n");

  std::exception_ptr failure;
  try {
    if (gnome) {
      const auto& rows = kGnomeSettings;
      co_await _gsettings(Args("set", rows[2].schema, rows[2].key, host));
      co_await _gsettings(Args("set", rows[3].schema, rows[3].key, portText));
      co_await _gsettings(Args("set", rows[4].schema, rows[4].key, host));
      co_await _gsettings(Args("set", rows[5].schema, rows[5].key, portText));
      co_await _gsettings(Args("set", rows[1].schema, rows[1].key, gnomeList));
      co_await _gsettings(Args("set", rows[0].schema, rows[0].key, "manual"));
    }
    if (kde) {
      const std::string proxyUrl = "http://" + host + " " + portText;
      co_await _kdeWrite(*kde, "httpProxy", proxyUrl);
      co_await _kdeWrite(*kde, "httpsProxy", proxyUrl);
      co_await _kdeWrite(*kde, "NoProxyFor", kdeList);
      co_await _kdeWrite(*kde, "ProxyType", "1");
      co_await _notifyKde();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Without an owner the backup stays for the next start to repair.
  if (failure && watch.alive()) {
    try {
      co_await _restoreFrom(file);
    } catch (const std::exception& e) {
      // The backup stays for the next attempt; the caller needs the cause.
      g_warning("Restoring the proxy settings failed: %s", e.what());
    }
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> LinuxSystemProxy::_resetOurSettings(std::string host, int port) {
  const std::vector<std::string> preference = co_await PreferredExceptions();
  if (co_await _gnomeAvailable()) {
    std::array<std::string, 6> current;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      current[row] = co_await _gsettings(Args("get", kGnomeSettings[row].schema, kGnomeSettings[row].key));
    }
    // Table order, "mode" first: with no backup to come back to, a reset cut
    // short must leave the proxy off, and a host and port pair still whole
    // is found again by the next attempt.
    for (const auto& [row, instead] : OurGnomeRows(current, host, port, preference)) {
      const auto& s = kGnomeSettings[row];
      if (instead.empty()) {
        co_await _gsettings(Args("reset", s.schema, s.key));
      } else {
        co_await _gsettings(Args("set", s.schema, s.key, instead));
      }
    }
  }
  // Whatever the session: KDE's settings may be on the local proxy from a
  // KDE session, and nothing is left to restore them from later.
  auto reader = co_await _kdeTool("kreadconfig", true);
  std::optional<std::string> writer;
  if (reader) writer = co_await _kdeTool("kwriteconfig", true);
  if (writer) {
    std::array<std::string, 4> current;
    for (size_t row = 0; row < kKdeKeys.size(); ++row) current[row] = co_await _kdeRead(*reader, kKdeKeys[row]);
    auto rows = OurKdeRows(current, host, port, preference);
    // A fresh kioslaverc has none of these keys: no proxy. "ProxyType" goes
    // first, as "mode" does for GNOME.
    for (const auto& [row, instead] : rows) {
      if (instead.empty()) {
        co_await _kdeDelete(*writer, kKdeKeys[row]);
      } else {
        co_await _kdeWrite(*writer, kKdeKeys[row], instead);
      }
    }
    if (!rows.empty()) co_await _notifyKde();
  }
}

Task<void> LinuxSystemProxy::_restoreFrom(std::string file) {
  // Cleared on every way out, but only while the owner still exists.
  struct Flag {
    bool* restoring;
    Lifeline::Watch watch;
    ~Flag() {
      if (watch.alive()) *restoring = false;
    }
  };
  _restoring = true;
  Flag flag{&_restoring, lifeline_.watch()};
  std::string* notice = &_notice;
  const std::string host = this->host;
  const int port = this->port;
  // From here on only static steps and locals: a restore that has begun
  // finishes even when its owner goes away meanwhile.
  BackupFile found = co_await ReadBackup(file);
  if (!found.exists) co_return;  // already restored by someone else
  std::optional<OrderedJson> parsed;
  if (found.text) {
    parsed = ParseBackup(*found.text);
  } else {
    g_warning("Not using %s: %s", file.c_str(), found.problem.c_str());
  }
  if (!parsed) {
    // Nothing to restore from: take back what is still ours and say so.
    co_await _resetOurSettings(host, port);
    SetAside(file);
    if (flag.watch.alive()) *notice = _(kDamagedNotice);
    co_return;
  }
  OrderedJson backup = std::move(*parsed);
  bool bad = false;
  bool restored = false;

  // Saved values that point at host:port (an earlier version could save
  // them) are put back as the desktop's defaults. A setting that no longer
  // holds what enable wrote was changed by the person while connected: it
  // is theirs and stays.
  const std::vector<std::string> preference = co_await PreferredExceptions();
  auto gnome = backup.find("gnome");
  if (gnome != backup.end() && co_await _gnomeAvailable()) {
    std::array<std::string, 6> saved;
    bool listBad = false;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      bool rowBad = false;
      saved[row] = SavedValue(*gnome, GnomeName(kGnomeSettings[row]), &rowBad);
      if (!saved[row].empty() && !FitsGnomeSetting(kGnomeSettings[row], saved[row])) {
        rowBad = true;
        saved[row].clear();
      }
      bad = bad || rowBad;
      if (row == kGnomeListRow) listBad = rowBad;
    }
    for (const auto& [row, instead] : OurGnomeRows(saved, host, port, preference)) saved[row] = instead;
    std::array<std::string, 6> current;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      current[row] = co_await _gsettings(Args("get", kGnomeSettings[row].schema, kGnomeSettings[row].key));
    }
    const auto applied = AppliedLists(backup, "gnome");
    // A saved list of no use: the person's entries as far as ours tells them.
    if (listBad && IsOurList(ProxyDesktop::kGnome, current[kGnomeListRow], applied)) {
      saved[kGnomeListRow] = RecoveredList(ProxyDesktop::kGnome, current[kGnomeListRow], preference);
    }
    g_autoptr(GVariant) hostValue = g_variant_ref_sink(g_variant_new_string(host.c_str()));
    g_autofree char* quotedHost = g_variant_print(hostValue, FALSE);
    const std::array<std::string, 6> ours{"'manual'", "", quotedHost, std::to_string(port), quotedHost,
                                          std::to_string(port)};
    for (size_t row = saved.size(); row-- > 0;) {
      const auto& s = kGnomeSettings[row];
      const bool stillOurs = row == kGnomeListRow ? IsOurList(ProxyDesktop::kGnome, current[row], applied)
                                                  : SameGnomeValue(current[row], ours[row]);
      if (!stillOurs) {
        const std::string before = saved[row].empty() ? GnomeDefaultText(s) : saved[row];
        if (!SameGnomeValue(current[row], before)) LogKept(GnomeName(s), current[row]);
      } else if (!saved[row].empty()) {
        co_await _gsettings(Args("set", s.schema, s.key, saved[row]));
      } else {
        co_await _gsettings(Args("reset", s.schema, s.key));
      }
    }
    DropSection(backup, "gnome");
    restored = true;
  }
  auto tool = co_await _kdeTool("kwriteconfig");
  auto kde = backup.find("kde");
  if (kde != backup.end() && tool) {
    std::array<std::string, 4> saved;
    bool listBad = false;
    for (size_t row = 0; row < kKdeKeys.size(); ++row) {
      bool rowBad = false;
      saved[row] = SavedValue(*kde, kKdeKeys[row], &rowBad);
      bad = bad || rowBad;
      if (row == kKdeListRow) listBad = rowBad;
    }
    for (const auto& [row, instead] : OurKdeRows(saved, host, port, preference)) saved[row] = instead;
    // Without a reader nothing tells a change of the person's: all is restored.
    std::optional<std::array<std::string, 4>> current;
    if (auto reader = co_await _kdeTool("kreadconfig")) {
      current.emplace();
      for (size_t row = 0; row < kKdeKeys.size(); ++row) (*current)[row] = co_await _kdeRead(*reader, kKdeKeys[row]);
    }
    const auto applied = AppliedLists(backup, "kde");
    if (listBad && current && IsOurList(ProxyDesktop::kKde, (*current)[kKdeListRow], applied)) {
      saved[kKdeListRow] = RecoveredList(ProxyDesktop::kKde, (*current)[kKdeListRow], preference);
    }
    const std::string url = "http://" + host + " " + std::to_string(port);
    const std::array<std::string, 4> ours{"1", url, url, ""};
    for (size_t row = 0; row < kKdeKeys.size(); ++row) {
      const bool stillOurs = !current || (row == kKdeListRow ? IsOurList(ProxyDesktop::kKde, (*current)[row], applied)
                                                             : (*current)[row] == ours[row]);
      if (!stillOurs) {
        if ((*current)[row] != saved[row]) LogKept(std::string("kioslaverc ") + kKdeKeys[row], (*current)[row]);
      } else if (!saved[row].empty()) {
        co_await _kdeWrite(*tool, kKdeKeys[row], saved[row]);
      } else {
        co_await _kdeDelete(*tool, kKdeKeys[row]);
      }
    }
    co_await _notifyKde();
    DropSection(backup, "kde");
    restored = true;
  }
  // A section left for another session keeps the file.
  if (!HasSection(backup)) {
    RemoveFile(file);
  } else if (restored) {
    co_await WriteDurably(file, backup.dump(2) + "\n");
  }
  if (bad && flag.watch.alive()) *notice = _(kDamagedNotice);
}

Task<void> LinuxSystemProxy::_restoreIfPresent() {
  const std::string file = _backupFile();
  // A link counts even when it leads nowhere: it is set aside like any damage.
  if (g_file_test(file.c_str(), static_cast<GFileTest>(G_FILE_TEST_EXISTS | G_FILE_TEST_IS_SYMLINK))) {
    co_await _restoreFrom(file);
  }
}

Task<void> LinuxSystemProxy::disable() {
  Lifeline::Watch watch = lifeline_.watch();
  auto serial = co_await _serial().lock();
  if (!watch.alive()) throw AppError(ErrorKind::kCancelled, "The desktop proxy settings are no longer managed.");
  co_await _restoreIfPresent();
}

Task<void> LinuxSystemProxy::restoreStale() {
  Lifeline::Watch watch = lifeline_.watch();
  auto serial = co_await _serial().lock();
  if (!watch.alive()) throw AppError(ErrorKind::kCancelled, "The desktop proxy settings are no longer managed.");
  co_await _restoreIfPresent();
}

Task<void> LinuxSystemProxy::rewriteExceptions() {
  auto serial = co_await _serial().lock();
  const std::string file = BackupPath();
  BackupFile found = co_await ReadBackup(file);
  if (!found.text) co_return;  // not connected, or a damaged backup for the restore to handle
  std::optional<OrderedJson> parsed = ParseBackup(*found.text);
  if (!parsed) co_return;
  OrderedJson backup = std::move(*parsed);
  const std::vector<std::string> preference = co_await PreferredExceptions();

  // Each desktop handled now whose list still is the one written: its new
  // text. The record names both texts while the list changes, so a crash in
  // between leaves either of them recognised as ours.
  std::optional<std::string> gnomeList;
  std::optional<std::string> kdeTool;
  std::optional<std::string> kdeList;
  OrderedJson during = backup;
  if (backup.contains("gnome") && co_await _gnomeAvailable()) {
    const auto& row = kGnomeSettings[kGnomeListRow];
    const std::string current = co_await _gsettings(Args("get", row.schema, row.key));
    const auto applied = AppliedLists(backup, "gnome");
    bool bad = false;
    const std::string next =
        ConnectedListText(ProxyDesktop::kGnome, SavedValue(backup["gnome"], GnomeName(row), &bad), preference);
    if (!IsOurList(ProxyDesktop::kGnome, current, applied)) {
      LogKept(GnomeName(row), current);
    } else if (!SameGnomeValue(current, next)) {
      gnomeList = next;
      SetApplied(during, "gnome", {current, next});
      SetApplied(backup, "gnome", {next});
    }
  }
  if (backup.contains("kde")) kdeTool = co_await _kdeTool("kwriteconfig");
  std::optional<std::string> kdeReader;
  if (kdeTool) kdeReader = co_await _kdeTool("kreadconfig");
  if (kdeTool && kdeReader) {
    const std::string current = co_await _kdeRead(*kdeReader, kKdeKeys[kKdeListRow]);
    const auto applied = AppliedLists(backup, "kde");
    bool bad = false;
    const std::string next =
        ConnectedListText(ProxyDesktop::kKde, SavedValue(backup["kde"], kKdeKeys[kKdeListRow], &bad), preference);
    if (!IsOurList(ProxyDesktop::kKde, current, applied)) {
      LogKept(std::string("kioslaverc ") + kKdeKeys[kKdeListRow], current);
    } else if (current != next) {
      kdeList = next;
      SetApplied(during, "kde", {current, next});
      SetApplied(backup, "kde", {next});
    }
  }
  if (!gnomeList && !kdeList) co_return;
  co_await WriteDurably(file, during.dump(2) + "\n");
  if (gnomeList) {
    const auto& row = kGnomeSettings[kGnomeListRow];
    co_await _gsettings(Args("set", row.schema, row.key, *gnomeList));
  }
  if (kdeList) {
    co_await _kdeWrite(*kdeTool, kKdeKeys[kKdeListRow], *kdeList);
    co_await _notifyKde();
  }
  co_await WriteDurably(file, backup.dump(2) + "\n");
}

Task<std::vector<std::string>> LinuxSystemProxy::exceptionsForPrograms() {
  const std::vector<std::string> preference = co_await PreferredExceptions();
  std::vector<std::string> own;
  BackupFile found = co_await ReadBackup(BackupPath());
  if (auto parsed = found.text ? ParseBackup(*found.text) : std::nullopt; parsed && parsed->contains("gnome")) {
    bool bad = false;
    own = GnomeListEntries(SavedValue((*parsed)["gnome"], GnomeName(kGnomeSettings[kGnomeListRow]), &bad));
  }
  co_return ProxyExceptionList(ProxyDesktop::kGnome, own, preference);
}

}  // namespace korvel::app
