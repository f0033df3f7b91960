// The tunnel runtime with real child processes: a small program that stands
// in for korvel-client and korvel-agent and misbehaves on request.
#include "src/services/tunnel_runtime.h"

#include "internal/status/status_lines.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "src/support/owned_child.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::Alive;
using runtime_test::Connects;
using runtime_test::Failure;
using runtime_test::FreePort;
using runtime_test::Pump;
using runtime_test::PumpUntil;
using runtime_test::ReadText;

using std::chrono::milliseconds;

// A final newline adds no empty entry: "a\nb\n" gives two lines. The records can therefore be
// compared with plain lists.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A listening socket held by the test itself.
class Listener {
 public:
  // Binds to loopback, where the runtime's local proxy ports are, and fails the test if the port
  // cannot be had.
  explicit Listener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    // Without this, closed connections that still linger on the port could make the bind fail.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd_, 1024);  // never accepted: room for every probe
  }
  ~Listener() { close(fd_); }

 private:
  int fd_;
};

// Records the calls in order, so that tests can check both which settings operations ran and which
// came last. The fields are set through the fixture's proxy_ after the runtime has been built.
class RecordingProxy : public SystemProxyController {
 public:
  RecordingProxy() : SystemProxyController("127.0.0.1", 1) {}
  // A delay stands for desktop programs at work; nothing of this object is
  // touched after it, so the double may be deleted meanwhile.
  Task<void> enable() override {
    // Recorded before the throw below, so a failing enable appears in the list as well.
    calls.push_back("enable");
    if (failEnable) throw AppError(ErrorKind::kUnsupported, "no desktop here");
    // With the default of 0 the coroutine never suspends, and tests that set no delay see the call
    // finish at once.
    if (enableDelay.count()) co_await Sleep(enableDelay);
  }
  Task<void> disable() override {
    calls.push_back("disable");
    if (disableDelay.count()) co_await Sleep(disableDelay);
  }
  Task<void> restoreStale() override {
    calls.push_back("restoreStale");
    co_return;
  }
  std::vector<std::string> calls;
  bool failEnable = false;
  milliseconds enableDelay{0};
  milliseconds disableDelay{0};
};

class TunnelRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("korvel-runtime-XXXXXX");
    root_ = scratch_->path();
    bin_ = root_ + "/bin";
    ASSERT_NO_FATAL_FAILURE(runtime_test::InstallStandIns(root_, KORVEL_FAKE_PROGRAM));
    g_setenv("KORVELPROXY_BIN_DIR", bin_.c_str(), TRUE);
    // A token already in the environment must not reach the programs; the records are later
    // checked for the token given to the start call.
    g_setenv("KORVEL_DEVICE_TOKEN", "inherited-token", TRUE);
    g_unsetenv("KORVEL_FAKE_CLIENT");
    g_unsetenv("KORVEL_FAKE_AGENT");
    ResetOptions();
  }
  // Needed before each new runtime, because Runtime() moves the options away. Only the relay's
  // host is set, so the relay ports are the defaults. The pid in the host separates this run's
  // programs from those of another.
  void ResetOptions() {
    options_ = ProcessTunnelRuntime::Options();
    options_.relay.host = "runtime-test-" + std::to_string(getpid()) + ".invalid";
    options_.socksPort = FreePort();
    options_.httpPort = FreePort();
    // Short limits keep tests with stubborn programs quick. Tests that measure time set their own
    // before the first Runtime() call.
    options_.termWait = milliseconds(600);
    options_.killWait = milliseconds(600);
  }
  void TearDown() override {
    if (runtime_) {
      // An error while disposing must not keep the runtime from being destroyed, which has to come
      // before the scratch directory goes.
      try {
        RunUntilDone(runtime_->dispose());
      } catch (...) {
      }
      runtime_.reset();
    }
    scratch_.reset();
  }

  // Creates the runtime on first use and returns the same one afterwards. Changes to options_
  // after that have no effect, and proxy_ is null until then.
  ProcessTunnelRuntime& Runtime() {
    if (!runtime_) {
      auto proxy = std::make_unique<RecordingProxy>();
      proxy_ = proxy.get();
      options_.systemProxy = std::move(proxy);
      // The tests go on reading the two ports from options_ after this move, which works because
      // moving plain integers copies them.
      runtime_ = std::make_unique<ProcessTunnelRuntime>(std::move(options_));
      subscription_ = runtime_->changes().listen([this] {
        // The flags are read when the event is delivered, not when the change happened. Two
        // changes close together can therefore be recorded as two events with the same, later
        // state.
        events_.push_back({runtime_->clientRunning(), runtime_->contributorRunning()});
      });
    }
    return *runtime_;
  }
  std::string Record(const std::string& name) { return root_ + "/" + name + ".record"; }
  // A fake program's script that records it under `name`, then the steps.
  std::string Script(const std::string& name, const std::string& steps) {
    return "record:" + Record(name) + "\n" + steps;
  }
  // Callers treat 0 as a program that left no record.
  pid_t RecordedPid(const std::string& name) { return runtime_test::RecordedPid(Record(name)); }
  // Written as the runtime's error message lists them, the SOCKS port first.
  std::string ClientPorts() const {
    return std::to_string(options_.socksPort) + " and " + std::to_string(options_.httpPort);
  }

  struct Event {
    bool client;
    bool contributor;
    bool operator==(const Event&) const = default;
  };

  ProcessTunnelRuntime::Options options_;
  std::unique_ptr<ProcessTunnelRuntime> runtime_;
  // Borrowed from the runtime, which owns the controller. A test that resets runtime_ itself must
  // also clear this pointer, as nothing else does.
  RecordingProxy* proxy_ = nullptr;
  ChangeStream::Subscription subscription_;
  std::vector<Event> events_;
  std::optional<runtime_test::ScratchDirectory> scratch_;
  std::string root_;
  std::string bin_;
};

