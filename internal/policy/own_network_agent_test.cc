// The real korvel-agent against the fixture relay, in a private network
// namespace whose veth pair stands for the owner's home network: its own
// address, the rest of its prefix and the addresses given with
// -refuse-addresses are refused; a destination behind the home router is
// not, nor one on lo; an address that appears while it runs is refused
// from then on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/async.h"
#include "internal/policy/own_network.h"
#include "internal/testing/async_test.h"
#include "internal/testing/netns.h"
#include "internal/testing/relay_fixture_agent.h"

extern char** environ;

namespace korvel {
namespace {

using namespace std::chrono_literals;
using protocol::FrameType;

void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), KORVEL_AGENT_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string token = "KORVEL_DEVICE_TOKEN=agent-token";
    char* envp[] = {token.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Agent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string Text(const protocol::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(OwnNetworkAgent, RefusesTheOwnersNetworkAndFollowsItsChanges) {
  Sh("ip link add kv0 type veth peer name kv1");
  Sh("ip addr add 192.0.2.1/24 dev kv0");
  Sh("ip link set kv0 up");
  Sh("ip link set kv1 up");
  Sh("ip route add 203.0.113.0/25 via 192.0.2.254");

  asio::io_context io;
  testing::TestCA ca;
  testing::TempDir dir;
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem());
  testing::AgentRelay relay(io.get_executor(), ca);
  // A destination on lo, where nothing of the owner's network is.
  asio::ip::tcp::acceptor dest(io, {asio::ip::make_address(testing::kTestNetV4), 0});
  std::string port = std::to_string(dest.local_endpoint().port());
  Agent agent({"-server=" + relay.address(), "-ca=" + ca_file, "-allowed-ports=80," + port, "-max-connections=0",
               "-accept-sharing", "-refuse-addresses=198.51.100.9,2001:db8:9::1"});

  testing::RunAsync(io, [&]() -> awaitable<void> {
    auto peer = co_await relay.NextPeer();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    uint32_t id = 1;
    auto reason = [&](const std::string& host, uint16_t p) -> awaitable<std::string> {
      uint32_t mine = id;
      id += 2;
      co_await peer->SendOpen(mine, host, p);
      auto f = co_await peer->WaitFor(
          [mine](const protocol::Frame& f) {
            return f.stream == mine && (f.type == FrameType::kOpenFailed || f.type == FrameType::kOpenOK);
          },
          20s);
      if (!f) co_return "no answer";
      co_return f->type == FrameType::kOpenOK ? "open" : Text(f->payload);
    };
    const std::string own(policy::kOwnNetworkReason);
    for (const char* host : {"192.0.2.1", "192.0.2.77", "198.51.100.9", "2001:db8:9::1", "::ffff:192.0.2.1"}) {
      EXPECT_EQ(co_await reason(host, 80), own) << host;
    }
    EXPECT_EQ(co_await reason(testing::kTestNetV4, dest.local_endpoint().port()), "open");
    // Behind the home router: dialled (and unreachable here), not refused.
    EXPECT_EQ(co_await reason("203.0.113.9", 80), "destination connection failed");

    Sh("ip addr add 203.0.113.130/25 dev kv0");
    std::string later;
    for (int i = 0; i < 100 && later != own; ++i) {
      later = co_await reason("203.0.113.140", 80);
      if (later != own) co_await base::Sleep(50ms);
    }
    EXPECT_EQ(later, own);
  }(), 60s);
}

}  // namespace
}  // namespace korvel
