#include "src/services/linux_desktop.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <optional>

#include "embedder/bundle_dir.h"
#include "src/services/app_update_service.h"
#include "src/support/file_util.h"
#include "src/support/gio_await.h"

namespace korvel::app {
namespace {


Task<void> CopyOver(const std::string& source, const std::string& target) {
  GRef<GFile> from(g_file_new_for_path(source.c_str()));
  GRef<GFile> to(g_file_new_for_path(target.c_str()));
  auto copied = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_copy_async(from.get(), to.get(), G_FILE_COPY_OVERWRITE, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr, cb,
                      data);
  });
  GErrorPtr error;
  if (!g_file_copy_finish(from.get(), copied.get(), error.out())) {
    throw AppError(ErrorKind::kFile, std::string("Could not copy the icon: ") + error->message);
  }
}

}  // namespace

// A relative value counts as unset: it would name a folder below wherever
// the app happened to be started.
std::string _xdg(const char* variable, const std::string& fallback) {
  const char* value = g_getenv(variable);
  return value && g_path_is_absolute(value) ? std::string(value) : fallback;
}

// An Exec argument, then a string value: a '%' doubled (or a launcher reads
// a field code), and line breaks escaped (or they end the key and the rest
// of the path becomes lines of the entry).
std::string _quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string _entry(const std::string& command) {
  std::string id = kApplicationId;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=KorvelProxy VPN\n"
         "Comment=Free VPN by the KorvelProxy community\n"
         "Exec=" + command + "\n"
         "Icon=" + id + "\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "StartupWMClass=" + id + "\n";
}

// Only our own regular file is compared; anything else at the path (a link,
// a device) is replaced by the entry, never written through.
Task<void> _write(std::string file, std::string text) {
  std::optional<std::string> existing;
  try {
    existing = co_await ReadFileIfExists(file, {.ownFileOnly = true});
  } catch (const AppError& e) {
    if (e.kind() != ErrorKind::kFile) throw;
  }
  if (existing && *existing == text) co_return;
  MakeParentFolders(file, 0755);
  GRef<GFile> target(g_file_new_for_path(file.c_str()));
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  auto written = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_replace_contents_bytes_async(target.get(), bytes, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION,
                                        nullptr, cb, data);
  });
  g_bytes_unref(bytes);
  GErrorPtr error;
  if (!g_file_replace_contents_finish(target.get(), written.get(), nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, std::string("Could not write ") + file + ": " + error->message);
  }
}

Task<void> installLinuxDesktopEntries(std::optional<bool> startAtLogin) {
  return _installLinuxDesktopEntries(embedder::BundleDirectory(), startAtLogin);
}

bool startAtLoginByDefault() { return linuxAppImage().has_value(); }

std::string _autostartPath() {
  std::string home = _xdg("HOME", "");
  if (home.empty()) return "";
  return _xdg("XDG_CONFIG_HOME", home + "/.config") + "/autostart/" + kApplicationId + ".desktop";
}

std::string _menuEntry(const std::string& command) {
  return _entry(command) +
         "Actions=Connect;Disconnect;\n"
         "\n[Desktop Action Connect]\nName=Connect\nExec=" + command + " --connect\n"
         "\n[Desktop Action Disconnect]\nName=Disconnect\nExec=" + command + " --disconnect\n";
}

namespace {

std::string AutostartText(const std::string& command) {
  return _entry(command + " --background") + "X-GNOME-Autostart-enabled=true\n";
}

// An APPIMAGE that is not ours was inherited from another application image.
// Entries that an earlier run wrote for exactly that path would start the
// other program; they are turned to the installed program instead. Anything
// else (another image's entries, entries the user edited) stays.
Task<void> RepointBorrowedEntries(std::string borrowed, std::string installed, std::string applications,
                                  std::string autostart) {
  std::string theirs = _quoted(borrowed);
  std::string ours = _quoted(installed);
  // Earlier runs wrote the menu entry with or without its actions.
  const std::optional<std::string> menu = co_await ReadFileIfExists(applications);
  if (menu == std::optional<std::string>(_entry(theirs)) || menu == std::optional<std::string>(_menuEntry(theirs))) {
    co_await _write(applications, _menuEntry(ours));
  }
  if (co_await ReadFileIfExists(autostart) == std::optional<std::string>(AutostartText(theirs))) {
    co_await _write(autostart, AutostartText(ours));
  }
}

}  // namespace