TEST_F(TunnelRuntimeTest, ProgramsAreFoundInTheDocumentedOrder) {
  // The test binary's own directory holds neither program nor CA, so the
  // search falls through to the environment and the upward walk.
  const std::string deep = root_ + "/a/b/c/d/e";
  ASSERT_EQ(g_mkdir_with_parents(deep.c_str(), 0700), 0);
  ASSERT_EQ(g_mkdir_with_parents((root_ + "/a/b/bin").c_str(), 0700), 0);
  // An empty file without the execute bit is enough, since the search goes by the presence of the
  // name.
  ASSERT_TRUE(g_file_set_contents((root_ + "/a/b/bin/korvel-client").c_str(), "", -1, nullptr));
  ASSERT_EQ(g_mkdir_with_parents((root_ + "/a/b/certs").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((root_ + "/a/b/certs/ca.pem").c_str(), "", -1, nullptr));
  const std::string empty_dir = root_ + "/empty";
  g_mkdir(empty_dir.c_str(), 0700);

  struct Case {
    const char* what;
    // Absent means that the variable is unset, which is a different case from a variable set to
    // empty text.
    std::optional<std::string> bin_dir;
    std::string cwd;
    std::string expected;  // "" for not found
  };
  const std::vector<Case> cases = {
      {"the environment's directory first", bin_, deep, bin_ + "/korvel-client"},
      {"an environment directory without it is passed over", empty_dir, deep, root_ + "/a/b/bin/korvel-client"},
      {"empty text is still a directory to try", std::string(""), root_ + "/a/b", root_ + "/a/b/bin/korvel-client"},
      {"unset: the walk up finds bin/", std::nullopt, root_ + "/a/b/c", root_ + "/a/b/bin/korvel-client"},
      {"six directories are searched", std::nullopt, root_ + "/x/1/2/3/4/5", root_ + "/x/bin/korvel-client"},
      {"but no more", std::nullopt, root_ + "/x/1/2/3/4/5/6", ""},
      {"the walk stops at the root", std::nullopt, "/", ""},
  };
  // The walk counts the working directory itself. From x/1/2/3/4/5 it visits 5, 4, 3, 2, 1 and x,
  // and finds x/bin in the sixth. From x/1/2/3/4/5/6 the sixth is 1, so x is not reached.
  ASSERT_EQ(g_mkdir_with_parents((root_ + "/x/1/2/3/4/5/6").c_str(), 0700), 0);
  ASSERT_EQ(g_mkdir_with_parents((root_ + "/x/bin").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((root_ + "/x/bin/korvel-client").c_str(), "", -1, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bin_dir) {
      g_setenv("KORVELPROXY_BIN_DIR", c.bin_dir->c_str(), TRUE);
    } else {
      g_unsetenv("KORVELPROXY_BIN_DIR");
    }
    ASSERT_EQ(chdir(c.cwd.c_str()), 0);
    try {
      EXPECT_EQ(ProcessTunnelRuntime::_findBinary("korvel-client"), c.expected);
    } catch (const AppError& e) {
      // Fails when a case that names a path throws instead, so each row is checked whichever way
      // the lookup ends.
      EXPECT_EQ(c.expected, "");
      EXPECT_EQ(e.message(), "korvel-client was not found beside the app or in bin/.");
    }
  }

  ASSERT_EQ(chdir(deep.c_str()), 0);
  // From a/b/c/d/e the directory a/b is the fourth visited, within the six that are searched.
  EXPECT_EQ(ProcessTunnelRuntime::_findCA(), root_ + "/a/b/certs/ca.pem");
  ASSERT_EQ(chdir("/"), 0);
  // Failure() takes a task, so the plain static call is wrapped in a coroutine that turns its
  // exception into the task's result.
  EXPECT_EQ(Failure([]() -> Task<std::string> { co_return ProcessTunnelRuntime::_findCA(); }()).message(),
            "ca.pem was not found beside the app or in certs/.");
}

TEST_F(TunnelRuntimeTest, ProgramsGetTheirArgumentsAndTokenAndNoShell) {
  struct Case {
    std::string country;
    std::string city;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"de", "", {"-country=DE"}},
      // Shell characters stay one argument: no shell sees them.
      {"Us", "New York; touch pwned", {"-country=US", "-city=New York; touch pwned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\nlisten\nwait").c_str(), TRUE);
    RunUntilDone(Runtime().startClient("consumer-token", c.country, c.city));
    EXPECT_FALSE(Runtime().clientRunning());
    std::vector<std::string> expected = {
        "-relay=runtime-test-" + std::to_string(getpid()) + ".invalid:59443",
        "-listen=127.0.0.1:" + std::to_string(options_.socksPort),
        "-http-listen=127.0.0.1:" + std::to_string(options_.httpPort),
        "-ca=" + root_ + "/certs/ca.pem",
    };
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back("token=consumer-token");
    expected.push_back("pid=" + std::to_string(RecordedPid("client")));
    EXPECT_EQ(Lines(ReadText(Record("client"))), expected);
    RunUntilDone(runtime_->stopClient());
  }
  EXPECT_FALSE(g_file_test((root_ + "/pwned").c_str(), G_FILE_TEST_EXISTS));

  g_setenv("KORVEL_FAKE_AGENT",
           ("record:" + Record("agent") + "\nerr:2026/01/01 10:00:00 contributor authenticated; sharing is active\nwait").c_str(), TRUE);
  RunUntilDone(Runtime().startContributor("contributor-token"));
  EXPECT_TRUE(Runtime().contributorRunning());
  const std::vector<std::string> agent = {
      "-server=runtime-test-" + std::to_string(getpid()) + ".invalid:59444",
      "-ca=" + root_ + "/certs/ca.pem",
      "-allowed-ports=80,443",
      "-max-connections=0",
      "-accept-sharing",
      "token=contributor-token",
      "pid=" + std::to_string(RecordedPid("agent")),
  };
  EXPECT_EQ(Lines(ReadText(Record("agent"))), agent);
  RunUntilDone(Runtime().stopContributor());

  // Limits reach the next agent's command line.
  Runtime().setContributorLimits({8000, 12});
  RunUntilDone(Runtime().startContributor("contributor-token"));
  std::vector<std::string> limited = agent;
  limited[3] = "-max-connections=12";
  limited.insert(limited.begin() + 4, "-max-rate=8000");
  limited.back() = "pid=" + std::to_string(RecordedPid("agent"));
  EXPECT_EQ(Lines(ReadText(Record("agent"))), limited);
  RunUntilDone(Runtime().stopContributor());

  // The usage interval, and the network's own addresses in their usual
  // form; what is no address (a list or a flag of its own) is left out.
  Runtime().setContributorLimits(
      {0, 0, std::chrono::seconds(5), {"198.51.100.7", "2001:DB8::1", "203.0.113.1,10.0.0.1", "-x", ""}});
  RunUntilDone(Runtime().startContributor("contributor-token"));
  std::vector<std::string> reporting = agent;
  reporting.insert(reporting.begin() + 4, {"-usage-interval=5s", "-refuse-addresses=198.51.100.7,2001:db8::1"});
  reporting.back() = "pid=" + std::to_string(RecordedPid("agent"));
  EXPECT_EQ(Lines(ReadText(Record("agent"))), reporting);
  RunUntilDone(Runtime().stopContributor());

  // An agent that does not list the newer flags gets neither: it would end
  // at once with a usage error.
  g_setenv("KORVEL_FAKE_OLD_AGENT", "1", TRUE);
  const std::string oldBin = root_ + "/old-bin";  // another program file
  ASSERT_EQ(g_mkdir_with_parents(oldBin.c_str(), 0700), 0);
  ASSERT_EQ(symlink(KORVEL_FAKE_PROGRAM, (oldBin + "/korvel-agent").c_str()), 0);
  g_setenv("KORVELPROXY_BIN_DIR", oldBin.c_str(), TRUE);
  RunUntilDone(Runtime().startContributor("contributor-token"));
  std::vector<std::string> old = agent;
  old.back() = "pid=" + std::to_string(RecordedPid("agent"));
  EXPECT_EQ(Lines(ReadText(Record("agent"))), old);
  RunUntilDone(Runtime().stopContributor());
  g_unsetenv("KORVEL_FAKE_OLD_AGENT");
  g_setenv("KORVELPROXY_BIN_DIR", bin_.c_str(), TRUE);

  // Only addresses that are no addresses: no flag at all.
  Runtime().setContributorLimits({0, 0, std::chrono::seconds(0), {"router.local"}});
  RunUntilDone(Runtime().startContributor("contributor-token"));
  std::vector<std::string> plain = agent;
  plain.back() = "pid=" + std::to_string(RecordedPid("agent"));
  EXPECT_EQ(Lines(ReadText(Record("agent"))), plain);
}

// A stop while a start still asks the agent program what it understands:
// the start gives up and no agent is left running behind the stop.
TEST_F(TunnelRuntimeTest, AStopWhileTheAgentIsProbedStartsNothing) {
  g_setenv("KORVEL_FAKE_AGENT",
           (Script("agent", "err:2026/01/01 10:00:00 " + status::FormatAgentReady()) + "\nwait").c_str(), TRUE);
  std::optional<AppError> failure;
  bool done = false;
  Spawn([](ProcessTunnelRuntime& r, std::optional<AppError>& f, bool& d) -> Task<void> {
    try {
      co_await r.startContributor("c");
    } catch (const AppError& e) {
      f = e;
    }
    d = true;
  }(Runtime(), failure, done));
  RunUntilDone(Runtime().stopContributor());
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(Runtime().contributorProcessExists());
  Pump(milliseconds(100));
  EXPECT_FALSE(g_file_test(Record("agent").c_str(), G_FILE_TEST_EXISTS)) << "an agent was started";

  // The next start goes ahead.
  RunUntilDone(Runtime().startContributor("c"));
  EXPECT_TRUE(Runtime().contributorRunning());
}

// A stopped agent's last words (its final totals on SIGTERM) are read to the
// end of its output and counted, whichever way it is stopped; a stop returns
// only after them.
TEST_F(TunnelRuntimeTest, AStoppedAgentsFinalTotalsCount) {
  const std::string t = "2026/01/01 10:00:00 ";
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "stopAll" : "stopContributor");
    g_setenv("KORVEL_FAKE_AGENT",
             ("err:" + t + status::FormatAgentReady() + "\nerr:" + t +
              "sharing usage: bytes_to_internet=100 bytes_from_internet=200\non-term:" + t +
              "sharing stopped: bytes_to_internet=150 bytes_from_internet=330\nwait")
                 .c_str(),
             TRUE);
    std::vector<TunnelUsage> seen;
    auto sub = Runtime().usageChanges().listen([&] { seen.push_back(Runtime().usage()); });
    RunUntilDone(Runtime().startContributor("c"));
    ASSERT_TRUE(PumpUntil([&] { return Runtime().usage().bytesToInternet == 100; }));
    const uint64_t session = Runtime().usage().sharingSession;
    RunUntilDone(all ? Runtime().stopAll() : Runtime().stopContributor());
    TunnelUsage u = Runtime().usage();
    EXPECT_EQ(u.sharingSession, session);
    EXPECT_EQ(u.bytesToInternet, 150u);
    EXPECT_EQ(u.bytesFromInternet, 330u);
    // Already heard when the stop returns: the app's exit saves the figure
    // right after it.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bytesFromInternet, 330u) << "listeners heard of the final totals";
    EXPECT_FALSE(Runtime().contributorRunning());
    RunUntilDone(runtime_->dispose());
    runtime_.reset();
    ResetOptions();
  }
}

