/*
 * Gives the process its own network namespace by unsharing first and then configuring lo through
 * the ip command, stopping at the first command that fails.
 */
#include "internal/testing/netns.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvel::testing {

std::optional<std::string> EnterPrivateNetwork() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  } else {
    // The ids are read before unshare, because an unmapped process in a new user namespace sees
    // the overflow ids instead.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
    }
    // Without privileges the kernel rejects the gid_map write until setgroups is denied.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  const std::string steps[] = {
      "ip link set lo up",
      std::string("ip addr add ") + kTestNetV4 + "/32 dev lo",
      std::string("ip addr add ") + kTestNetV6 + "/128 dev lo nodad",
  };
  for (const auto& step : steps) {
    if (std::system(step.c_str()) != 0) return "failed: " + step;
  }
  return std::nullopt;
}

}  // namespace korvel::testing
