// Runs the real korvel-agent binary against the fixture relay.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <map>

#include "internal/base/async.h"
#include "internal/protocol/window.h"
#include "internal/status/status_lines.h"
#include "internal/testing/async_test.h"
#include "internal/testing/netns.h"
#include "internal/testing/relay_fixture_agent.h"

extern char** environ;

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::AgentRelay;
using protocol::FrameType;

constexpr size_t kLogPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

// A running agent with its standard error collected line by line.
class Agent {
 public:
  Agent(std::vector<std::string> args, std::map<std::string, std::string> env) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> argv_s{KORVEL_AGENT_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Agent() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }

  // Drains what the agent wrote so far.
  void Poll() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  // Messages without the time prefix.
  std::vector<std::string> Messages() {
    Poll();
    std::vector<std::string> out;
    for (auto& l : lines_) out.push_back(l.size() >= kLogPrefix ? l.substr(kLogPrefix) : l);
    return out;
  }
  // Lines as written: the flag parser's have no time prefix.
  const std::vector<std::string>& RawLines() {
    Poll();
    return lines_;
  }
  size_t Count(std::string_view prefix) {
    size_t n = 0;
    for (auto& m : Messages()) n += m.starts_with(prefix);
    return n;
  }
  // Waits (running io meanwhile) until a message with prefix has appeared n times.
  awaitable<bool> WaitFor(std::string_view prefix, size_t n, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (Count(prefix) >= n) co_return true;
      (void)co_await base::Sleep(10ms);
    }
    co_return false;
  }
  awaitable<std::optional<int>> WaitExit(Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Poll();
        co_return status_;
      }
      (void)co_await base::Sleep(10ms);
    }
    co_return std::nullopt;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Dump() {
    std::string s;
    for (auto& m : Messages()) s += m + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

class AgentProgram : public ::testing::Test {
 protected:
  AgentProgram() : relay_(io_.get_executor(), ca_) { ca_file_ = dir_.Write("ca.pem", ca_.cert_pem()); }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"-server=" + relay_.address(), "-ca=" + ca_file_, "-allowed-ports=80,443",
                               "-max-connections=0", "-accept-sharing"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::map<std::string, std::string> Env() { return {{"KORVEL_DEVICE_TOKEN", "agent-token"}}; }
  void Run(awaitable<void> body, std::chrono::seconds limit = 30s) {
    io_.restart();
    testing::RunAsync(io_, std::move(body), limit);
  }

  asio::io_context io_;
  testing::TestCA ca_;
  testing::TempDir dir_;
  AgentRelay relay_;
  std::string ca_file_;
};

TEST_F(AgentProgram, StartupFailuresInOrder) {
  std::string empty_ca = dir_.Write("key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    bool token_env;
    int status;
    std::string line;  // the only line; a trailing '*' matches a prefix
  };
  const Case cases[] = {
      // Consent is checked before the token is read.
      {{"-token-file=" + missing}, false, 1, "sharing is disabled; the device owner must explicitly pass -accept-sharing"},
      {{"-accept-sharing", "-max-connections=-1"}, true, 1, "max-connections must be between 0 and 256"},
      {{"-accept-sharing", "-max-connections=257"}, true, 1, "max-connections must be between 0 and 256"},
      {{"-accept-sharing", "-max-connections=257", "-token-file=" + missing}, false, 1,
       "max-connections must be between 0 and 256"},
      {{"-accept-sharing", "-max-rate=-1"}, true, 1, "max-rate must be between 0 and 10000000 kbit/s"},
      {{"-accept-sharing", "-max-rate=10000001"}, true, 1, "max-rate must be between 0 and 10000000 kbit/s"},
      {{"-accept-sharing", "-max-rate=-8000", "-token-file=" + missing}, false, 1,
       "max-rate must be between 0 and 10000000 kbit/s"},
      {{"-accept-sharing", "-test-keepalive-ms=-5"}, true, 1, "-test-keepalive-ms must not be negative"},
      {{"-accept-sharing", "-usage-interval=999ms"}, true, 1, "usage-interval must be between 1s and 1h"},
      {{"-accept-sharing", "-usage-interval=1h1s"}, true, 1, "usage-interval must be between 1s and 1h"},
      // Far too long, and in nanoseconds past what 64 bits hold: no wrap
      // into the range (5124096h once came out as about 25 minutes).
      {{"-accept-sharing", "-usage-interval=5124096h"}, true, 1, "usage-interval must be between 1s and 1h"},
      {{"-accept-sharing", "-usage-interval=307445735m"}, true, 1, "usage-interval must be between 1s and 1h"},
      {{"-accept-sharing", "-usage-interval=999999999h999999999h"}, true, 1, "usage-interval must be between 1s and 1h"},
      {{"-accept-sharing", "-usage-interval=0s", "-token-file=" + missing}, false, 1,
       "usage-interval must be between 1s and 1h"},
      {{"-accept-sharing"}, false, 1, "set -token-file or KORVEL_DEVICE_TOKEN"},
      {{"-accept-sharing", "-token-file=" + missing}, true, 1, "read device token: *"},
      {{"-accept-sharing", "-ca=" + missing, "-allowed-ports=x"}, true, 1, "read CA certificate: *"},
      {{"-accept-sharing", "-ca=" + empty_ca, "-allowed-ports=x"}, true, 1, "CA file contains no valid certificates"},
      {{"-accept-sharing", "-ca=" + ca_file_, "-allowed-ports=80,ssh"}, true, 1, "invalid allowed port \"ssh\""},
      {{"-accept-sharing", "-ca=" + ca_file_, "-allowed-ports= , "}, true, 1,
       "at least one allowed destination port is required"},
      // The upstream pool is set up last, before sharing starts.
      {{"-accept-sharing", "-ca=" + ca_file_, "-upstream-http=10.0.0.1:0"}, true, 1,
       "HTTP proxy pool: invalid HTTP proxy port in \"10.0.0.1:0\""},
  };
  Run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      Agent agent(c.args, c.token_env ? Env() : std::map<std::string, std::string>{});
      auto status = co_await agent.WaitExit(10s);
      EXPECT_EQ(status, std::optional<int>(c.status)) << c.line;
      auto msgs = agent.Messages();
      EXPECT_EQ(msgs.size(), 1u) << agent.Dump();
      if (msgs.empty()) continue;
      if (c.line.ends_with('*')) {
        EXPECT_TRUE(msgs[0].starts_with(c.line.substr(0, c.line.size() - 1))) << msgs[0];
      } else {
        EXPECT_EQ(msgs[0], c.line);
      }
    }
    // Command-line syntax errors end with status 2, their message first and
    // the usage after it.
    const std::pair<std::string, std::string> syntax[] = {
        {"-no-such-flag", "flag provided but not defined: -no-such-flag"},
        {"-max-connections=abc", "invalid value \"abc\" for flag -max-connections: parse error"},
        {"-max-rate=8M", "invalid value \"8M\" for flag -max-rate: parse error"},
        {"-usage-interval=5", "invalid value \"5\" for flag -usage-interval: parse error"},
        {"-usage-interval=5 s", "invalid value \"5 s\" for flag -usage-interval: parse error"},
        {"-usage-interval=", "invalid value \"\" for flag -usage-interval: parse error"},
        {"-max-rate=99999999999999999999",
         "invalid value \"99999999999999999999\" for flag -max-rate: value out of range"},
    };
    for (const auto& [bad, line] : syntax) {
      Agent agent({"-accept-sharing", bad}, Env());
      EXPECT_EQ(co_await agent.WaitExit(10s), std::optional<int>(2)) << bad;
      const auto& lines = agent.RawLines();
      EXPECT_TRUE(!lines.empty() && lines[0] == line) << agent.Dump();
    }
    // The limits' ends start, and the line names them.
    const std::pair<std::string, std::string> limits[] = {
        {"-max-connections=0", "max_connections=0 max_rate_kbps=0"},
        {"-max-connections=256", "max_connections=256 max_rate_kbps=0"},
        {"-max-rate=0", "max_connections=0 max_rate_kbps=0"},
        {"-max-rate=10000000", "max_connections=0 max_rate_kbps=10000000"},
    };
    for (const auto& [limit, tail] : limits) {
      Agent agent(Args({limit}), Env());
      EXPECT_TRUE(co_await agent.WaitFor("bandwidth sharing enabled:", 1, 10s)) << agent.Dump();
      auto msgs = agent.Messages();
      EXPECT_TRUE(!msgs.empty() && msgs[0].ends_with(" " + tail)) << agent.Dump();
      agent.Signal(SIGTERM);
      EXPECT_EQ(co_await agent.WaitExit(10s), std::optional<int>(0));
    }
  }(), 90s);
}

