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
constexpr char kGnomeIgnoreHosts[] = "['localhost', '127.0.0.0/8', '::1']";

constexpr std::array<const char*, 4> kKdeKeys{"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};
constexpr char kKdeFile[] = "kioslaverc";
constexpr char kKdeGroup[] = "Proxy Settings";
constexpr char kKdeNoProxy[] = "localhost,127.0.0.1,::1";

// Far more than any desktop's proxy settings take; also a bound on what a
// file put in the backup's place can make the app read.
constexpr size_t kMaxBackupBytes = 1 << 20;
// A program argument may not exceed 128 KiB: a longer saved value could never
// be written back, and failing on it would fail every restore.
constexpr size_t kMaxSavedValue = 64 << 10;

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

// The rows (table order) of GNOME settings that hold what enable sets, when
// the http or the https proxy is host:port; none when neither is.
std::vector<size_t> OurGnomeRows(const std::array<std::string, 6>& current, const std::string& host, int port) {
  g_autoptr(GVariant) hostValue = g_variant_ref_sink(g_variant_new_string(host.c_str()));
  g_autofree char* quotedHost = g_variant_print(hostValue, FALSE);
  const std::array<std::string, 6> ours{"'manual'", kGnomeIgnoreHosts, quotedHost, std::to_string(port),
                                        quotedHost, std::to_string(port)};
  const bool http = SameGnomeValue(current[2], ours[2]) && SameGnomeValue(current[3], ours[3]);
  const bool https = SameGnomeValue(current[4], ours[4]) && SameGnomeValue(current[5], ours[5]);
  std::vector<size_t> rows;
  if (!http && !https) return rows;
  for (size_t row = 0; row < ours.size(); ++row) {
    if (!http && (row == 2 || row == 3)) continue;
    if (!https && (row == 4 || row == 5)) continue;
    if (SameGnomeValue(current[row], ours[row])) rows.push_back(row);
  }
  return rows;
}

// The same for the KDE keys (kKdeKeys order).
std::vector<size_t> OurKdeRows(const std::array<std::string, 4>& current, const std::string& host, int port) {
  const std::string url = "http://" + host + " " + std::to_string(port);
  const std::array<std::string, 4> ours{"1", url, url, kKdeNoProxy};
  std::vector<size_t> rows;
  if (current[1] != url && current[2] != url) return rows;
  for (size_t row = 0; row < ours.size(); ++row) {
    if (current[row] == ours[row]) rows.push_back(row);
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

// Keeps a damaged backup beside the real one for a look, replacing an older
// one; deletes it when it cannot be moved.
void SetAside(const std::string& file) {
  const std::string aside = file + ".damaged";
  if (g_rename(file.c_str(), aside.c_str()) == 0) return;
  // An older one of another kind (a file where this is a folder) is in the way.
  if (g_remove(aside.c_str()) == 0 && g_rename(file.c_str(), aside.c_str()) == 0) return;
  g_warning("Could not move %s aside: %s", file.c_str(), std::strerror(errno));
  RemoveFile(file);
}

}  // namespace

std::string LinuxSystemProxy::_backupFile() const {
  std::string root = localDataRoot().value_or(g_get_tmp_dir());
  return root + "/KorvelProxy/proxy-backup.json";
}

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
  // are saved as "" so that a restore puts the desktop's defaults back.
  OrderedJson backup = OrderedJson::object();
  if (gnome) {
    std::array<std::string, 6> current;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      current[row] = co_await _gsettings(Args("get", kGnomeSettings[row].schema, kGnomeSettings[row].key));
    }
    for (size_t row : OurGnomeRows(current, host, port)) current[row].clear();
    OrderedJson values = OrderedJson::object();
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) values[GnomeName(kGnomeSettings[row])] = current[row];
    backup["gnome"] = std::move(values);
  } else if (left.contains("gnome")) {
    backup["gnome"] = left["gnome"];
  }
  if (kde) {
    std::array<std::string, 4> current;
    if (kdeReader) {
      for (size_t row = 0; row < kKdeKeys.size(); ++row) current[row] = co_await _kdeRead(*kdeReader, kKdeKeys[row]);
    }
    for (size_t row : OurKdeRows(current, host, port)) current[row].clear();
    OrderedJson values = OrderedJson::object();
    for (size_t row = 0; row < kKdeKeys.size(); ++row) values[kKdeKeys[row]] = current[row];
    backup["kde"] = std::move(values);
  } else if (left.contains("kde")) {
    backup["kde"] = left["kde"];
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
      co_await _gsettings(Args("set", rows[1].schema, rows[1].key, kGnomeIgnoreHosts));
      co_await _gsettings(Args("set", rows[0].schema, rows[0].key, "manual"));
    }
    if (kde) {
      const std::string proxyUrl = "http://" + host + " " + portText;
      co_await _kdeWrite(*kde, "httpProxy", proxyUrl);
      co_await _kdeWrite(*kde, "httpsProxy", proxyUrl);
      co_await _kdeWrite(*kde, "NoProxyFor", kKdeNoProxy);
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
  if (co_await _gnomeAvailable()) {
    std::array<std::string, 6> current;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      current[row] = co_await _gsettings(Args("get", kGnomeSettings[row].schema, kGnomeSettings[row].key));
    }
    // Table order, "mode" first: with no backup to come back to, a reset cut
    // short must leave the proxy off, and a host and port pair still whole
    // is found again by the next attempt.
    for (size_t row : OurGnomeRows(current, host, port)) {
      co_await _gsettings(Args("reset", kGnomeSettings[row].schema, kGnomeSettings[row].key));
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
    auto rows = OurKdeRows(current, host, port);
    // A fresh kioslaverc has none of these keys: no proxy. "ProxyType" goes
    // first, as "mode" does for GNOME.
    for (size_t row : rows) co_await _kdeDelete(*writer, kKdeKeys[row]);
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
  // them) are put back as the desktop's defaults.
  auto gnome = backup.find("gnome");
  if (gnome != backup.end() && co_await _gnomeAvailable()) {
    std::array<std::string, 6> saved;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      saved[row] = SavedValue(*gnome, GnomeName(kGnomeSettings[row]), &bad);
      if (!saved[row].empty() && !FitsGnomeSetting(kGnomeSettings[row], saved[row])) {
        bad = true;
        saved[row].clear();
      }
    }
    for (size_t row : OurGnomeRows(saved, host, port)) saved[row].clear();
    for (size_t row = saved.size(); row-- > 0;) {
      const auto& s = kGnomeSettings[row];
      if (!saved[row].empty()) {
        co_await _gsettings(Args("set", s.schema, s.key, saved[row]));
      } else {
        co_await _gsettings(Args("reset", s.schema, s.key));
      }
    }
    backup.erase("gnome");
    restored = true;
  }
  auto tool = co_await _kdeTool("kwriteconfig");
  auto kde = backup.find("kde");
  if (kde != backup.end() && tool) {
    std::array<std::string, 4> saved;
    for (size_t row = 0; row < kKdeKeys.size(); ++row) saved[row] = SavedValue(*kde, kKdeKeys[row], &bad);
    for (size_t row : OurKdeRows(saved, host, port)) saved[row].clear();
    for (size_t row = 0; row < kKdeKeys.size(); ++row) {
      if (!saved[row].empty()) {
        co_await _kdeWrite(*tool, kKdeKeys[row], saved[row]);
      } else {
        co_await _kdeDelete(*tool, kKdeKeys[row]);
      }
    }
    co_await _notifyKde();
    backup.erase("kde");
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

}  // namespace korvel::app