TEST_F(TunnelRuntimeTest, ClientStartFailuresSayWhyAndLeaveNothingBehind) {
  // Bounds the case in which the program only waits. It must be set before the loop first calls
  // Runtime().
  options_.clientReadyLimit = milliseconds(1200);
  struct Case {
    std::string steps;
    std::string message;
  };
  // The rows cover how a reason is chosen: a recognised bind failure gets its own text; otherwise
  // the last line on standard error that is not blank is used, with spaces and the carriage return
  // trimmed. Standard output gives no reason, and an exit status of 0 is still a failure when the
  // port never opened.
  const std::vector<Case> cases = {
      {"err:2026/01/01 10:00:00 starting\nerr:2026/01/01 10:00:00 " +
           status::FormatBindFailure("127.0.0.1:1080", "address already in use") + "\nexit:1",
       "KorvelProxy could not open its local proxy ports. Close the older KorvelProxy instance and try again."},
      // The word alone is no busy port.
      {"err:the local SOCKS listener must bind to a loopback address\nexit:1",
       "KorvelProxy client could not start: the local SOCKS listener must bind to a loopback address"},
      {"err:first line\nerr:   relay refused the token  \r\nerr:\nexit:1",
       "KorvelProxy client could not start: relay refused the token"},
      {"out:only on standard output\nexit:0", "KorvelProxy client stopped before it was ready."},
      {"wait", "KorvelProxy local proxy did not become ready."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\n" + c.steps).c_str(), TRUE);
    AppError e = Failure(Runtime().startClient("t", "de", ""));
    EXPECT_EQ(e.kind(), ErrorKind::kState);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_FALSE(Runtime().clientRunning());
    pid_t pid = RecordedPid("client");
    // The start throws without waiting for the process to end, so its end is awaited here.
    EXPECT_TRUE(PumpUntil([pid] { return !Alive(pid); })) << "the process is sent SIGTERM";
    // The failed client must be forgotten as well; otherwise this call would try to go through a
    // proxy that is not there.
    EXPECT_EQ(Failure(Runtime().detectExitAddress()).message(), "KorvelProxy is not connected.");
  }
  // A client that never became active changed nothing that a listener could see, so no case may
  // send an event.
  EXPECT_TRUE(events_.empty());

  // Nothing is left stored: the next start starts a new process.
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nwait", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  RunUntilDone(Runtime().activateClient());
  EXPECT_TRUE(Runtime().clientRunning());
}

TEST_F(TunnelRuntimeTest, ClientLifecycleReportsEachChangeAfterTheOperation) {
  g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\nlisten\nwait").c_str(), TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  const pid_t pid = RecordedPid("client");
  RunUntilDone(Runtime().startClient("t", "fr", ""));  // one exists: nothing happens
  // The same pid shows that the second start, though for another country, neither replaced the
  // client nor started one beside it.
  EXPECT_EQ(RecordedPid("client"), pid);
  EXPECT_FALSE(Runtime().clientRunning());
  Pump(milliseconds(100));
  EXPECT_TRUE(events_.empty());

  // The event arrives after the operation has run on to its next wait.
  size_t seen_inside = 99;
  // The lambda takes its data as parameters, which live in the coroutine's frame. It reads the
  // event count directly after the activation, before the main loop can deliver anything.
  RunUntilDone([](ProcessTunnelRuntime& r, size_t* seen, std::vector<Event>* events) -> Task<void> {
    co_await r.activateClient();
    *seen = events->size();
  }(Runtime(), &seen_inside, &events_));
  // Delivery is deferred, so a caller can finish its own step before listeners react to it.
  EXPECT_EQ(seen_inside, 0u);
  ASSERT_TRUE(PumpUntil([this] { return !events_.empty(); }));
  EXPECT_EQ(events_, (std::vector<Event>{{true, false}}));
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable"}));

  RunUntilDone(Runtime().stopClient());
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(Runtime().clientRunning());
  // At least two, not exactly two: the requested stop restores the settings, and the noticed end
  // of the process may do so again.
  ASSERT_GE(proxy_->calls.size(), 2u);
  EXPECT_EQ(proxy_->calls[1], "disable");
  ASSERT_TRUE(PumpUntil([this] { return events_.size() >= 2; }));
  Pump(milliseconds(200));
  // The number of events after the stop is left open for the same reason, but each must show both
  // programs as not running.
  for (size_t i = 1; i < events_.size(); ++i) EXPECT_EQ(events_[i], (Event{false, false}));
  EXPECT_EQ(std::count(proxy_->calls.begin(), proxy_->calls.end(), "enable"), 1);
}

// A stop is a request to reach the stopped state, so the settings are restored and listeners told
// even when no program exists. The two events come from the two calls, one each.
TEST_F(TunnelRuntimeTest, StoppingWithNothingRunningStillRestoresAndReports) {
  RunUntilDone(Runtime().stopClient());
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"disable"}));
  RunUntilDone(Runtime().stopContributor());
  ASSERT_TRUE(PumpUntil([this] { return events_.size() == 2; }));
  EXPECT_EQ(events_, (std::vector<Event>{{false, false}, {false, false}}));
}