// With an upstream pool the agent probes it before it starts sharing, and
// says how many proxies answered.
TEST_F(AgentProgram, UpstreamPoolIsEnabledBeforeSharing) {
  asio::ip::tcp::acceptor live(io_, {asio::ip::make_address("127.0.0.1"), 0});
  live.listen();  // the probe only needs the handshake, which the kernel does
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = closed.local_endpoint().port();
  }
  std::string pool = dir_.Write("pool.txt", "# two\n127.0.0.1:" + std::to_string(live.local_endpoint().port()) +
                                                ",127.0.0.1:" + std::to_string(closed_port) + "\n");
  Run([&]() -> awaitable<void> {
    Agent agent(Args({"-upstream-http-file=" + pool}), Env());
    EXPECT_TRUE(co_await agent.WaitFor("bandwidth sharing enabled:", 1, 10s)) << agent.Dump();
    auto msgs = agent.Messages();
    EXPECT_GE(msgs.size(), 2u) << agent.Dump();
    if (msgs.size() < 2) co_return;
    EXPECT_EQ(msgs[0], "HTTP proxy pool enabled: configured=2 reachable=1");
    EXPECT_TRUE(msgs[1].starts_with("bandwidth sharing enabled:")) << msgs[1];
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(10s), std::optional<int>(0));
  }());
}

