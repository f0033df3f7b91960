// The tunnel runtime's sweep for orphans: stops copies of the tunnel programs
// that an earlier app instance started and left behind when it ended (a
// crash, a kill), so that they neither hold the local proxy ports nor keep
// sharing; then checks that those ports are free before a client starts.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/services/tunnel_runtime.h"
#include "src/support/owned_child.h"
#include "src/support/translation.h"

namespace korvel::app {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds kOrphanPortWait{2000};
constexpr milliseconds kOrphanPoll{75};
constexpr milliseconds kOrphanProbeTimeout{150};

std::optional<std::string> ReadProcFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// `name` run with `argument` by an app instance that has ended: its marker
// names an instance no longer running. A process without the marker (started
// by hand, or by something else) is never ours to stop.
bool IsOrphanOfEndedApp(int pid, const std::string& name, const std::string& argument) {
  auto cmdline = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  const std::string& first = args.front();
  if (first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1) != name) return false;
  if (std::find(args.begin(), args.end(), argument) == args.end()) return false;
  auto instance = processInstanceMarker(pid);
  return instance && !appInstanceAlive(*instance);
}

}  // namespace

void ProcessTunnelRuntime::_stopOrphanedLinux(const std::string& name, const std::string& argument) {
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  if (!proc) return;
  while (const char* entry = g_dir_read_name(proc)) {
    if (!*entry || std::strlen(entry) > 9 ||
        !std::all_of(entry, entry + std::strlen(entry), [](char c) { return g_ascii_isdigit(c); })) {
      continue;
    }
    const int pid = std::atoi(entry);
    if (!IsOrphanOfEndedApp(pid, name, argument)) continue;
    // The number may name another process by the time a signal leaves; the
    // pidfd pins this one, and a second look through /proc after opening it
    // confirms that it is still the process judged (a new owner of the
    // number passes the look only while the pinned one is gone, and then the
    // signal fails).
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) continue;
    if (IsOrphanOfEndedApp(pid, name, argument)) pidfd_send_signal(pidfd, SIGTERM, nullptr, 0);
    close(pidfd);
  }
  g_dir_close(proc);
}

// Waits touch only copies of the options: the runtime may be gone on return.
Task<void> ProcessTunnelRuntime::_stopOrphanedKorvelClient() {
  const int socksPort = options_.socksPort;
  const int httpPort = options_.httpPort;
  _stopOrphanedLinux("korvel-client", _clientRelayArgument());
  const auto deadline = Clock::now() + kOrphanPortWait;
  while (Clock::now() < deadline) {
    bool busy = co_await _isPortListening(socksPort, kOrphanProbeTimeout);
    if (!busy) busy = co_await _isPortListening(httpPort, kOrphanProbeTimeout);
    if (!busy) break;
    co_await Sleep(kOrphanPoll);
  }
}

void ProcessTunnelRuntime::_stopOrphanedKorvelAgent() { _stopOrphanedLinux("korvel-agent", _agentRelayArgument()); }

Task<void> ProcessTunnelRuntime::_prepareLocalProxyPorts() {
  const std::vector<int> probed{options_.socksPort, options_.httpPort};
  co_await _stopOrphanedKorvelClient();
  std::vector<int> listening;
  for (int port : probed) {
    bool taken = co_await _isPortListening(port, kOrphanProbeTimeout);
    if (taken) listening.push_back(port);
  }
  if (listening.empty()) co_return;
  if (listening.size() == 2) {
    throw AppError(ErrorKind::kState,
                   FormatText(_("Local proxy ports %d and %d are already in use. Close the older KorvelProxy instance "
                                "and try again."),
                              listening[0], listening[1]));
  }
  throw AppError(ErrorKind::kState,
                 FormatText(_("Local proxy port %d is already in use. Close the older KorvelProxy instance and try "
                              "again."),
                            listening[0]));
}

}  // namespace korvel::app
