// The runtime with the real korvel-client and korvel-agent against the
// development relay on loopback.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "build_settings.h"
#include "src/services/exit_address.h"
#include "src/services/tunnel_runtime.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::FreePort;
using runtime_test::Pump;
using runtime_test::PumpUntil;

using std::chrono::milliseconds;

// Stands in for the desktop's proxy settings so that the test changes none on the machine it runs
// on. Each override completes at once without suspending, and disable() counts its calls as proof
// that the runtime restored the settings.
class NoDesktop : public SystemProxyController {
 public:
  NoDesktop() : SystemProxyController("127.0.0.1", 1) {}
  Task<void> enable() override { co_return; }
  Task<void> disable() override {
    ++disables;
    co_return;
  }
  Task<void> restoreStale() override { co_return; }
  int disables = 0;
};

constexpr char kConsumer[] = "consumer-e2e-token";
constexpr char kContributor[] = "contributor-e2e-token";

// Fixture in which the relay and the runtime share one set of loopback ports. The ports are picked
// once in SetUp, so StopRelay() followed by StartRelay() brings the relay back at the address the
// running agent already knows.
class RuntimeWithRealProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("korvel-e2e-XXXXXX");
    root_ = scratch_->path();
    g_mkdir((root_ + "/certs").c_str(), 0700);
    client_port_ = FreePort();
    agent_port_ = FreePort();
    ip_port_ = FreePort();
    StartRelay();
    const std::string ca_text = runtime_test::ReadText(ca_file_);
    // A failed ASSERT inside StartRelay() returns from that helper only. If the relay never named
    // its CA file, the text is empty and set-up stops here.
    ASSERT_FALSE(ca_text.empty()) << ca_file_;
    // The runtime's copy of the CA is written once and not refreshed when the relay restarts. The
    // second relay must therefore still present a certificate of the same CA, which is why both
    // runs get the same -state-dir.
    ASSERT_TRUE(g_file_set_contents((root_ + "/certs/ca.pem").c_str(), ca_text.c_str(), -1, nullptr));
    g_setenv("KORVELPROXY_BIN_DIR", KORVEL_BUNDLE_DIR, TRUE);

    ProcessTunnelRuntime::Options options;
    options.relay.host = "127.0.0.1";
    options.relay.clientPort = client_port_;
    options.relay.agentPort = agent_port_;
    options.socksPort = FreePort();
    options.httpPort = http_port_ = FreePort();
    options.exitIpUrl = ExitIpUrl();
    // Trust as the product has it: nothing given here.
    auto proxy = std::make_unique<NoDesktop>();
    // The runtime takes ownership two lines below. This borrowed pointer is for reading the
    // counter and is valid only while the runtime keeps the controller.
    proxy_ = proxy.get();
    options.systemProxy = std::move(proxy);
    runtime_ = std::make_unique<ProcessTunnelRuntime>(std::move(options));
  }
  void TearDown() override {
    // SetUp can stop before the runtime exists, hence the check. The programs are ended before the
    // relay, so its going away is not one more event for them to handle during clean-up.
    if (runtime_) RunUntilDone(runtime_->dispose());
    StopRelay();
    scratch_.reset();
  }

  void StartRelay() {
    const std::vector<std::string> argv = {
        KORVEL_BUNDLE_DIR "/korvel-devrelay",
        "-state-dir=" + root_ + "/relay",
        "-api-listen=",
        "-geo-listen=",
        "-ip-listen=127.0.0.1:" + std::to_string(ip_port_),
        "-admin-listen=",
        "-client-listen=127.0.0.1:" + std::to_string(client_port_),
        "-agent-listen=127.0.0.1:" + std::to_string(agent_port_),
        "-cert-names=127.0.0.1",
        std::string("-tokens=") + kConsumer + ":" + kContributor + ":e2e-device",
        std::string("-exit-locations=") + kContributor + "=DE/Berlin",
    };
    // The pointers borrow the text of argv, which must stay unchanged until the spawn call
    // returns. The list ends with a null pointer because g_subprocess_newv takes no length.
    std::vector<const char*> raw;
    for (const auto& a : argv) raw.push_back(a.c_str());
    raw.push_back(nullptr);
    GErrorPtr error;
    relay_ = GRef<GSubprocess>(g_subprocess_newv(raw.data(), G_SUBPROCESS_FLAGS_STDERR_PIPE, error.out()));
    ASSERT_TRUE(relay_) << error->message;
    GRef<GDataInputStream> lines(g_data_input_stream_new(g_subprocess_get_stderr_pipe(relay_.get())));
    g_data_input_stream_set_newline_type(lines.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
    // A GLib filter stream closes the stream beneath it when it is released. Holding it in the
    // fixture keeps the pipe's read end open for whatever the relay writes after start-up.
    relay_lines_ = lines;
    // Read the start-up lines until the tunnels listen.
    while (true) {
      g_autofree char* line = g_data_input_stream_read_line(lines.get(), nullptr, nullptr, nullptr);
      ASSERT_NE(line, nullptr) << "the relay ended during start-up";
      std::string text = line;
      auto at = text.find("CA certificate: ");
      // The path is the rest of the line after the 16-character label: with the label at position
      // 20, the path starts at 36. The reader has already removed the newline.
      if (at != std::string::npos) ca_file_ = text.substr(at + std::strlen("CA certificate: "));
      if (text.find("agent tunnel listening on") != std::string::npos) break;
    }
  }
  void StopRelay() {
    if (!relay_) return;
    g_subprocess_send_signal(relay_.get(), SIGTERM);
    // Waiting for the exit matters as much as the signal: StartRelay() binds the same ports again,
    // which the old process must have given up.
    g_subprocess_wait(relay_.get(), nullptr, nullptr);
    relay_ = GRef<GSubprocess>();
    relay_lines_ = GRef<GDataInputStream>();
  }

  std::string ExitIpUrl() const { return "https://127.0.0.1:" + std::to_string(ip_port_) + "/"; }
  std::string LocalProxy() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

  std::optional<runtime_test::ScratchDirectory> scratch_;
  std::string root_;
  std::string ca_file_;
  int client_port_ = 0;
  int agent_port_ = 0;
  int ip_port_ = 0;
  int http_port_ = 0;
  GRef<GSubprocess> relay_;
  GRef<GDataInputStream> relay_lines_;
  NoDesktop* proxy_ = nullptr;
  std::unique_ptr<ProcessTunnelRuntime> runtime_;
};

