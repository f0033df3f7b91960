/*
 * Ties child processes to this app instance and recognises that instance later. An instance is a
 * PID plus the start time that ProcessStartTime reads from /proc; appInstanceId builds the text
 * once, and appInstanceAlive reads the start time anew to compare. ownChildren puts the text in
 * the children's environment and has SetDeathSignal run in each before exec, and
 * processInstanceMarker reads the text back from a running process.
 */
#include "src/support/owned_child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

namespace korvel::app {
namespace {

// Field 22 of /proc/PID/stat; 0 when unreadable. The command name (field 2)
// may hold spaces and parentheses, so counting starts after its last ')'.
unsigned long long ProcessStartTime(long pid) {
  // If the process is gone the text stays empty, no ')' is found and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return 0;
  pos += 1;
  // After ')': field 3 (state) is the first; field 22 is 19 fields later.
  for (int field = 3; field < 22; ++field) {
    // Moves from the space before one field to the space before the next, so after 19 rounds pos
    // is just before field 22.
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return 0;
  }
  unsigned long long value = 0;
  const char* begin = stat.data() + pos + 1;
  const char* end = stat.data() + stat.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return 0;
  return value;
}

// Filled before the fork, so the child only reads it and need not allocate.
struct DeathSetup {
  pid_t parent;
  int signal;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void SetDeathSignal(gpointer data) {
  const auto* setup = static_cast<const DeathSetup*>(data);
  prctl(PR_SET_PDEATHSIG, setup->signal);
  // The app may have died before prctl took effect; then nobody sends it.
  if (getppid() != setup->parent) _exit(1);
}

}  // namespace

const std::string& appInstanceId() {
  // If the start time cannot be read the text ends in ":0", which appInstanceAlive refuses.
  static const std::string id = [] {
    long pid = static_cast<long>(getpid());
    return std::to_string(pid) + ":" + std::to_string(ProcessStartTime(pid));
  }();
  return id;
}

bool appInstanceAlive(std::string_view instance) {
  std::size_t colon = instance.find(':');
  if (colon == std::string_view::npos) return false;
  long pid = 0;
  unsigned long long start = 0;
  std::string_view pidText = instance.substr(0, colon);
  std::string_view startText = instance.substr(colon + 1);
  auto [p1, e1] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  auto [p2, e2] = std::from_chars(startText.data(), startText.data() + startText.size(), start);
  // Each number must use up its whole part: from_chars reads 12 from "12x" but stops early, so the
  // text is refused.
  if (e1 != std::errc() || p1 != pidText.data() + pidText.size() || pid <= 0) return false;
  // A start time of 0 is refused because ProcessStartTime also returns 0 for a process that is
  // gone, and the two would match.
  if (e2 != std::errc() || p2 != startText.data() + startText.size() || start == 0) return false;
  return ProcessStartTime(pid) == start;
}

void ownChildren(GSubprocessLauncher* launcher, int deathSignal) {
  // getpid runs here in the parent, giving the child the value to compare with getppid. The
  // launcher frees the setup through the callback.
  auto* setup = new DeathSetup{getpid(), deathSignal};
  g_subprocess_launcher_set_child_setup(launcher, &SetDeathSignal, setup,
                                        [](gpointer data) { delete static_cast<DeathSetup*>(data); });
  // TRUE overwrites a marker this app may itself have inherited from another instance.
  g_subprocess_launcher_setenv(launcher, kAppInstanceVariable, appInstanceId().c_str(), TRUE);
}

std::optional<std::string> processInstanceMarker(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = std::string(kAppInstanceVariable) + "=";
  std::size_t pos = 0;
  while (pos < environ.size()) {
    // Entries are separated by NUL bytes; a last one without a terminator runs to the end of the
    // text.
    std::size_t end = environ.find('\0', pos);
    if (end == std::string::npos) end = environ.size();
    std::string_view entry(environ.data() + pos, end - pos);
    // The prefix includes the "=", so a variable whose name is merely longer does not match.
    if (entry.substr(0, prefix.size()) == prefix) return std::string(entry.substr(prefix.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace korvel::app