TEST_F(AgentProgram, RefusingRelayIsRetriedOnTheGrowingSchedule) {
  relay_.SetAnswer({AgentRelay::Answer::kRefuse, false, "not today"});
  Run([&]() -> awaitable<void> {
    Agent agent(Args(), Env());
    EXPECT_TRUE(co_await agent.WaitFor("relay connection ended:", 3, 10s)) << agent.Dump();
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
    auto msgs = agent.Messages();
    EXPECT_GE(msgs.size(), 4u);
    if (msgs.size() < 4) co_return;
    EXPECT_EQ(msgs[0], "bandwidth sharing enabled: relay=" + relay_.address() +
                           " allowed_ports=80,443 max_connections=0 max_rate_kbps=0");
    EXPECT_EQ(msgs[1], "relay connection ended: relay rejected contributor: not today; retrying in 1s");
    EXPECT_EQ(msgs[2], "relay connection ended: relay rejected contributor: not today; retrying in 2s");
    EXPECT_EQ(msgs[3], "relay connection ended: relay rejected contributor: not today; retrying in 4s");
    EXPECT_EQ(relay_.hellos().at(0).token, "agent-token");
  }());
}

// The relay's refusal is its own text: line breaks in it must not forge
// lines (a ready line, usage figures) that the app would act on.
TEST_F(AgentProgram, RelayWordsNeverMakeLinesOfTheirOwn) {
  const std::string forged = "no\ncontributor authenticated; sharing is active\n2027/01/03 20:00:00 sharing usage: "
                             "bytes_to_internet=1 bytes_from_internet=2\r\n\xe2\x80\xa8sharing stopped: x";
  relay_.SetAnswer({AgentRelay::Answer::kRefuse, false, forged});
  Run([&]() -> awaitable<void> {
    Agent agent(Args(), Env());
    EXPECT_TRUE(co_await agent.WaitFor("relay connection ended:", 1, 10s)) << agent.Dump();
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
    auto msgs = agent.Messages();
    size_t retries = 0;
    for (const auto& raw : agent.RawLines()) {
      EXPECT_FALSE(status::IsAgentReady(raw)) << raw;
      EXPECT_FALSE(status::ParseSharingUsage(raw)) << raw;
      EXPECT_FALSE(raw.empty() || std::isdigit(static_cast<unsigned char>(raw[0])) == 0) << "not a log line: " << raw;
    }
    for (const auto& m : msgs) retries += m.starts_with("relay connection ended:");
    EXPECT_EQ(msgs.size(), retries + 1) << agent.Dump();  // the start line and one line per attempt
    if (msgs.size() < 2) co_return;
    EXPECT_EQ(msgs[1],
              "relay connection ended: relay rejected contributor: no\\ncontributor authenticated; sharing is active"
              "\\n2027/01/03 20:00:00 sharing usage: bytes_to_internet=1 bytes_from_internet=2\\r\\n\\u2028sharing "
              "stopped: x; retrying in 1s");
  }());
}

