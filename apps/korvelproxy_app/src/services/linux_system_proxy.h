// Points the desktop's proxy settings at the local HTTP proxy while the user
// is connected: GNOME through the gsettings program, KDE Plasma through
// kreadconfig/kwriteconfig (version 6 or 5) and a D-Bus signal. The user's
// own values are saved to a backup file first; its presence means "settings
// are changed", so a crash while connected is repaired at the next start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/support/task.h"

namespace korvel::app {

class LinuxSystemProxy {
 public:
  LinuxSystemProxy(std::string host, int port) : host(std::move(host)), port(port) {}

  // Saves the current settings and points them at host:port. Fails with an
  // unsupported-operation error when neither GNOME nor KDE tools can be used.
  Task<void> enable();
  // Restores from the backup file when it exists and no restore is running.
  Task<void> disable();
  // Restores from the backup file when it exists.
  Task<void> restoreStale();

  // localDataRoot (or the temporary directory) + "/KorvelProxy/proxy-backup.json".
  std::string _backupFile() const;

  const std::string host;
  const int port;

 private:
  Task<bool> _gnomeAvailable();
  // The first of base + "6", base + "5" that answers --help, on a KDE desktop.
  Task<std::optional<std::string>> _kdeTool(std::string baseName);
  // gsettings' trimmed output; fails with a process error on a non-zero exit.
  Task<std::string> _gsettings(std::vector<std::string> arguments);
  // The key's trimmed value, or "" when unset, unreadable or not on KDE.
  Task<std::string> _kdeRead(std::string key);
  Task<void> _kdeWrite(std::string tool, std::string key, std::string value);
  Task<void> _notifyKde();
  Task<void> _restoreFrom(std::string file);

  bool _restoring = false;
};

}  // namespace korvel::app