TEST_F(TunnelRuntimeTest, ActivationNeedsAClientAndWorkingProxySettings) {
  EXPECT_EQ(Failure(Runtime().activateClient()).message(), "KorvelProxy is not connected.");
  EXPECT_EQ(Failure(Runtime().detectExitAddress()).message(), "KorvelProxy is not connected.");
  // Both calls must fail before the desktop settings are touched.
  EXPECT_TRUE(proxy_->calls.empty());

  g_setenv("KORVEL_FAKE_CLIENT", "listen\nwait", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  proxy_->failEnable = true;
  AppError e = Failure(Runtime().activateClient());
  // The controller's own error reaches the caller with its kind unchanged, and the client that was
  // waiting for activation is not left counted as running.
  EXPECT_EQ(e.kind(), ErrorKind::kUnsupported);
  EXPECT_FALSE(Runtime().clientRunning());
  Pump(milliseconds(100));
  EXPECT_TRUE(events_.empty());
}

TEST_F(TunnelRuntimeTest, AClientThatEndsByItselfIsClearedAndTheSettingsRestored) {
  // The 600 ms leave time for the activation, so that the client ends as a connected one.
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nsleep:600\nerr:relay connection ended: EOF\nexit:1", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  RunUntilDone(Runtime().activateClient());
  ASSERT_TRUE(PumpUntil([this] { return !Runtime().clientRunning(); }));
  ASSERT_TRUE(PumpUntil([this] { return events_.size() == 2; }));
  EXPECT_EQ(events_, (std::vector<Event>{{true, false}, {false, false}}));
  // Exactly one restore follows, although no one called stopClient().
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable", "disable"}));
}

TEST_F(TunnelRuntimeTest, ALateEndOfAnOldClientLeavesTheNewOneAlone) {
  // The old client dies at once, but a child of it keeps its output pipes
  // open, so its end is noticed only after the new client runs.
  g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("old") + "\nhold-pipes:1500\nlisten\nwait").c_str(), TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  RunUntilDone(Runtime().activateClient());
  RunUntilDone(Runtime().stopClient());
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nwait", TRUE);
  RunUntilDone(Runtime().startClient("t", "fr", ""));
  RunUntilDone(Runtime().activateClient());
  // Taken once the new client is active. A restore triggered by the old client's late end would
  // lengthen this list and take the proxy settings from under the new one.
  const auto calls = proxy_->calls;
  const size_t events = events_.size();

  // Longer than the 1500 ms for which the old client's child holds the pipes, so the late end
  // falls inside this wait.
  Pump(milliseconds(2000));
  EXPECT_TRUE(Runtime().clientRunning());
  EXPECT_EQ(proxy_->calls, calls) << "the new client's desktop settings stay";
  ASSERT_GT(events_.size(), events);
  // The event may stem from the old client, but it must report the new one's state.
  EXPECT_EQ(events_.back(), (Event{true, false}));
}

TEST_F(TunnelRuntimeTest, AClientThatIgnoresSigtermIsKilled) {
  options_.termWait = milliseconds(300);
  g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\nignore-term\nlisten\nwait").c_str(), TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  const auto started = std::chrono::steady_clock::now();
  RunUntilDone(Runtime().stopClient());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(Alive(RecordedPid("client")));
  // The lower bound shows that the client was given its full 300 ms before SIGKILL. The upper
  // bound is those 300 ms plus the fixture's 600 ms limit for the wait after the kill.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(900));
}

TEST_F(TunnelRuntimeTest, AgentOutputDecidesReadinessAndSharingBothWays) {
  constexpr char kReady[] = "2026/01/01 10:00:00 contributor authenticated; sharing is active";
  // Dropped before ever being ready: no change, the start keeps waiting.
  g_setenv("KORVEL_FAKE_AGENT",
           (std::string("err:2026/01/01 10:00:00 relay connection ended: dial tcp: refused\nsleep:400\nerr:") +
            kReady + "\nsleep:150\nerr:2026/01/01 10:00:00 relay connection ended: EOF; retrying in 1s\nsleep:150\nerr:" +
            kReady +
            "\nsleep:150\nerr:2026/01/01 10:00:00 sharing stopped: bytes_to_internet=0 bytes_from_internet=0\nsleep:150\nexit:0")
               .c_str(),
           TRUE);
  RunUntilDone(Runtime().startContributor("c"));
  EXPECT_TRUE(Runtime().contributorRunning());
  RunUntilDone(Runtime().startContributor("c"));  // one exists: nothing happens
  ASSERT_TRUE(PumpUntil([this] { return events_.size() == 5; }));
  EXPECT_EQ(events_, (std::vector<Event>{{false, true}, {false, false}, {false, true}, {false, false}, {false, false}}));
  EXPECT_FALSE(Runtime().contributorRunning());
}