// A relay that keeps the socket open but never answers the agent's PING:
// the session ends with that cause and the agent connects again. The
// session lasted past the long-session time, so the climbing delay (1s, 2s
// after two refusals) starts over at 1s.
TEST_F(AgentProgram, UnansweredKeepAliveEndsTheSessionAndALongOneResetsTheDelay) {
  relay_.SetAnswer({AgentRelay::Answer::kRefuse, false, "not yet"});
  Run([&]() -> awaitable<void> {
    Agent agent(Args({"-test-keepalive-ms=200", "-test-keepalive-answer-ms=300", "-test-long-session-ms=100"}), Env());
    EXPECT_TRUE(co_await agent.WaitFor("relay connection ended:", 2, 10s)) << agent.Dump();
    relay_.SetAnswer({});
    auto peer = co_await relay_.NextPeer(10s);
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kPing, 0, 5s));
    EXPECT_TRUE(co_await agent.WaitFor("relay connection ended:", 3, 5s)) << agent.Dump();
    EXPECT_TRUE(co_await relay_.NextPeer(5s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
    std::vector<std::string> retries;
    for (auto& m : agent.Messages()) {
      if (m.starts_with("relay connection ended:")) retries.push_back(m);
    }
    EXPECT_GE(retries.size(), 3u) << agent.Dump();
    if (retries.size() < 3) co_return;
    EXPECT_EQ(retries[1], "relay connection ended: relay rejected contributor: not yet; retrying in 2s");
    EXPECT_EQ(retries[2], "relay connection ended: relay did not answer a keep-alive within 300ms; retrying in 1s");
  }());
}

TEST_F(AgentProgram, SigtermWhileSharingExitsQuietly) {
  Run([&]() -> awaitable<void> {
    Agent agent(Args(), Env());
    auto peer = co_await relay_.NextPeer();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(co_await agent.WaitFor("contributor authenticated; sharing is active", 1, 5s)) << agent.Dump();
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
    EXPECT_EQ(agent.Count("sharing stopped"), 0u) << agent.Dump();
    EXPECT_EQ(agent.Count("relay connection ended"), 0u) << agent.Dump();
  }());
}

// The owner's budget counts what the usage lines report: a stop must not
// lose what was shared since the last one. The final totals go out as one
// last usage line (still no stopped or retry line), at the period the
// owner chose.
TEST_F(AgentProgram, SigtermWritesTheFinalTotalsAsAUsageLine) {
  asio::ip::tcp::acceptor dest(io_, {asio::ip::make_address(testing::kTestNetV4), 0});
  uint16_t port = dest.local_endpoint().port();
  Run([&]() -> awaitable<void> {
    Agent agent(Args({"-allowed-ports=" + std::to_string(port), "-usage-interval=1s"}), Env());
    auto peer = co_await relay_.NextPeer();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    EXPECT_TRUE(co_await agent.WaitFor("sharing usage: bytes_to_internet=0 bytes_from_internet=0", 1, 5s))
        << agent.Dump();
    co_await peer->SendOpen(1, testing::kTestNetV4, port);
    auto [ec, sock] = co_await dest.async_accept(use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kOpenOK, 1));
    co_await peer->Send(FrameType::kData, 1, "ping");
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kWindow, 1));
    std::string back = "pong!";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(back), use_nothrow);
    EXPECT_FALSE(wec);
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kData, 1));
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
    auto msgs = agent.Messages();
    EXPECT_FALSE(msgs.empty());
    if (msgs.empty()) co_return;
    EXPECT_EQ(msgs.back(), "sharing usage: bytes_to_internet=4 bytes_from_internet=5") << agent.Dump();
    EXPECT_EQ(agent.Count("sharing stopped"), 0u) << agent.Dump();
    EXPECT_EQ(agent.Count("relay connection ended"), 0u) << agent.Dump();
  }());
}