// The contributor starts first because the client asks for the exit it provides: the relay's
// command line places this contributor at DE/Berlin, and the client requests "de" and "Berlin".
TEST_F(RuntimeWithRealProgramsTest, ConnectsSharesAndFollowsTheRelayGoingAwayAndBack) {
  RunUntilDone(runtime_->startContributor(kContributor));
  EXPECT_TRUE(runtime_->contributorRunning());
  RunUntilDone(runtime_->startClient(kConsumer, "de", "Berlin"));
  RunUntilDone(runtime_->activateClient());
  EXPECT_TRUE(runtime_->clientRunning());

  // The relay goes away: the client ends (restoring the desktop settings),
  // the agent stays and says sharing stopped.
  StopRelay();
  // Both flags are tested in one predicate, since the relay's end reaches the client and the agent
  // separately and in no fixed order.
  EXPECT_TRUE(PumpUntil([this] { return !runtime_->clientRunning() && !runtime_->contributorRunning(); },
                        milliseconds(10000)));
  EXPECT_GE(proxy_->disables, 1);

  // Back again: the agent reconnects by itself and sharing is active again.
  StartRelay();
  EXPECT_TRUE(PumpUntil([this] { return runtime_->contributorRunning(); }, milliseconds(20000)));
}

TEST_F(RuntimeWithRealProgramsTest, ARefusedClientTokenIsReportedInTheProgramsOwnWords) {
  try {
    RunUntilDone(runtime_->startClient("not-a-known-token", "DE", ""));
    ADD_FAILURE() << "the client started";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kState);
    // rfind with position 0 can match only at the start, so this is a prefix test. The words after
    // the prefix belong to the real client and are left open.
    EXPECT_EQ(e.message().rfind("KorvelProxy client could not start: ", 0), 0u) << e.message();
  }
  EXPECT_FALSE(runtime_->clientRunning());
}

TEST_F(RuntimeWithRealProgramsTest, TheExitAddressCheckTrustsTheAppsCaInADevelopmentBuild) {
  // Skipping leaves the test body only; TearDown still runs and stops the relay that SetUp
  // started.
  if (!build::kDevelopmentRelay) GTEST_SKIP() << "a release build trusts the platform's roots only";
  RunUntilDone(runtime_->startContributor(kContributor));
  RunUntilDone(runtime_->startClient(kConsumer, "de", "Berlin"));
  // The platform's roots alone, as a release build has them, or with some
  // other CA beside them, reject the relay's service as a TLS failure. (First:
  // a TLS session resumed from an accepted one is not checked again.)
  std::vector<std::string> others = {""};
  // The bundle is at this path on some distributions only. Without it the loop runs the first case
  // alone.
  if (g_file_test("/etc/ssl/certs/ca-certificates.crt", G_FILE_TEST_IS_REGULAR)) {
    others.push_back("/etc/ssl/certs/ca-certificates.crt");
  }
  for (const auto& other : others) {
    SCOPED_TRACE(other);
    try {
      RunUntilDone(exitAddressThroughLocalProxy(LocalProxy(), ExitIpUrl(), nullptr, other));
      ADD_FAILURE() << "the relay's service was trusted";
    } catch (const AppError& e) {
      // The kind matters: another one would mean that the request failed on the way, before the
      // relay's certificate was judged.
      EXPECT_EQ(e.kind(), ErrorKind::kTls) << e.what();
    }
  }
  // The service is signed by the CA that the runtime finds like the
  // programs' (certs/ca.pem here); it names the exit.
  EXPECT_EQ(RunUntilDone(runtime_->detectExitAddress()), "127.0.0.1");
  // Only the CA argument differs from the rejected calls above, so success here shows that those
  // failed over trust and not over the route. The address is loopback because the exit agent runs
  // on this machine.
  EXPECT_EQ(RunUntilDone(exitAddressThroughLocalProxy(LocalProxy(), ExitIpUrl(), nullptr, ca_file_)), "127.0.0.1");
}

}  // namespace
}  // namespace korvel::app