TEST_F(TunnelRuntimeTest, AStartWaitsForTheNextSessionOfAnAgentBetweenSessions) {
  constexpr char kReady[] = "err:2026/01/01 10:00:00 contributor authenticated; sharing is active\n";
  constexpr char kEnded[] = "err:2026/01/01 10:00:01 relay connection ended: EOF; retrying in 2s\n";
  options_.contributorReadyLimit = milliseconds(1500);
  struct Case {
    const char* name;
    std::string afterTheDrop;
    bool active;         // the second start returns with sharing active
    ErrorKind kind;      // else it fails with this kind...
    std::string message;  // ...and message
    bool stillRunning;   // the process lives on after the second start
  };
  const std::vector<Case> cases = {
      {"its next session comes", std::string("sleep:400\n") + kReady + "wait", true, ErrorKind::kState, "", true},
      {"it does not come in time", "wait", false, ErrorKind::kTimeout,
       "KorvelProxy sharing did not become ready in time.", true},
      {"it ends meanwhile", "sleep:300\nerr:2026/01/01 10:00:02 load token: gone\nexit:1", false, ErrorKind::kState,
       "KorvelProxy sharing could not start: 2026/01/01 10:00:02 load token: gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ready, dropped by the relay, then what the case says; the drop comes
    // only once the test has seen the first session.
    g_setenv("KORVEL_FAKE_AGENT",
             (std::string("record:") + Record("agent") + "\n" + kReady + "sleep:300\n" + kEnded + c.afterTheDrop)
                 .c_str(),
             TRUE);
    RunUntilDone(Runtime().startContributor("c"));
    ASSERT_TRUE(PumpUntil([this] { return !Runtime().contributorRunning(); }));
    EXPECT_TRUE(Runtime().contributorProcessExists());
    pid_t pid = RecordedPid("agent");
    if (c.active) {
      RunUntilDone(Runtime().startContributor("c"));
      EXPECT_TRUE(Runtime().contributorRunning());
    } else {
      AppError e = Failure(Runtime().startContributor("c"));
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(Runtime().contributorRunning());
    }
    Pump(milliseconds(100));
    EXPECT_EQ(Alive(pid), c.stillRunning) << "only its own end stops it";
    EXPECT_EQ(Runtime().contributorProcessExists(), c.stillRunning);
    RunUntilDone(Runtime().stopContributor());
  }
}

TEST_F(TunnelRuntimeTest, FailClosedKeepsTheDesktopOnTheLocalPortUntilStopClient) {
  Runtime().setFailClosed(true);
  // A client that ends by itself leaves the settings as they are...
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nsleep:300\nerr:relay connection ended: EOF\nexit:1", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  RunUntilDone(Runtime().activateClient());
  ASSERT_TRUE(PumpUntil([this] { return events_.size() == 2; }));
  EXPECT_FALSE(Runtime().clientRunning());
  Pump(milliseconds(100));
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable"}));

  // ...the client that replaces it takes them over without a restore in
  // between (an enable would restore first)...
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nwait", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  RunUntilDone(Runtime().activateClient());
  EXPECT_TRUE(Runtime().clientRunning());
  // ...and so does one after a replacement stop.
  RunUntilDone(Runtime().stopClientForReplacement());
  EXPECT_FALSE(Runtime().clientRunning());
  RunUntilDone(Runtime().startClient("t", "fr", ""));
  RunUntilDone(Runtime().activateClient());
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable"}));

  // A stop gives the settings back, and the next client sets them again.
  RunUntilDone(Runtime().stopClient());
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable", "disable"}));
  RunUntilDone(Runtime().startClient("t", "fr", ""));
  RunUntilDone(Runtime().activateClient());
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"enable", "disable", "enable"}));
}

TEST_F(TunnelRuntimeTest, UsageFiguresFollowTheProgramsAndRestartWithEachSession) {
  const std::string t = "err:2026/01/01 10:00:00 ";
  // The start of a log line on standard error, to which each usage line below is added.
  g_setenv("KORVEL_FAKE_CLIENT",
           ("listen\n" + t + "tunnel usage: bytes_sent=10 bytes_received=2000 streams=1\nsleep:100\n" + t +
            "tunnel usage: bytes_sent=x bytes_received=1 streams=1\nsleep:100\n" + t +
            "tunnel usage: bytes_sent=30 bytes_received=5000 streams=2\nwait")
               .c_str(),
           TRUE);
  g_setenv("KORVEL_FAKE_AGENT",
           (t + status::FormatAgentReady() + "\nsleep:150\n" + t +
            "sharing usage: bytes_to_internet=100 bytes_from_internet=900\nsleep:150\n" + t +
            "sharing stopped: bytes_to_internet=150 bytes_from_internet=1000\n" + t +
            "relay connection ended: EOF; retrying in 1s\nsleep:150\n" + t + status::FormatAgentReady() +
            "\nsleep:150\n" + t + "sharing usage: bytes_to_internet=7 bytes_from_internet=8\nwait")
               .c_str(),
           TRUE);
  // Keeps a copy at every change, because usage() shows the present figures only and those of the
  // first sharing session are replaced within the test.
  std::vector<TunnelUsage> seen;
  auto sub = Runtime().usageChanges().listen([&] { seen.push_back(Runtime().usage()); });

  RunUntilDone(Runtime().startClient("t", "de", ""));
  ASSERT_TRUE(PumpUntil([&] { return Runtime().usage().bytesReceived == 5000; }));
  TunnelUsage u = Runtime().usage();
  EXPECT_EQ(u.clientSession, 1u);
  // The figures are totals, so a new line replaces the last one: 30 after a line with 10, not 40.
  EXPECT_EQ(u.bytesSent, 30u);
  EXPECT_EQ(u.streams, 2u);
  // In the garbled line one number is not readable while bytes_received=1 is. The line must be
  // dropped whole, so the readable 1 must not show up either.
  for (const auto& s : seen) EXPECT_NE(s.bytesReceived, 1u) << "the garbled line counts for nothing";

  RunUntilDone(Runtime().startContributor("c"));
  ASSERT_TRUE(PumpUntil([&] { return Runtime().usage().bytesToInternet == 7; }));
  u = Runtime().usage();
  // The agent process is the same throughout; a session is counted for each ready line, and the
  // script has two. The figure of 7 waited for above replaces the earlier 150 instead of adding to
  // it.
  EXPECT_EQ(u.sharingSession, 2u);
  EXPECT_EQ(u.bytesFromInternet, 8u);
  // The first session's final totals were reported before the second began.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const TunnelUsage& s) {
    return s.sharingSession == 1 && s.bytesToInternet == 150 && s.bytesFromInternet == 1000;
  }));
  EXPECT_EQ(u.bytesReceived, 5000u) << "the agent's lines leave the client's figures alone";

  // A new client starts from 0 under a new session number.
  RunUntilDone(Runtime().stopClient());
  g_setenv("KORVEL_FAKE_CLIENT", "listen\nwait", TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  // Read straight after the start, with no waiting: the new session number and the zeros must be
  // in place when startClient() returns, or a listener would see old figures for the new client.
  u = Runtime().usage();
  EXPECT_EQ(u.clientSession, 2u);
  // The figures are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(u.bytesSent + u.bytesReceived + u.streams, 0u);
  EXPECT_EQ(u.bytesToInternet, 7u);
}