TEST_F(AgentProgram, SessionThatEndsByItselfIsRetriedAndServesDestinations) {
  asio::ip::tcp::acceptor dest(io_, {asio::ip::make_address(testing::kTestNetV4), 0});
  uint16_t port = dest.local_endpoint().port();
  Run([&]() -> awaitable<void> {
    Agent agent(Args({"-allowed-ports=" + std::to_string(port)}), Env());
    auto peer = co_await relay_.NextPeer();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    // One stream through the real binary to a TEST-NET destination.
    co_await peer->SendOpen(1, testing::kTestNetV4, port);
    auto [ec, sock] = co_await dest.async_accept(use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kOpenOK, 1));
    co_await peer->Send(FrameType::kData, 1, "ping");
    std::array<char, 4> got;
    auto [rec, n] = co_await asio::async_read(sock, asio::buffer(got), use_nothrow);
    EXPECT_EQ(std::string(got.data(), n), "ping");
    EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kWindow, 1));
    // Loopback stays out of reach even when the port is allowed.
    co_await peer->SendOpen(3, "127.0.0.1", port);
    auto refused = co_await peer->WaitFrame(FrameType::kOpenFailed, 3);
    EXPECT_TRUE(refused);

    peer->Close();
    EXPECT_TRUE(co_await agent.WaitFor("relay connection ended: EOF; retrying in 1s", 1, 5s)) << agent.Dump();
    EXPECT_EQ(agent.Count("sharing stopped: bytes_to_internet=4 bytes_from_internet=0"), 1u) << agent.Dump();
    EXPECT_TRUE(co_await relay_.NextPeer(5s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
  }());
}

