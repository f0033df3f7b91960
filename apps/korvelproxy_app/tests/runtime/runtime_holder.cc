// Holds a tunnel runtime with the real desktop proxy settings, connects and
// turns sharing on, says "connected" on standard output and waits to be
// killed. The crash test kills it with SIGKILL and checks that both programs
// end with it and that the next start repairs everything.
//
// Usage: runtime_holder RELAY_HOST SOCKS_PORT HTTP_PORT
#include <cstdio>
#include <cstdlib>

#include "src/services/tunnel_runtime.h"

int main(int argc, char** argv) {
  using namespace korvel::app;
  if (argc != 4) return 2;
  ProcessTunnelRuntime::Options options;
  options.relay.host = argv[1];
  options.socksPort = std::atoi(argv[2]);
  options.httpPort = std::atoi(argv[3]);
  ProcessTunnelRuntime runtime(std::move(options));
  try {
    RunUntilDone(runtime.startClient("holder-token", "de", ""));
    RunUntilDone(runtime.activateClient());
    RunUntilDone(runtime.startContributor("holder-token"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: %s\n", e.what());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