TEST_F(TunnelRuntimeTest, AgentStartFailuresSayWhyAndStopTheProcess) {
  options_.contributorReadyLimit = milliseconds(800);
  struct Case {
    std::string steps;
    ErrorKind kind;
    std::string message;  // "" to skip
  };
  const std::vector<Case> cases = {
      {"err:2026/01/01 10:00:00 load token: KORVEL_DEVICE_TOKEN is empty\nexit:1", ErrorKind::kState,
       "KorvelProxy sharing could not start: 2026/01/01 10:00:00 load token: KORVEL_DEVICE_TOKEN is empty"},
      {"out:stdout does not count\nexit:0", ErrorKind::kState,
       "KorvelProxy sharing stopped before the relay confirmed readiness."},
      {"err:relay connection ended: EOF\nwait", ErrorKind::kTimeout,
       "KorvelProxy sharing did not become ready in time."},
      // The relay said why: its last word is the reason, not a time-out.
      {"err:2026/01/01 10:00:00 relay connection ended: relay rejected contributor: first; retrying in 1s\n"
       "err:2026/01/01 10:00:01 relay connection ended: relay rejected contributor: this device has been blocked "
       "from sharing; retrying in 2s\nwait",
       ErrorKind::kTimeout, "The relay did not accept this device for sharing: this device has been blocked from sharing"},
      // A refusal logged unescaped: its line breaks must not let the relay's
      // text pass as the agent's ready line or as usage figures.
      {"err:2026/01/01 10:00:00 relay connection ended: relay rejected contributor: device not approved\n"
       "err:contributor authenticated; sharing is active\n"
       "err:2026/01/01 10:00:00 sharing usage: bytes_to_internet=18446744073709551615 bytes_from_internet=1\n"
       "err:; retrying in 1s\nwait",
       ErrorKind::kTimeout, "KorvelProxy sharing did not become ready in time."},
      {"err:2026/01/01 10:00:00 relay connection ended: relay rejected contributor: " + std::string(300, 'x') +
           "; retrying in 1s\nwait",
       ErrorKind::kTimeout, "The relay did not accept this device for sharing: " + std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    g_setenv("KORVEL_FAKE_AGENT", ("record:" + Record("agent") + "\n" + c.steps).c_str(), TRUE);
    AppError e = Failure(Runtime().startContributor("c"));
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(Runtime().contributorRunning());
    pid_t pid = RecordedPid("agent");
    EXPECT_TRUE(PumpUntil([pid] { return !Alive(pid); }));
  }
  EXPECT_TRUE(events_.empty());
}

// Starts `program` with `args` under a shell named `parent_name`, so that
// the program's parent process carries that name; with `instance`, marked as
// a child of that app instance.
pid_t StartUnder(const std::string& dir, const std::string& parent_name, const std::string& program,
                 const std::vector<std::string>& args, const std::string& steps,
                 const std::optional<std::string>& instance = std::nullopt) {
  // A symbolic link to the shell gives the parent its name without a second program.
  const std::string parent = dir + "/" + parent_name;
  // Several calls use the same directory and name, so the link made by the first is used again.
  if (!g_file_test(parent.c_str(), G_FILE_TEST_EXISTS)) {
    EXPECT_EQ(symlink("/bin/sh", parent.c_str()), 0);
  }
  // The shell takes the word after its command text as $0, here the program, and the rest as $1
  // onwards. Two arguments give: "$0" "$1" "$2" & wait. The quotes keep each argument whole. It
  // holds for up to nine arguments, since the shell reads $10 as $1 followed by a 0.
  std::string command = "\"$0\"";
  for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
  // Run in the background, the program is a child and the shell stays as its parent until it ends.
  // A plain last command could replace the shell, and there would be no separate parent.
  command += " & wait";
  std::vector<std::string> argv = {parent, "-c", command, program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Works on a copy of the environment, so the marker and the steps reach the new processes alone.
  // Each g_environ_setenv call may move the list, hence the assignments.
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "KORVEL_FAKE_CLIENT", steps.c_str(), TRUE);
  env = g_environ_setenv(env, "KORVEL_FAKE_AGENT", steps.c_str(), TRUE);
  if (instance) env = g_environ_setenv(env, kAppInstanceVariable, instance->c_str(), TRUE);
  GPid pid = 0;
  // The pid is that of the shell, not of the program; callers pass it to ChildOf() to get the
  // program's.
  EXPECT_TRUE(g_spawn_async(nullptr, raw.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, nullptr));
  g_strfreev(env);
  return pid;
}

// The pid of the process whose parent is `parent` (the program under a shell).
pid_t ChildOf(pid_t parent) {
  pid_t found = 0;
  PumpUntil([&] {
    // The kernel lists the children as numbers separated by spaces, and stoi reads the first. The
    // list is empty until the shell has started the program, so it is polled. The result is 0 if
    // that never happens.
    std::string children = ReadText("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    found = children.empty() ? 0 : std::stoi(children);
    return found != 0;
  });
  return found;
}

// The instance text of a process that has ended: a shell that prints its
// own /proc stat (pid, start time in field 22) and exits.
std::string DeadInstance() {
  gchar* out = nullptr;
  const char* argv[] = {"/bin/sh", "-c", "cat /proc/$$/stat", nullptr};
  // The call returns once the shell has ended, so the instance named by the result is no longer
  // running.
  EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           nullptr, nullptr, nullptr));
  std::string stat = out ? out : "";
  g_free(out);
  // The second field is the command name in brackets and may itself contain spaces or brackets, so
  // counting starts after the last closing one. The first entry is then field 3, which puts field
  // 22 at index 19.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> rest{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // Joins pid and start time as "pid:start", the form in which the app marks its children.
  return stat.substr(0, stat.find(' ')) + ":" + (rest.size() > 19 ? rest[19] : "");
}

