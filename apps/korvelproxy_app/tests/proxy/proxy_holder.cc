// Points the desktop proxy settings at 127.0.0.1:1081 the way a connect
// does, says "enabled" on standard output and waits to be killed. The test
// kills it with SIGKILL while a desktop tool is still under way.
#include <cstdio>

#include "src/services/linux_system_proxy.h"

int main() {
  using namespace korvel::app;
  LinuxSystemProxy proxy("127.0.0.1", 1081);
  try {
    RunUntilDone(proxy.enable());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: %s\n", e.what());
    return 1;
  }
  std::printf("enabled\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
