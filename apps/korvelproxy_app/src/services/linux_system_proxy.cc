#include "src/services/linux_system_proxy.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "src/services/credential_store.h"
#include "src/support/ascii_text.h"
#include "src/support/file_util.h"
#include "src/support/gio_await.h"
#include "src/support/json_decode.h"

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

constexpr char kInvalidBackup[] = "Invalid KorvelProxy proxy backup.";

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
Task<ProgramResult> RunProgram(std::vector<std::string> argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GErrorPtr error;
  GRef<GSubprocess> process(g_subprocess_newv(
      args.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      error.out()));
  if (!process) throw AppError(ErrorKind::kProcess, argv[0] + " could not be started: " + error->message);
  TimeLimit limit(LinuxSystemProxy::kProgramLimit);
  auto stalled = [&]() {
    g_subprocess_force_exit(process.get());
    return AppError(ErrorKind::kTimeout, Join(argv) + " did not finish within " +
                                             std::to_string(LinuxSystemProxy::kProgramLimit.count() / 1000) +
                                             " seconds and was stopped.");
  };
  // Empty input: the program sees end of file, never our own stdin.
  GBytes* input = g_bytes_new_static("", 0);
  auto done = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_communicate_async(process.get(), input, limit.cancellable(), cb, data);
  });
  g_bytes_unref(input);
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  if (!g_subprocess_communicate_finish(process.get(), done.get(), &out, &err, error.out())) {
    if (limit.expired()) throw stalled();
    throw AppError(ErrorKind::kProcess, argv[0] + " failed: " + error->message);
  }
  ProgramResult result;
  result.out = BytesText(out);
  result.err = BytesText(err);
  if (out) g_bytes_unref(out);
  if (err) g_bytes_unref(err);
  // communicate returns once the pipes end; the exit status needs the wait.
  auto exited = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_wait_async(process.get(), limit.cancellable(), cb, data);
  });
  if (!g_subprocess_wait_finish(process.get(), exited.get(), nullptr) && limit.expired()) throw stalled();
  result.success = g_subprocess_get_successful(process.get());
  co_return result;
}

// Only a program that could not be started counts as absent; one that
// stalled is a failure to report.
bool NotStarted(const AppError& e) { return e.kind() == ErrorKind::kProcess; }

std::vector<std::string> KdeKeyArguments(const std::string& tool, const std::string& key) {
  return {tool, "--file", kKdeFile, "--group", kKdeGroup, "--key", key};
}

bool IsNonEmptyString(const Json& object, const std::string& name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

Task<void> WriteInOnePiece(const std::string& path, std::string text) {
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    throw AppError(ErrorKind::kFile, std::string("Could not create ") + dir + ": " + std::strerror(errno));
  }
  // g_file_replace writes a temporary file and renames it over the target on
  // close, so a crash never leaves half a backup behind.
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_replace_contents_async(file.get(), text.data(), text.size(), nullptr, FALSE,
                                  G_FILE_CREATE_PRIVATE, nullptr, cb, data);
  });
  GErrorPtr error;
  if (!g_file_replace_contents_finish(file.get(), result.get(), nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
  }
}

}  // namespace

std::string LinuxSystemProxy::_backupFile() const {
  std::string root = localDataRoot().value_or(g_get_tmp_dir());
  return root + "/KorvelProxy/proxy-backup.json";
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

Task<std::optional<std::string>> LinuxSystemProxy::_kdeTool(std::string baseName) {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  g_autofree char* upper = g_ascii_strup(desktop ? desktop : "", -1);
  if (!std::strstr(upper, "KDE")) co_return std::nullopt;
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

Task<std::string> LinuxSystemProxy::_kdeRead(std::string key) {
  auto tool = co_await _kdeTool("kreadconfig");
  if (!tool) co_return "";
  try {
    auto r = co_await RunProgram(KdeKeyArguments(*tool, key));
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
  const std::string portText = std::to_string(port);
  const std::string file = _backupFile();
  auto serial = co_await _serial.lock();
  co_await _restoreIfPresent();
  bool gnome = co_await _gnomeAvailable();
  auto kde = co_await _kdeTool("kwriteconfig");
  if (!gnome && !kde) {
    throw AppError(ErrorKind::kUnsupported,
                   "KorvelProxy cannot change this desktop's proxy settings. Set the system or browser proxy to HTTP " +
                       host + " port " + portText + ", or SOCKS5 " + host + " port 1080.");
  }

  OrderedJson backup = OrderedJson::object();
  if (gnome) {
    OrderedJson values = OrderedJson::object();
    for (const auto& s : kGnomeSettings) values[GnomeName(s)] = co_await _gsettings(Args("get", s.schema, s.key));
    backup["gnome"] = std::move(values);
  }
  if (kde) {
    OrderedJson values = OrderedJson::object();
    for (const char* key : kKdeKeys) values[key] = co_await _kdeRead(key);
    backup["kde"] = std::move(values);
  }
  // Nothing is changed yet; without an owner nobody would ever restore it.
  if (!watch.alive()) throw AppError(ErrorKind::kCancelled, "The desktop proxy settings are no longer managed.");
  co_await WriteInOnePiece(file, backup.dump(2) + "\n");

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
  // From here on only static steps and locals: a restore that has begun
  // finishes even when its owner goes away meanwhile.
  auto text = co_await ReadFileIfExists(file);
  if (!text) co_return;  // already restored by someone else
  Json backup;
  try {
    backup = ParseJsonStrict(*text);
  } catch (const AppError&) {
    throw AppError(ErrorKind::kFormat, kInvalidBackup);
  }
  if (!backup.is_object()) throw AppError(ErrorKind::kFormat, kInvalidBackup);

  auto gnome = backup.find("gnome");
  bool gnomeSection = gnome != backup.end() && gnome->is_object();
  if (gnomeSection) gnomeSection = co_await _gnomeAvailable();
  if (gnomeSection) {
    for (auto it = kGnomeSettings.rbegin(); it != kGnomeSettings.rend(); ++it) {
      std::string name = GnomeName(*it);
      if (IsNonEmptyString(*gnome, name)) {
        co_await _gsettings(Args("set", it->schema, it->key, (*gnome)[name].get<std::string>()));
      } else {
        co_await _gsettings(Args("reset", it->schema, it->key));
      }
    }
  }
  auto tool = co_await _kdeTool("kwriteconfig");
  auto kde = backup.find("kde");
  if (kde != backup.end() && kde->is_object() && tool) {
    for (const char* key : kKdeKeys) {
      if (IsNonEmptyString(*kde, key)) {
        co_await _kdeWrite(*tool, key, (*kde)[key].get<std::string>());
      } else {
        auto argv = KdeKeyArguments(*tool, key);
        argv.push_back("--delete");
        co_await RunProgram(argv);
      }
    }
    co_await _notifyKde();
  }
  if (g_remove(file.c_str()) != 0 && errno != ENOENT) {
    throw AppError(ErrorKind::kFile, "Could not delete " + file + ": " + std::strerror(errno));
  }
}

Task<void> LinuxSystemProxy::_restoreIfPresent() {
  const std::string file = _backupFile();
  if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) co_await _restoreFrom(file);
}

Task<void> LinuxSystemProxy::disable() {
  auto serial = co_await _serial.lock();
  co_await _restoreIfPresent();
}

Task<void> LinuxSystemProxy::restoreStale() {
  auto serial = co_await _serial.lock();
  co_await _restoreIfPresent();
}

}  // namespace korvel::app