// Puts orphans and look-alikes side by side under one relay name and lets prepare() choose. The
// marker and the relay argument must both match before a program is stopped, and the rows change
// one of them at a time.
TEST_F(TunnelRuntimeTest, PrepareStopsOnlyOrphansOfAnAppThatHasEnded) {
  const std::string relay = "-relay=runtime-test-" + std::to_string(getpid()) + ".invalid:59443";
  const std::string server = "-server=runtime-test-" + std::to_string(getpid()) + ".invalid:59444";
  const std::string ports_args[] = {"-listen=127.0.0.1:" + std::to_string(options_.socksPort),
                                    "-http-listen=127.0.0.1:" + std::to_string(options_.httpPort)};
  const std::string client = bin_ + "/korvel-client";
  const std::string agent = bin_ + "/korvel-agent";
  const std::string ended = DeadInstance();
  // This process's PID number in an earlier life: the start time differs.
  const std::string reused = std::to_string(getpid()) + ":1";
  ASSERT_FALSE(appInstanceAlive(ended));

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> instance;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"client of an ended app, holding the ports", client, {relay, ports_args[0], ports_args[1]}, ended, true},
      {"agent of an ended app", agent, {server}, ended, true},
      {"client of an app whose PID was reused", client, {relay}, reused, true},
      {"look-alike client started by hand", client, {relay}, std::nullopt, false},
      {"look-alike agent started by hand", agent, {server}, std::nullopt, false},
      {"client of an ended app for another relay", client, {"-relay=elsewhere.invalid:59443"}, ended, false},
      {"client of this running app", client, {relay}, appInstanceId(), false},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    // Only the row with three arguments names the local ports, and only its program listens on
    // them. The others just wait, since two could not bind the same ports.
    const std::string steps = c.args.size() == 3 ? "listen-socks\nlisten\nwait" : "wait";
    pids.push_back(ChildOf(StartUnder(root_, "sh", c.program, c.args, steps, c.instance)));
    ASSERT_NE(pids.back(), 0) << c.what;
  }
  // The ports must be busy before prepare() runs; that way its success shows that it stopped the
  // holder and waited for the ports to become free.
  ASSERT_TRUE(PumpUntil([&] { return Connects(options_.httpPort); }));

  RunUntilDone(Runtime().prepare());
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"restoreStale"}));
  // The programs to be stopped are awaited first. When the second loop finds the others alive, the
  // sweep has already had its effect.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stopped) {
      EXPECT_TRUE(PumpUntil([&] { return !Alive(pids[i]); })) << cases[i].what;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].stopped) {
      EXPECT_TRUE(Alive(pids[i])) << cases[i].what;
    }
    // Whatever the outcome, no program may stay behind to meet the next sweep or hold a port.
    if (Alive(pids[i])) kill(pids[i], SIGKILL);
  }

  // A running app's client is left alone, and its ports stay taken.
  pid_t spared = ChildOf(StartUnder(root_, "sh", client, {relay, ports_args[0], ports_args[1]},
                                    "listen-socks\nlisten\nwait", appInstanceId()));
  ASSERT_TRUE(PumpUntil([&] { return Connects(options_.httpPort); }));
  // The sweep passes over a program of a living instance, so the ports remain busy after the wait
  // and prepare() has to report them.
  AppError e = Failure(Runtime().prepare());
  EXPECT_EQ(e.kind(), ErrorKind::kState);
  EXPECT_EQ(e.message(), "Local proxy ports " + ClientPorts() +
                             " are already in use. Close the older KorvelProxy instance and try again.");
  EXPECT_TRUE(Alive(spared));
  kill(spared, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return !Alive(spared); }));

  // One port taken by some other program: the start fails before it begins.
  Listener other(options_.httpPort);
  g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\nlisten\nwait").c_str(), TRUE);
  e = Failure(Runtime().startClient("t", "de", ""));
  EXPECT_EQ(e.message(), "Local proxy port " + std::to_string(options_.httpPort) +
                             " is already in use. Close the older KorvelProxy instance and try again.");
  // No earlier start in this test wrote a client record, so its absence shows that the port check
  // failed before the program was launched.
  EXPECT_FALSE(g_file_test(Record("client").c_str(), G_FILE_TEST_EXISTS));
}

// What an operation left behind once it has finished.
struct Outcome {
  bool done = false;
  std::optional<ErrorKind> error;
  std::string message;
};

// Runs a task without waiting for it and notes how it ended. The outcome is shared with the
// coroutine, so the test and the operation can finish in either order. Only AppError is caught.
std::shared_ptr<Outcome> Start(Task<void> task) {
  auto outcome = std::make_shared<Outcome>();
  Spawn([](Task<void> t, std::shared_ptr<Outcome> o) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (const AppError& e) {
      o->error = e.kind();
      o->message = e.message();
    }
    // Set last, after the error fields, so whoever sees it may read the others.
    o->done = true;
  }(std::move(task), outcome));
  return outcome;
}

// Written as a script step: the prefix sends the line to standard error, the stream on which
// readiness is judged.
constexpr char kAgentReady[] = "err:2026/01/01 10:00:00 contributor authenticated; sharing is active";

// Each row brings one operation to a wait, destroys the runtime under it, and checks that the
// operation still ends. Stops finish without error, as their remaining work needs no runtime;
// starts and the activation end as kCancelled.
TEST_F(TunnelRuntimeTest, DeletingTheRuntimeWhileAnOperationWaitsIsSafe) {
  using Operation = std::function<Task<void>(ProcessTunnelRuntime&)>;
  struct Case {
    const char* what;
    std::string client;  // steps after "record"; "" starts no client
    std::string agent;
    // Applied after the programs have started and just before the operation. It needs a runtime to
    // exist already, so rows that use it also start a program.
    std::function<void(RecordingProxy&)> slow;
    Operation operation;
    std::optional<ErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"stopping a client that ignores SIGTERM", "ignore-term\nlisten\nwait", "", nullptr,
       [](ProcessTunnelRuntime& r) { return r.stopClient(); }, std::nullopt},
      {"stopping an agent that ignores SIGTERM", "", std::string("ignore-term\n") + kAgentReady + "\nwait", nullptr,
       [](ProcessTunnelRuntime& r) { return r.stopContributor(); }, std::nullopt},
      {"stopping both that ignore SIGTERM", "ignore-term\nlisten\nwait",
       std::string("ignore-term\n") + kAgentReady + "\nwait", nullptr,
       [](ProcessTunnelRuntime& r) { return r.stopAll(); }, std::nullopt},
      {"restoring the settings after a stop", "listen\nwait", "",
       [](RecordingProxy& p) { p.disableDelay = milliseconds(1000); },
       [](ProcessTunnelRuntime& r) { return r.stopClient(); }, std::nullopt},
      {"applying the settings", "listen\nwait", "", [](RecordingProxy& p) { p.enableDelay = milliseconds(1000); },
       [](ProcessTunnelRuntime& r) { return r.activateClient(); }, ErrorKind::kCancelled},
      {"disposing", "ignore-term\nlisten\nwait", "", nullptr, [](ProcessTunnelRuntime& r) { return r.dispose(); },
       std::nullopt},
      {"waiting for a client's port", "", "", nullptr,
       [this](ProcessTunnelRuntime& r) {
         // Rows that test a start set the script inside the operation, because the loop starts no
         // program for them beforehand.
         g_setenv("KORVEL_FAKE_CLIENT", Script("client", "ignore-term\nwait").c_str(), TRUE);
         return r.startClient("t", "de", "");
       },
       ErrorKind::kCancelled},
      {"waiting for an agent's ready line", "", "", nullptr,
       [this](ProcessTunnelRuntime& r) {
         g_setenv("KORVEL_FAKE_AGENT", Script("agent", "ignore-term\nwait").c_str(), TRUE);
         return r.startContributor("c");
       },
       ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetOptions();
    // A record from the row before would supply the pid of a process that is long gone.
    for (const char* name : {"client", "agent"}) g_remove(Record(name).c_str());
    if (!c.client.empty()) {
      g_setenv("KORVEL_FAKE_CLIENT", Script("client", c.client).c_str(), TRUE);
      RunUntilDone(Runtime().startClient("t", "de", ""));
    }
    if (!c.agent.empty()) {
      g_setenv("KORVEL_FAKE_AGENT", Script("agent", c.agent).c_str(), TRUE);
      RunUntilDone(Runtime().startContributor("c"));
    }
    if (c.slow) c.slow(*proxy_);
    auto outcome = Start(c.operation(Runtime()));
    // 300 ms falls inside each wait under test: SIGTERM is given 600 ms and the slow settings take
    // 1000 ms.
    Pump(milliseconds(300));
    ASSERT_FALSE(outcome->done) << "the operation was not waiting";

    // The listener reads through runtime_, so it must be gone before the pointer is cleared.
    subscription_.cancel();
    runtime_.reset();
    proxy_ = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return outcome->done; }, milliseconds(3000)));
    EXPECT_EQ(outcome->error, c.error) << outcome->message;
    // Programs that ignore SIGTERM are still killed, runtime or not.
    for (const char* name : {"client", "agent"}) {
      // Rows that start just one of the programs have no record for the other, which gives 0 and
      // is skipped.
      if (pid_t pid = RecordedPid(name)) {
        EXPECT_TRUE(PumpUntil([pid] { return !Alive(pid); }, milliseconds(3000))) << name;
      }
    }
  }
}

