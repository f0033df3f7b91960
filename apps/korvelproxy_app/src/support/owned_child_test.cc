/*
 * Starts real sleep processes through ownChildren and watches them in /proc. One test compares a
 * child's marker with this process's instance and gives appInstanceAlive stale and malformed
 * texts. The other kills a forked middle process and polls until the child it had started is gone.
 */
#include "src/support/owned_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "src/support/gobject_ptr.h"

namespace korvel::app {
namespace {

// The caller owns the returned reference, which is null when the spawn fails. The sleep ends after
// 30 seconds, so a failed run leaves nothing behind for long.
GSubprocess* SpawnOwnedSleep(int deathSignal) {
  GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  ownChildren(launcher.get(), deathSignal);
  const char* argv[] = {"sleep", "30", nullptr};
  return g_subprocess_launcher_spawnv(launcher.get(), argv, nullptr);
}

// Gone, or a zombie nobody reaps (PID 1 in a container may not).
bool ProcessGone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t paren = stat.rfind(')');
  // The state letter stands two places after the parenthesis: "12 (sleep) Z 1" gives "Z".
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

TEST(OwnedChildTest, ChildCarriesThisInstanceAndInstancesAreJudgedByStartTime) {
  GRef<GSubprocess> child(SpawnOwnedSleep(SIGKILL));
  ASSERT_TRUE(child);
  int pid = std::stoi(g_subprocess_get_identifier(child.get()));
  EXPECT_EQ(processInstanceMarker(pid), appInstanceId());
  EXPECT_EQ(processInstanceMarker(getpid()), std::nullopt);
  g_subprocess_force_exit(child.get());
  g_subprocess_wait(child.get(), nullptr, nullptr);

  EXPECT_TRUE(appInstanceAlive(appInstanceId()));
  std::string self = std::to_string(getpid());
  // The first text has the right PID with a wrong start time, as after reuse of the number. The
  // others lack a part, carry trailing text, or name a PID that cannot exist.
  for (std::string instance : {self + ":1", self + ":", ":" + self, self, std::string(""), self + ":12x",
                               std::string("-1:5"), std::string("999999999:1")}) {
    EXPECT_FALSE(appInstanceAlive(instance)) << instance;
  }
}

TEST(OwnedChildTest, ChildEndsWhenItsStarterIsKilled) {
  // The pipe brings back the sleeper's PID, which only the forked starter knows.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    GSubprocess* child = SpawnOwnedSleep(SIGKILL);
    int pid = child ? std::stoi(g_subprocess_get_identifier(child)) : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    // Stays alive until killed, as an early exit would already set off the death signal.
    pause();
    _exit(0);
  }
  // With this copy of the write end closed, read sees the end of the pipe if the starter dies
  // without writing.
  close(fds[1]);
  int pid = -1;
  ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(fds[0]);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessGone(pid));
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  // The signal arrives asynchronously, and the sleeper is no child of this process to wait for, so
  // its state is polled.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ProcessGone(pid));
  if (!ProcessGone(pid)) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace korvel::app
