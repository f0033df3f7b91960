// The pool's part of the agent's start-up, run through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/testing/certs.h"
#include "internal/upstream/test_fixtures.h"

namespace korvel::upstream {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The program with its stderr on a pipe.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      setenv("KORVEL_DEVICE_TOKEN", "agent-token", 1);
      std::vector<char*> argv{const_cast<char*>(KORVEL_AGENT_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KORVEL_AGENT_BINARY, argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // Output until the text appears, the program ends or the limit passes.
  std::string ReadUntil(const std::string& text, Clock::duration limit = 10s) {
    auto until = Clock::now() + limit;
    while (out_.find(text) == std::string::npos && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    return out_;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

class AgentStart : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a{"-accept-sharing", "-server=127.0.0.1:1", "-ca=" + caFile_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  asio::io_context io_;
  testing::TestCA ca_;
  testing::TempDir dir_;
  std::string caFile_ = dir_.Write("ca.pem", ca_.cert_pem());
};

TEST_F(AgentStart, FailuresEndWithStatusOne) {
  std::string missing = (dir_.path() / "missing.txt").string();
  std::string closed = test::ClosedAddress(io_.get_executor());
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  };
  const Case cases[] = {
      {{"-upstream-http=127.0.0.1:3128", "-upstream-http-file=" + dir_.Write("p.txt", "127.0.0.1:3128")},
       "use either -upstream-http or -upstream-http-file, not both"},
      // Blanks do not count as naming a list.
      {{"-upstream-http=  ", "-upstream-http-file=" + missing},
       "HTTP proxy pool file: open " + missing + ": no such file or directory"},
      {{"-upstream-http=10.0.0.1:0"}, "HTTP proxy pool: invalid HTTP proxy port in \"10.0.0.1:0\""},
      {{"-upstream-http-file=" + dir_.Write("bad.txt", "# one bad entry\n10.0.0.1-2-3:80\n")},
       "HTTP proxy pool: invalid HTTP proxy \"10.0.0.1-2-3:80\": IPv4 range must contain one hyphen"},
      {{"-upstream-http=" + closed}, "HTTP proxy pool has no TCP-reachable endpoints"},
  };
  for (const auto& c : cases) {
    Agent agent(Args(c.flags));
    std::string out = agent.ReadUntil("\n");
    EXPECT_EQ(agent.Wait(), 1) << out;
    EXPECT_THAT(out, HasSubstr(" " + c.line + "\n")) << c.flags[0];
    EXPECT_THAT(out, ::testing::Not(HasSubstr("bandwidth sharing enabled")));
  }
}

TEST_F(AgentStart, PoolEnabledBeforeSharing) {
  test::ScriptProxy live(io_.get_executor(), test::ScriptProxy::Mode::kSilent);
  std::string closed = test::ClosedAddress(io_.get_executor());
  // The proxy accepts connections from its own thread of work.
  std::thread server([this] { io_.run_for(5s); });
  {
    Agent agent(Args({"-upstream-http-file=" + dir_.Write("pool.txt", "# two\n" + live.address() + "," + closed)}));
    std::string out = agent.ReadUntil("bandwidth sharing enabled");
    EXPECT_THAT(out, HasSubstr("HTTP proxy pool enabled: configured=2 reachable=1\n"));
    EXPECT_LT(out.find("HTTP proxy pool enabled"), out.find("bandwidth sharing enabled")) << out;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
  {
    // A file without entries: no pool, no probe line.
    Agent agent(Args({"-upstream-http-file=" + dir_.Write("empty.txt", "# none yet\n\n")}));
    std::string out = agent.ReadUntil("bandwidth sharing enabled");
    EXPECT_THAT(out, HasSubstr("bandwidth sharing enabled"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("HTTP proxy pool")));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
  io_.stop();
  server.join();
}

}  // namespace
}  // namespace korvel::upstream