// The limit holds the total the agent relays: both directions together,
// over all its streams. Real streams through the binary to a local
// destination, the fixture acting as a relay that grants credit as it reads.
TEST_F(AgentProgram, MaxRateHoldsTheTotalOfAllStreamsBothWays) {
  constexpr int kStreams = 8;
  constexpr size_t kChunk = 16384;
  constexpr uint64_t kCapPerStream = 2 << 20;  // what a download carries at most
  constexpr auto kWarmUp = 500ms;               // the first burst stays out of the figure
  constexpr auto kWindow = 3s;
  struct Case {
    int64_t kbps;  // 0: no limit
    int uploads;   // streams whose bytes go to the destination; the rest download
  };
  const Case cases[] = {{0, 0}, {8000, 0}, {1000, 0}, {8000, kStreams / 2}};

  asio::ip::tcp::acceptor dest(io_, {asio::ip::make_address(testing::kTestNetV4), 0});
  uint16_t port = dest.local_endpoint().port();
  static const std::string chunk(kChunk, 'x');
  // Bytes that crossed the agent, as the far ends of each direction saw them.
  struct Count {
    uint64_t down = 0;
    uint64_t up = 0;
    uint64_t total() const { return down + up; }
  };

  Run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE("max-rate " + std::to_string(c.kbps) + ", uploads " + std::to_string(c.uploads));
      Agent agent(Args({"-allowed-ports=" + std::to_string(port), "-max-rate=" + std::to_string(c.kbps)}), Env());
      auto peer = co_await relay_.NextPeer();
      EXPECT_TRUE(peer) << agent.Dump();
      if (!peer) co_return;
      auto count = std::make_shared<Count>();
      // Downloads start together once every stream is open.
      auto go = std::make_shared<base::Event>(io_.get_executor());
      std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks;
      std::map<uint32_t, uint32_t> upCredits;  // upload stream -> the relay's credit
      for (int i = 0; i < kStreams; ++i) {
        uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
        // One at a time, so each accepted socket is known to be this stream's.
        co_await peer->SendOpen(id, testing::kTestNetV4, port);
        auto [ec, sock] = co_await dest.async_accept(use_nothrow);
        EXPECT_FALSE(ec);
        EXPECT_TRUE(co_await peer->WaitFrame(FrameType::kOpenOK, id));
        auto sp = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
        socks.push_back(sp);
        if (i < c.uploads) {
          upCredits[id] = 16;
          base::Spawn(io_.get_executor(), [sp, count]() -> awaitable<void> {
            std::vector<char> buf(65536);
            for (;;) {
              auto [rec, n] = co_await sp->async_read_some(asio::buffer(buf), use_nothrow);
              if (rec) co_return;
              count->up += n;
            }
          });
        } else {
          base::Spawn(io_.get_executor(), [sp, go]() -> awaitable<void> {
            co_await go->Wait();
            for (uint64_t sent = 0; sent < kCapPerStream; sent += kChunk) {
              auto [wec, n] = co_await asio::async_write(*sp, asio::buffer(chunk), use_nothrow);
              if (wec) co_return;
            }
            sp->shutdown(asio::ip::tcp::socket::shutdown_send);
          });
        }
      }

      // The relay's side: counts and credits what the agent sends, and keeps
      // every upload's credit in use.
      const uint64_t allDown = kCapPerStream * static_cast<uint64_t>(kStreams - c.uploads);
      go->Fire();
      const auto start = Clock::now();
      const auto warm = start + (c.kbps ? kWarmUp : 0ms);
      const auto end = warm + kWindow;
      std::optional<std::pair<Clock::time_point, uint64_t>> from;
      size_t seen = 0;
      auto now = Clock::now();
      for (; now < end && !(c.uploads == 0 && count->down == allDown); now = Clock::now()) {
        if (!from && now >= warm) from.emplace(now, count->total());
        std::map<uint32_t, uint32_t> grants;
        const auto& frames = peer->frames();
        for (; seen < frames.size(); ++seen) {
          const auto& f = frames[seen];
          if (f.type == FrameType::kData) {
            count->down += f.payload.size();
            ++grants[f.stream];
          } else if (f.type == FrameType::kWindow && upCredits.contains(f.stream)) {
            auto n = protocol::DecodeWindowUpdate(f.payload);
            if (n.ok()) upCredits[f.stream] += *n;
          }
        }
        for (auto [id, n] : grants) {
          auto w = protocol::EncodeWindowUpdate(n);
          co_await peer->Send(FrameType::kWindow, id,
                              std::string_view(reinterpret_cast<const char*>(w.data()), w.size()));
        }
        for (auto& [id, credit] : upCredits) {
          for (; credit > 0; --credit) co_await peer->Send(FrameType::kData, id, chunk);
        }
        (void)co_await base::Sleep(10ms);
      }
      EXPECT_TRUE(from);
      if (from) {
        double seconds = std::chrono::duration<double>(now - from->first).count();
        double kbps = static_cast<double>(count->total() - from->second) * 8 / 1000 / seconds;
        if (c.kbps == 0) {
          EXPECT_GT(kbps, 2 * 8000) << agent.Dump();
        } else {
          EXPECT_GT(kbps, 0.85 * static_cast<double>(c.kbps)) << agent.Dump();
          EXPECT_LT(kbps, 1.10 * static_cast<double>(c.kbps)) << agent.Dump();
        }
        if (c.uploads > 0) {
          // Both directions carried their share.
          EXPECT_GT(count->up, 0u);
          EXPECT_GT(count->down, 0u);
        }
        std::printf("max-rate %lld kbit/s, %d uploads: %.0f kbit/s over %.2f s\n", static_cast<long long>(c.kbps),
                    c.uploads, kbps, seconds);
      }
      agent.Signal(SIGTERM);
      EXPECT_EQ(co_await agent.WaitExit(5s), std::optional<int>(0));
      for (auto& sp : socks) sp->close();
      go->Fire();  // no download left waiting when a case ends early
    }
  }(), 60s);
}

}  // namespace
}  // namespace korvel