namespace {
// The command that starts this app: its own AppImage, else the installed
// program; "" when neither is known.
std::string LaunchCommand(const std::string& executableDir) {
  if (auto appImage = linuxAppImage()) return _quoted(*appImage);
  if (executableDir.empty()) return "";
  return _quoted(executableDir + "/korvelproxy");
}
}  // namespace

namespace {
// Whether an entry of this app's name in the system's autostart folders
// would start it at login for every user.
bool SystemAutostartEntryExists() {
  const std::string dirs = _xdg("XDG_CONFIG_DIRS", "/etc/xdg");
  g_auto(GStrv) parts = g_strsplit(dirs.c_str(), ":", -1);
  for (char** dir = parts; *dir; ++dir) {
    if (!g_path_is_absolute(*dir)) continue;
    const std::string entry = std::string(*dir) + "/autostart/" + kApplicationId + ".desktop";
    if (g_file_test(entry.c_str(), G_FILE_TEST_EXISTS)) return true;
  }
  return false;
}
}  // namespace

Task<void> setStartAtLogin(bool on) { return _setStartAtLogin(embedder::BundleDirectory(), on); }

Task<void> _setStartAtLogin(std::string executableDir, bool on) {
  const std::string autostart = _autostartPath();
  if (autostart.empty()) co_return;
  if (!on) {
    // Removing ours would let the system's entry start the app: a hidden
    // entry of the same name is how a user turns that one off.
    if (SystemAutostartEntryExists()) {
      std::string command = LaunchCommand(executableDir);
      if (command.empty()) command = "korvelproxy";
      // Built before the wait: GCC destroys a conditional's temporary twice
      // inside a co_await expression.
      const std::string hidden = _entry(command) + "Hidden=true\n";
      co_await _write(autostart, hidden);
      co_return;
    }
    if (g_unlink(autostart.c_str()) != 0 && errno != ENOENT) {
      throw AppError(ErrorKind::kFile, "Could not remove " + autostart + ": " + g_strerror(errno));
    }
    co_return;
  }
  const std::string command = LaunchCommand(executableDir);
  if (command.empty()) co_return;
  co_await _write(autostart, AutostartText(command));
}

Task<void> _installLinuxDesktopEntries(std::string executableDir, std::optional<bool> startAtLogin) {
  std::optional<std::string> appImage = linuxAppImage();
  std::string home = _xdg("HOME", "");
  if (home.empty()) co_return;
  std::string dataHome = _xdg("XDG_DATA_HOME", home + "/.local/share");
  std::string configHome = _xdg("XDG_CONFIG_HOME", home + "/.config");
  std::string id = kApplicationId;
  std::string applications = dataHome + "/applications/" + id + ".desktop";
  std::string autostart = configHome + "/autostart/" + id + ".desktop";
  if (!appImage) {
    std::string inherited = _xdg("APPIMAGE", "");
    try {
      if (!inherited.empty() && !executableDir.empty()) {
        co_await RepointBorrowedEntries(inherited, executableDir + "/korvelproxy", applications, autostart);
      }
      // An installed package starts at login only when asked to. A chosen
      // off is applied on every start too: one that failed before is
      // tried again.
      if (startAtLogin) co_await _setStartAtLogin(executableDir, *startAtLogin);
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::kFile) throw;
    }
    co_return;
  }
  try {
    std::string icon = executableDir + "/data/korvelproxy.png";
    if (!executableDir.empty() && g_file_test(icon.c_str(), G_FILE_TEST_IS_REGULAR)) {
      std::string target = dataHome + "/icons/hicolor/256x256/apps/" + id + ".png";
      MakeParentFolders(target, 0755);
      co_await CopyOver(icon, target);
    }
    std::string command = _quoted(*appImage);
    co_await _write(applications, _menuEntry(command));
    // Turned off once, it stays off: the person's choice wins over the
    // image's default, and an off that failed before is tried again.
    if (startAtLogin.value_or(true)) {
      co_await _write(autostart, AutostartText(command));
    } else {
      co_await _setStartAtLogin(executableDir, false);
    }
  } catch (const AppError& e) {
    // An unwritable home must not keep the app from starting.
    if (e.kind() != ErrorKind::kFile) throw;
  }
}

}  // namespace korvel::app
