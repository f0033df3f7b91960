// Points the desktop's proxy settings at the local HTTP proxy while the user
// is connected: GNOME through the gsettings program, KDE Plasma through
// kreadconfig/kwriteconfig (version 6 or 5) and a D-Bus signal. The user's
// own values are saved to a backup file first; its presence means "settings
// are changed", so a crash while connected is repaired at the next start.
// A section the session cannot restore (KDE's outside a KDE session) stays in
// the file for a session that can; a damaged file counts as lost.
// While connected the local network, the person's own exceptions and their
// preference's stay direct (ProxyExceptionList). A setting the person changed
// while connected is theirs: the restore leaves it and says so in the log.
// enable, disable and restoreStale of every instance in the process run one
// at a time, in the order called: a restore that overlapped an enable could
// delete the new backup and leave the desktop on the local proxy for good.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/support/async_mutex.h"
#include "src/support/gio_await.h"
#include "src/support/task.h"

namespace korvel::app {

enum class ProxyDesktop { kGnome, kKde };

// The private, link-local, shared and unique-local ranges and the local
// name suffixes: never sent to the exit, which refuses them anyway.
const std::vector<std::string>& LocalNetworkExceptions();

// The desktop's proxy exceptions while connected, built in one place: the
// desktop's own loopback entries, the local network, the person's own
// entries from before connecting, then their preference; each once (ASCII
// case aside), in that order.
std::vector<std::string> ProxyExceptionList(ProxyDesktop desktop, const std::vector<std::string>& own,
                                            const std::vector<std::string>& preference);

// GNOME's text of a string array, by GLib's own printer: quotes and
// backslashes in an entry are escaped.
std::string GnomeStringArrayText(const std::vector<std::string>& items);

class LinuxSystemProxy {
 public:
  // Each desktop program run is stopped after this long and fails with a
  // time-out error: a stalled dconf or bus must not hold up a disconnect.
  static constexpr std::chrono::milliseconds kProgramLimit{3000};

  LinuxSystemProxy(std::string host, int port) : host(std::move(host)), port(port) {}

  // Saves the current settings and points them at host:port. Fails with an
  // unsupported-operation error when neither GNOME nor KDE tools can be used.
  Task<void> enable();
  // Restores from the backup file when it exists, after any enable or
  // restore already under way.
  Task<void> disable();
  // Restores from the backup file when it exists.
  Task<void> restoreStale();

  // While the desktop points at the local proxy (a backup exists): writes its
  // exception lists again with the preference as saved now. The person's
  // saved settings stay as they are, and so does a list the person changed
  // meanwhile. Does nothing otherwise; for every instance of the process.
  static Task<void> rewriteExceptions();
  // What programs started now should reach directly (joined with "," it
  // suits no_proxy): the GNOME form of the list, with the person's own
  // entries while connected and their preference as saved now.
  static Task<std::vector<std::string>> exceptionsForPrograms();
  bool restoring() const { return _restoring; }
  // Once, the sentence telling the user that a damaged backup was set aside
  // and the settings it could not restore were reset; "" otherwise.
  std::string takeNotice() { return std::exchange(_notice, {}); }

  // localDataRoot (or the temporary directory) + "/KorvelProxy/proxy-backup.json".
  std::string _backupFile() const;

  const std::string host;
  const int port;

 private:
  // One lock for the process, taken by enable, disable and restoreStale.
  static AsyncMutex& _serial();
  // Static: work that continues after its owner has gone touches nothing of it.
  static Task<bool> _gnomeAvailable();
  // The first of base + "6", base + "5" that answers --help, on a KDE desktop
  // (on any desktop with anyDesktop).
  static Task<std::optional<std::string>> _kdeTool(std::string baseName, bool anyDesktop = false);
  // gsettings' trimmed output; fails with a process error on a non-zero exit.
  static Task<std::string> _gsettings(std::vector<std::string> arguments);
  // The key's trimmed value, or "" when unset or unreadable.
  static Task<std::string> _kdeRead(std::string tool, std::string key);
  static Task<void> _kdeWrite(std::string tool, std::string key, std::string value);
  static Task<void> _kdeDelete(std::string tool, std::string key);
  static Task<void> _notifyKde();
  // Without a backup to restore from: resets the settings that still hold
  // host:port to the desktop's defaults, GNOME's and KDE's whatever the session.
  static Task<void> _resetOurSettings(std::string host, int port);
  // Callers hold _serial.
  Task<void> _restoreFrom(std::string file);
  Task<void> _restoreIfPresent();

  bool _restoring = false;
  std::string _notice;
  Lifeline lifeline_;
};

}  // namespace korvel::app