TEST_F(TunnelRuntimeTest, AClientThatEndsWhileTheSettingsAreAppliedHasThemRolledBack) {
  g_setenv("KORVEL_FAKE_CLIENT", Script("client", "listen\nwait").c_str(), TRUE);
  RunUntilDone(Runtime().startClient("t", "de", ""));
  // The settings take 800 ms and the kill comes after about 200 ms, while enable() is still
  // waiting. The activation succeeds in changing them and must then notice that the client is
  // gone.
  proxy_->enableDelay = milliseconds(800);
  auto activation = Start(Runtime().activateClient());
  Pump(milliseconds(200));
  ASSERT_EQ(kill(RecordedPid("client"), SIGKILL), 0);
  ASSERT_TRUE(PumpUntil([&] { return activation->done; }));

  EXPECT_EQ(activation->error, ErrorKind::kState);
  EXPECT_EQ(activation->message, "KorvelProxy is not connected.");
  EXPECT_FALSE(Runtime().clientRunning());
  // Whatever ran in between, the last word on the settings is a restore.
  ASSERT_FALSE(proxy_->calls.empty());
  EXPECT_EQ(proxy_->calls.front(), "enable");
  // The order counts here: a restore that ran only before enable() finished would leave the
  // desktop pointing at a dead proxy.
  EXPECT_EQ(proxy_->calls.back(), "disable");
  EXPECT_GE(std::count(proxy_->calls.begin(), proxy_->calls.end(), "disable"), 1);
}

// The app's exit stops everything; a connect or a sharing start still under
// way must not start its program afterwards and leave it (and the desktop's
// proxy) behind the ended app.
TEST_F(TunnelRuntimeTest, NothingStartsOnceStopAllHasBegun) {
  // Both scripts record their program and would become ready, so anything launched after the stop
  // leaves a file that the loop below finds.
  g_setenv("KORVEL_FAKE_CLIENT", Script("client", "listen\nwait").c_str(), TRUE);
  g_setenv("KORVEL_FAKE_AGENT", Script("agent", std::string(kAgentReady) + "\nwait").c_str(), TRUE);
  // The client's start is checking its ports when the exit begins.
  auto start = Start(Runtime().startClient("t", "de", ""));
  ASSERT_FALSE(start->done);
  // Begins while the start is suspended, so the start must look again after its wait before it
  // launches anything.
  auto stop = Start(Runtime().stopAll());
  ASSERT_TRUE(PumpUntil([&] { return start->done && stop->done; }, milliseconds(5000)));
  EXPECT_EQ(stop->error, std::nullopt) << stop->message;
  EXPECT_EQ(start->error, ErrorKind::kCancelled) << start->message;

  // The refusal is lasting: an operation begun after stopAll() has finished is cancelled too.
  auto later = Start(Runtime().startContributor("c"));
  ASSERT_TRUE(PumpUntil([&] { return later->done; }));
  EXPECT_EQ(later->error, ErrorKind::kCancelled) << later->message;
  auto activation = Start(Runtime().activateClient());
  ASSERT_TRUE(PumpUntil([&] { return activation->done; }));
  // Any error will do, since having no client and having begun to stop are both reasons to refuse.
  EXPECT_TRUE(activation->error.has_value());

  Pump(milliseconds(300));
  for (const char* name : {"client", "agent"}) {
    EXPECT_FALSE(g_file_test(Record(name).c_str(), G_FILE_TEST_EXISTS)) << name << " was started";
  }
  EXPECT_FALSE(Runtime().clientRunning());
  EXPECT_FALSE(Runtime().contributorRunning());
  EXPECT_EQ(std::count(proxy_->calls.begin(), proxy_->calls.end(), "enable"), 0);
}

// The programs ignore SIGTERM, so each needs the full 3 s before SIGKILL. Stopping them one after
// the other would take at least 6 s; the limit below 6 s therefore requires that they are stopped
// together.
TEST_F(TunnelRuntimeTest, StopAllEndsBothStubbornProgramsWithinOneLimit) {
  struct Case {
    const char* what;
    milliseconds restore;
    std::optional<ErrorKind> error;
  };
  // A restore of 1 s fits beside the waits and changes nothing. One of 20 s must be given up in
  // time, and the stop then ends with kTimeout although both programs are gone.
  for (const Case& c : {Case{"a restore that takes a second", milliseconds(1000), std::nullopt},
                        Case{"a restore that stalls", milliseconds(20000), ErrorKind::kTimeout}}) {
    SCOPED_TRACE(c.what);
    ResetOptions();
    // The product's limits: 3 s after SIGTERM, 2 s after SIGKILL.
    options_.termWait = milliseconds(3000);
    options_.killWait = milliseconds(2000);
    g_setenv("KORVEL_FAKE_CLIENT", Script("client", "ignore-term\nlisten\nwait").c_str(), TRUE);
    g_setenv("KORVEL_FAKE_AGENT", Script("agent", std::string("ignore-term\n") + kAgentReady + "\nwait").c_str(),
             TRUE);
    RunUntilDone(Runtime().startClient("t", "de", ""));
    RunUntilDone(Runtime().activateClient());
    RunUntilDone(Runtime().startContributor("c"));
    const pid_t client = RecordedPid("client");
    const pid_t agent = RecordedPid("agent");
    // Set after the activation, so that the slow restore belongs to the stop being measured.
    proxy_->disableDelay = c.restore;
    events_.clear();

    const auto started = std::chrono::steady_clock::now();
    auto stop = Start(Runtime().stopAll());
    ASSERT_TRUE(PumpUntil([&] { return stop->done; }, milliseconds(8000)));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(stop->error, c.error) << stop->message;
    EXPECT_GE(took, milliseconds(3000)) << "SIGTERM was ignored; only SIGKILL ends them";
    EXPECT_LT(took, milliseconds(6000)) << "the shell gives up after 8 s";
    EXPECT_FALSE(Alive(client));
    EXPECT_FALSE(Alive(agent));
    EXPECT_FALSE(Runtime().clientRunning());
    EXPECT_FALSE(Runtime().contributorRunning());
    // Entry 0 is the enable of the activation, so the restore is the next thing asked of the
    // desktop.
    EXPECT_EQ(proxy_->calls.at(1), "disable");
    ASSERT_TRUE(PumpUntil([this] { return !events_.empty(); }));
    EXPECT_EQ(events_.back(), (Event{false, false}));

    // The next round needs a runtime built from its own options, which Runtime() makes only when
    // none is left. The listener goes first because it reads through runtime_.
    subscription_.cancel();
    runtime_.reset();
    proxy_ = nullptr;
    events_.clear();
  }
}

}  // namespace
}  // namespace korvel::app
