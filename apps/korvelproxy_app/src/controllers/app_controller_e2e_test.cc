// The controller with every real piece: the development relay (and a second
// instance serving only geolocation, so that the lookup service outlives the
// relay), the HTTPS API client, the process runtime with korvel-client and
// korvel-agent, the credential file fallback, the preference file, gsettings
// on dconf, and the update service. Runs only through
// tests/controller/run_controller_e2e.sh: private network and process
// namespaces (an origin on a TEST-NET address, the agent refuses loopback)
// and a private D-Bus session.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "src/controllers/app_controller.h"
#include "src/services/app_preferences.h"
#include "src/services/app_update_service.h"
#include "src/services/credential_store.h"
#include "src/services/exit_api.h"
#include "src/services/machine_id.h"
#include "src/services/tunnel_runtime.h"
#include "src/support/asset_bundle.h"
#include "src/support/gobject_ptr.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::Pump;
using runtime_test::PumpUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDeviceName[] = "e2e-laptop";
constexpr char kOrigin[] = "198.51.100.7";
constexpr char kOriginBody[] = "hello from the origin\n";

// The keyring is never there: every value goes to the private file.
class NoKeyring : public SecretStorage {
 public:
  Task<std::optional<std::string>> read(std::string) override {
    throw SecretStorageError("no keyring in this test");
    co_return std::nullopt;
  }
  Task<void> write(std::string, std::string) override {
    throw SecretStorageError("no keyring in this test");
    co_return;
  }
  Task<void> remove(std::string) override {
    throw SecretStorageError("no keyring in this test");
    co_return;
  }
};

class RecordingNotifier : public ConnectionNotifier {
 public:
  Task<void> connected(std::string label) override {
    labels.push_back(std::move(label));
    co_return;
  }
  std::vector<std::string> labels;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Blocks the loop on purpose: the programs it talks to are other processes,
// and nothing of the controller may run in between.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  CommandResult result;
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, &out, nullptr, &status, nullptr)) {
    return result;
  }
  result.out = out ? out : "";
  g_free(out);
  result.status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
  return result;
}

std::string Gsettings(const std::string& schema, const std::string& key) {
  std::string out = RunCommand({"gsettings", "get", schema, key}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void SetGsettings(const std::string& schema, const std::string& key, const std::string& value) {
  ASSERT_EQ(RunCommand({"gsettings", "set", schema, key, value}).status, 0) << schema << " " << key;
}

struct DesktopProxy {
  std::string mode, httpHost, httpPort, httpsHost, httpsPort;
  bool operator==(const DesktopProxy&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DesktopProxy& p) {
  return os << p.mode << " http=" << p.httpHost << ":" << p.httpPort << " https=" << p.httpsHost << ":"
            << p.httpsPort;
}

DesktopProxy ReadDesktopProxy() {
  return {Gsettings("org.gnome.system.proxy", "mode"), Gsettings("org.gnome.system.proxy.http", "host"),
          Gsettings("org.gnome.system.proxy.http", "port"), Gsettings("org.gnome.system.proxy.https", "host"),
          Gsettings("org.gnome.system.proxy.https", "port")};
}

const DesktopProxy kUsersOwnProxy{"'auto'", "'192.0.2.50'", "3128", "'192.0.2.51'", "3129"};
const DesktopProxy kPointedAtClient{"'manual'", "'127.0.0.1'", "1081", "'127.0.0.1'", "1081"};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The pid of this process's child with that program name; 0 when none.
pid_t ChildNamed(const std::string& name) {
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (!dir) return 0;
  pid_t found = 0;
  while (const char* entry = g_dir_read_name(dir)) {
    if (!g_ascii_isdigit(entry[0])) continue;
    std::string stat = ReadText(std::string("/proc/") + entry + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (comm == name.substr(0, 15) && parent == getpid() && state != 'Z') found = atoi(entry);
  }
  g_dir_close(dir);
  return found;
}

// One korvel-devrelay process with its log in a file of its own.
class Relay {
 public:
  void Start(const std::vector<std::string>& args, const std::string& log, const std::string& readyLine) {
    std::vector<const char*> raw{KORVEL_BUNDLE_DIR "/korvel-devrelay"};
    for (const auto& a : args) raw.push_back(a.c_str());
    raw.push_back(nullptr);
    GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), log.c_str());
    GErrorPtr error;
    process_ = GRef<GSubprocess>(g_subprocess_launcher_spawnv(launcher.get(), raw.data(), error.out()));
    ASSERT_TRUE(process_) << error->message;
    ASSERT_TRUE(PumpUntil([&] { return ReadText(log).find(readyLine) != std::string::npos; }, seconds(10)))
        << "no \"" << readyLine << "\" in " << log << ":\n"
        << ReadText(log);
  }
  void Stop() {
    if (!process_) return;
    g_subprocess_send_signal(process_.get(), SIGTERM);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    process_ = GRef<GSubprocess>();
  }
  ~Relay() { Stop(); }

 private:
  GRef<GSubprocess> process_;
};

// Path changes when the test says so; the real watcher has tests of its own.
class ReportingPathWatcher : public PathWatcher {
 public:
  void Report(PathChange change) { emit(change); }
};

class ControllerWithRealPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") != 0 ||
        g_strcmp0(g_getenv("KORVEL_CONTROLLER_E2E_NS"), "1") != 0) {
      GTEST_SKIP() << "runs only through tests/controller/run_controller_e2e.sh";
    }
    g_autofree char* dir = g_dir_make_tmp("korvel-controller-e2e-XXXXXX", nullptr);
    root_ = dir;
    // The relay's keys are the ones this build's app trusts and verifies.
    ASSERT_EQ(RunCommand({"cp", "-r", KORVEL_DEVRELAY_STATE_DIR, root_ + "/relay"}).status, 0);
    g_mkdir_with_parents((root_ + "/certs").c_str(), 0700);
    ASSERT_EQ(RunCommand({"cp", root_ + "/relay/ca.pem", root_ + "/certs/ca.pem"}).status, 0);
    g_autofree char* cwd = g_get_current_dir();
    saved_cwd_ = cwd;
    // The runtime finds the CA as certs/ca.pem from the working directory.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    g_setenv("KORVELPROXY_BIN_DIR", KORVEL_BUNDLE_DIR, TRUE);
    // The update service offers updates only to an AppImage.
    appImage_ = root_ + "/KorvelProxy.AppImage";
    ASSERT_TRUE(g_file_set_contents(appImage_.c_str(), "old", -1, nullptr));
    g_setenv("APPIMAGE", appImage_.c_str(), TRUE);
    // The wrapper runs this program from a FUSE mount of its folder and names
    // the mount in APPDIR, as an image's runtime does; without FUSE it leaves
    // APPDIR out.
    g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree char* exeDir = g_path_get_dirname(exe);
    if (g_strcmp0(g_getenv("APPDIR"), exeDir) == 0) imageMount_ = exeDir;

    g_mkdir_with_parents((root_ + "/files").c_str(), 0700);
    ASSERT_TRUE(g_file_set_contents((root_ + "/files/hello").c_str(), kOriginBody, -1, nullptr));
    const std::string files = root_ + "/files";
    const std::vector<const char*> origin{KORVEL_E2E_ORIGIN, "-root", files.c_str(), "-http", "198.51.100.7:80",
                                          nullptr};
    GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    const std::string originLog = root_ + "/origin.log";
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), originLog.c_str());
    GErrorPtr error;
    origin_ = GRef<GSubprocess>(g_subprocess_launcher_spawnv(launcher.get(), origin.data(), error.out()));
    ASSERT_TRUE(origin_) << error->message;
    ASSERT_TRUE(PumpUntil([&] { return ReadText(originLog).find("origin listening") != std::string::npos; }));

    // The user's own proxy settings, which every disconnect must bring back.
    SetGsettings("org.gnome.system.proxy.http", "host", "192.0.2.50");
    SetGsettings("org.gnome.system.proxy.http", "port", "3128");
    SetGsettings("org.gnome.system.proxy.https", "host", "192.0.2.51");
    SetGsettings("org.gnome.system.proxy.https", "port", "3129");
    SetGsettings("org.gnome.system.proxy", "mode", "auto");
    ASSERT_EQ(ReadDesktopProxy(), kUsersOwnProxy);
  }

  void TearDown() override {
    if (controller_) {
      controller_->dispose();
      // The runtime's disposal stops both programs.
      EXPECT_TRUE(PumpUntil([] { return !ChildNamed("korvel-client") && !ChildNamed("korvel-agent"); }, seconds(10)));
      controller_.reset();
    }
    relay_.Stop();
    geo_.Stop();
    if (origin_) {
      g_subprocess_send_signal(origin_.get(), SIGKILL);
      g_subprocess_wait(origin_.get(), nullptr, nullptr);
    }
    if (!saved_cwd_.empty()) {
      EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
    if (!root_.empty()) RunCommand({"rm", "-rf", root_});
  }

  // Geolocation only; its tunnel listeners sit on spare ports.
  void StartGeo(bool dataCentre) {
    std::vector<std::string> args{"-state-dir=" + root_ + "/geo", "-api-listen=", "-ip-listen=", "-admin-listen=",
                                  "-client-listen=127.0.0.1:0", "-agent-listen=127.0.0.1:0",
                                  "-geo-listen=127.0.0.1:58480"};
    if (dataCentre) args.push_back("-datacenter=127.0.0.1");
    geo_.Start(args, root_ + "/geo-" + std::to_string(++geoStarts_) + ".log", "geolocation (HTTP) listening on");
  }

  // The API, tunnels, what-is-my-address and admin on their default ports.
  void StartRelay() {
    relay_.Start({"-state-dir=" + root_ + "/relay", "-geo-listen=", "-exit-locations=" + std::string(kDeviceName) +
                                                                          "=NL/Amsterdam"},
                 RelayLog(++relayStarts_), "admin (HTTP, loopback) listening on");
  }
  std::string RelayLog(int n) const { return root_ + "/relay-" + std::to_string(n) + ".log"; }
  int RelayLogCount(const std::string& needle) const {
    int count = 0;
    for (int n = 1; n <= relayStarts_; ++n) count += CountOf(ReadText(RelayLog(n)), needle);
    return count;
  }

  static std::string Admin(const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "5"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-X", "POST", "-H", "content-type: application/json", "-d", body});
    }
    argv.push_back("http://127.0.0.1:58482" + path);
    CommandResult r = RunCommand(argv);
    EXPECT_EQ(r.status, 0) << path;
    return r.out;
  }

  // The user's traffic through the client's local HTTP proxy.
  static CommandResult FetchThroughClient() {
    return RunCommand({"curl", "-sS", "--fail", "--max-time", "20", "-x", "http://127.0.0.1:1081",
                std::string("http://") + kOrigin + "/files/hello"});
  }

  void BuildController() {
    auto assets = std::make_shared<DirectoryAssetBundle>(KORVEL_BUNDLE_DIR "/data");
    const std::string baseUrl = RelayEndpoints().apiBaseUrl();
    auto api = std::make_shared<KorvelExitApi>(baseUrl, assets, &installedAppVersion, &installedMachineId,
                                               "http://127.0.0.1:58480");
    credentials_ = std::make_shared<SecureCredentialStore>(std::make_shared<NoKeyring>());
    auto preferences = std::make_shared<FileAppPreferenceStore>(localDataRoot());
    auto runtime = std::make_shared<ProcessTunnelRuntime>();
    auto updates = std::make_shared<RelayAppUpdateService>(baseUrl, assets, &installedAppVersion);
    notifier_ = std::make_shared<RecordingNotifier>();
    AppControllerOptions options;
    auto skew = skew_;
    options.clock = [skew] { return std::chrono::steady_clock::now() + *skew; };
    options.randomSeed = 7;
    options.deviceName = kDeviceName;
    options.refreshPeriod = milliseconds(1000);
    auto signature = signature_;
    options.networkSignature = [signature]() -> std::optional<std::string> { return *signature; };
    options.pathWatcher = watcher_;
    options.dropRecoveryInterval = kGuard;
    options.lookupRetryFirst = seconds(1);
    controller_ = std::make_shared<AppController>(api, credentials_, notifier_, preferences, runtime, updates,
                                                  options);
  }

  // Connected, and the reconnect that led there has ended.
  bool Settled() const {
    return controller_->connected() && controller_->connectionPhase() == ConnectionPhase::kConnected;
  }

  AppPreferences StoredPreferences() { return RunUntilDone(FileAppPreferenceStore(localDataRoot()).read()); }
  std::optional<std::string> StoredConsumerToken() { return RunUntilDone(credentials_->readConsumerToken()); }

  // Connects to "random" after a refresh has listed the device's own exit.
  void Connect() {
    ASSERT_TRUE(PumpUntil(
        [&] {
          if (!controller_->state().busy && !controller_->state().refreshing) RunUntilDone(controller_->refreshExits());
          return !controller_->locations().empty();
        },
        seconds(15)))
        << "the device's own exit was never listed";
    RunUntilDone(controller_->toggleConnection());
    ASSERT_TRUE(controller_->connected()) << controller_->state().errorMessage.value_or("(no sentence)");
  }

  std::string root_;
  std::string saved_cwd_;
  std::string appImage_;
  std::string imageMount_;  // empty: not run from a mounted image
  Relay relay_;
  Relay geo_;
  int relayStarts_ = 0;
  int geoStarts_ = 0;
  GRef<GSubprocess> origin_;
  std::shared_ptr<std::chrono::steady_clock::duration> skew_ = std::make_shared<std::chrono::steady_clock::duration>();
  std::shared_ptr<std::string> signature_ = std::make_shared<std::string>("eth0=192.0.2.10");
  std::shared_ptr<SecureCredentialStore> credentials_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<AppController> controller_;
  std::shared_ptr<ReportingPathWatcher> watcher_ = std::make_shared<ReportingPathWatcher>();
  // The guard against a program that keeps ending, shortened.
  static constexpr seconds kGuard{8};
};

TEST_F(ControllerWithRealPiecesTest, FromFirstRunThroughOutagesLostAuthorizationAndARequiredUpdate) {
  StartGeo(/*dataCentre=*/true);
  StartRelay();
  BuildController();

  // ---- First run: the terms come first and nothing reaches the relay.
  RunUntilDone(controller_->initialize());
  EXPECT_EQ(controller_->appState(), AppState::kTerms);
  EXPECT_EQ(Admin("/admin/state").find(kDeviceName), std::string::npos);

  // ---- A data-centre address is refused before any registration.
  RunUntilDone(controller_->acceptTerms());
  EXPECT_EQ(controller_->appState(), AppState::kBlockedNetwork);
  EXPECT_TRUE(controller_->state().consumerToken.empty());
  EXPECT_EQ(RelayLogCount("device registered"), 0);

  // ---- A home address, but the device is banned.
  geo_.Stop();
  StartGeo(/*dataCentre=*/false);
  Admin("/admin/ban", std::string("{\"device\":\"") + kDeviceName + "\"}");
  RunUntilDone(controller_->checkNetworkAgain());
  EXPECT_EQ(controller_->appState(), AppState::kActivation);
  EXPECT_TRUE(controller_->state().deviceBanned);
  EXPECT_TRUE(controller_->state().errorMessage.has_value());
  EXPECT_EQ(RelayLogCount("device registered"), 0);

  // ---- Unbanned: activation, consent, and sharing starts on its own.
  Admin("/admin/unban", std::string("{\"device\":\"") + kDeviceName + "\"}");
  RunUntilDone(controller_->checkNetworkAgain());
  ASSERT_EQ(controller_->appState(), AppState::kReady) << controller_->state().errorMessage.value_or("");
  EXPECT_FALSE(controller_->state().deviceBanned);
  EXPECT_FALSE(controller_->state().errorMessage.has_value()) << *controller_->state().errorMessage;
  EXPECT_EQ(RelayLogCount("device registered"), 1);
  EXPECT_EQ(StoredConsumerToken(), controller_->state().consumerToken);
  EXPECT_TRUE(controller_->state().communityStatus.consentAccepted);
  ASSERT_TRUE(controller_->sharing());
  EXPECT_TRUE(controller_->state().communityStatus.sharingActive);
  EXPECT_NE(Admin("/admin/state").find("\"agent_connected\":true"), std::string::npos);

  // ---- Connect to "random": the only exit is the device's own agent.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(controller_->locations().size(), 1u);
  EXPECT_EQ(controller_->locations()[0].country, "NL");
  EXPECT_EQ(controller_->locations()[0].city, "Amsterdam");
  EXPECT_EQ(controller_->state().exitAddress, "127.0.0.1");
  ASSERT_TRUE(controller_->state().connectedLocation.has_value());
  EXPECT_EQ(controller_->state().connectedLocation->label, controller_->locations()[0].label);
  EXPECT_TRUE(controller_->state().connectedAt.has_value());
  EXPECT_EQ(ReadDesktopProxy(), kPointedAtClient);
  CommandResult fetched = FetchThroughClient();
  EXPECT_EQ(fetched.status, 0);
  EXPECT_EQ(fetched.out, kOriginBody);
  EXPECT_TRUE(StoredPreferences().resumeConnection);
  EXPECT_TRUE(PumpUntil([&] { return controller_->connectedNetwork().has_value(); }));
  EXPECT_TRUE(PumpUntil([&] { return notifier_->labels.size() == 1; }));

  // ---- Disconnect: the user's own settings are back, no resume.
  RunUntilDone(controller_->toggleConnection());
  EXPECT_FALSE(controller_->connected());
  EXPECT_EQ(ReadDesktopProxy(), kUsersOwnProxy);
  EXPECT_FALSE(StoredPreferences().resumeConnection);
  EXPECT_EQ(ChildNamed("korvel-client"), 0);
  EXPECT_NE(FetchThroughClient().status, 0);
  EXPECT_TRUE(controller_->sharing());

  // ---- The relay goes away while connected: the client ends with it; the
  // reconnect keeps the desktop on the local port while it tries, and
  // after three failed attempts gives the person's settings back.
  ASSERT_NO_FATAL_FAILURE(Connect());
  relay_.Stop();
  ASSERT_TRUE(PumpUntil([&] { return controller_->connectionPhase() == ConnectionPhase::kReconnecting; },
                        seconds(10)));
  EXPECT_EQ(ReadDesktopProxy(), kPointedAtClient) << "fail closed while reconnecting";
  ASSERT_TRUE(PumpUntil([&] { return controller_->connectionPhase() == ConnectionPhase::kDisconnected; },
                        seconds(30)));
  EXPECT_TRUE(controller_->state().relayOffline);
  EXPECT_EQ(controller_->appState(), AppState::kRelayOffline);
  EXPECT_EQ(controller_->state().errorMessage.value_or(""), AppController::kRelayUnreachable);
  EXPECT_TRUE(PumpUntil([] { return ReadDesktopProxy() == kUsersOwnProxy; })) << ReadDesktopProxy();
  EXPECT_TRUE(StoredPreferences().resumeConnection);

  // ---- The relay is back: the periodic refresh finds it, the agent that
  // kept running reports its next session, and the wanted connection comes
  // back without a click.
  StartRelay();
  ASSERT_TRUE(PumpUntil([&] { return Settled(); }, seconds(40)))
      << controller_->state().errorMessage.value_or("(no sentence)");
  EXPECT_EQ(ReadDesktopProxy(), kPointedAtClient);
  EXPECT_EQ(FetchThroughClient().out, kOriginBody);

  // ---- A new network: both links are replaced at once.
  pid_t beforeChange = ChildNamed("korvel-client");
  pid_t agentBefore = ChildNamed("korvel-agent");
  *signature_ = "eth0=192.0.2.11";
  watcher_->Report(PathChange::kNetwork);
  ASSERT_TRUE(PumpUntil(
      [&] {
        pid_t now = ChildNamed("korvel-client");
        return Settled() && now != 0 && now != beforeChange;
      },
      seconds(30)))
      << controller_->state().errorMessage.value_or("(no sentence)");
  EXPECT_NE(ChildNamed("korvel-agent"), agentBefore);
  EXPECT_EQ(ReadDesktopProxy(), kPointedAtClient);
  EXPECT_EQ(FetchThroughClient().out, kOriginBody);

  // ---- korvel-client killed from outside: the recovery reconnects...
  *skew_ += seconds(31);  // the outage's recovery is older than the guard now
  pid_t first = ChildNamed("korvel-client");
  ASSERT_NE(first, 0);
  kill(first, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return !controller_->connected(); }));
  ASSERT_TRUE(PumpUntil([&] { return Settled(); }, seconds(20)))
      << controller_->state().errorMessage.value_or("(no sentence)");
  pid_t second = ChildNamed("korvel-client");
  EXPECT_NE(second, first);
  EXPECT_EQ(FetchThroughClient().out, kOriginBody);

  // ---- ...a second kill within the guard is held back for its rest, on
  // the local port meanwhile, then reconnects too...
  ASSERT_NE(second, 0);
  kill(second, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return controller_->connectionPhase() == ConnectionPhase::kReconnecting; }));
  Pump(seconds(2));
  EXPECT_EQ(ChildNamed("korvel-client"), 0);
  EXPECT_EQ(controller_->connectionPhase(), ConnectionPhase::kReconnecting);
  EXPECT_EQ(ReadDesktopProxy(), kPointedAtClient);
  ASSERT_TRUE(PumpUntil([&] { return Settled(); }, kGuard + seconds(20)));

  // ---- ...and a program that keeps ending ends in the disconnected view
  // with the person's own settings back.
  for (int end = 0; end < 2; ++end) {
    pid_t pid = ChildNamed("korvel-client");
    ASSERT_NE(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(PumpUntil([&] { return !controller_->connected(); }));
    if (end == 0) {
      ASSERT_TRUE(PumpUntil([&] { return Settled(); }, kGuard + seconds(20)));
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return controller_->connectionPhase() == ConnectionPhase::kDisconnected; }));
  EXPECT_EQ(controller_->state().errorMessage.value_or(""), AppController::kKeptDropping);
  EXPECT_TRUE(PumpUntil([] { return ReadDesktopProxy() == kUsersOwnProxy; })) << ReadDesktopProxy();
  EXPECT_EQ(ChildNamed("korvel-client"), 0);
  EXPECT_TRUE(StoredPreferences().resumeConnection);

  // ---- Forced 401: the tokens go, the agent stops, one re-activation.
  const std::string oldToken = controller_->state().consumerToken;
  bool sawForgotten = false;
  auto handle = controller_->addListener([&] {
    if (sawForgotten || !controller_->state().consumerToken.empty()) return;
    sawForgotten = true;
    // Before the scheduled re-activation runs, so that it is answered.
    Admin("/admin/force-status", "{\"status\":0}");
    EXPECT_EQ(controller_->state().errorMessage.value_or(""), AppController::kNoLongerAuthorized);
    EXPECT_FALSE(controller_->sharing());
    EXPECT_EQ(ReadText(SecureCredentialStore::fallbackPath().value()).find(oldToken), std::string::npos);
  });
  Admin("/admin/force-status", "{\"status\":401}");
  ASSERT_TRUE(PumpUntil([&] { return sawForgotten; }, seconds(10)));
  controller_->removeListener(handle);
  ASSERT_TRUE(PumpUntil(
      [&] { return controller_->appState() == AppState::kReady && controller_->sharing() && !controller_->state().busy; },
      seconds(20)))
      << controller_->state().errorMessage.value_or("(no sentence)");
  EXPECT_NE(controller_->state().consumerToken, oldToken);
  EXPECT_EQ(StoredConsumerToken(), controller_->state().consumerToken);
  Pump(seconds(2));
  EXPECT_EQ(RelayLogCount("device registered"), 2);

  // ---- Forced 426 while connected: both programs stop, the update is
  // required, and the quiet check finds the relay's signed offer.
  if (!controller_->connected()) {
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  g_mkdir_with_parents((root_ + "/relay/update").c_str(), 0700);
  ASSERT_TRUE(g_file_set_contents((root_ + "/relay/update/KorvelProxy-9.9.0.AppImage").c_str(), "new", -1, nullptr));
  ASSERT_TRUE(g_file_set_contents(
      (root_ + "/relay/update/offer.json").c_str(),
      R"({"version": "9.9.0", "file": "KorvelProxy-9.9.0.AppImage", "release_notes": "e2e", "required": false})",
      -1, nullptr));
  Admin("/admin/force-status", "{\"status\":426}");
  ASSERT_TRUE(PumpUntil([&] { return controller_->state().updateRequired; }, seconds(10)));
  ASSERT_TRUE(PumpUntil([&] { return !controller_->connected() && !controller_->sharing(); }));
  EXPECT_EQ(controller_->appState(), AppState::kUpdateRequired);
  EXPECT_EQ(ChildNamed("korvel-client"), 0);
  EXPECT_TRUE(PumpUntil([] { return ChildNamed("korvel-agent") == 0; }));
  EXPECT_TRUE(PumpUntil([] { return ReadDesktopProxy() == kUsersOwnProxy; })) << ReadDesktopProxy();
  // Nothing starts again while the version blocks.
  RunUntilDone(controller_->startSharing());
  EXPECT_FALSE(controller_->sharing());
  EXPECT_EQ(controller_->state().errorMessage.value_or(""), AppController::kUpdateBlocking);
  // Offers reach only an app that runs from its mounted image.
  if (imageMount_.empty()) {
    GTEST_SKIP() << "the update offer needs a FUSE mount (/dev/fuse and bindfs): not checked";
  }
  ASSERT_TRUE(PumpUntil([&] { return controller_->state().availableUpdate.has_value(); }, seconds(10)));
  EXPECT_EQ(controller_->state().availableUpdate->version, "9.9.0");
}

// How long each kind of broken path takes to heal with no click, and how
// long the desktop proxy pointed anywhere but the tunnel meanwhile. The
// figures go to the log; the test asserts only that browsing comes back
// and that the desktop never left the local port.
TEST_F(ControllerWithRealPiecesTest, HealsWithoutAClickAndNeverPointsTheDesktopAroundTheTunnel) {
  // A first run: nothing stored by a run before this one.
  if (auto data = localDataRoot()) RunCommand({"rm", "-rf", *data + "/KorvelProxy"});
  if (auto stored = SecureCredentialStore::fallbackPath()) RunCommand({"rm", "-f", *stored});
  StartGeo(/*dataCentre=*/false);
  StartRelay();
  BuildController();
  RunUntilDone(controller_->initialize());
  RunUntilDone(controller_->acceptTerms());
  ASSERT_EQ(controller_->appState(), AppState::kReady) << controller_->state().errorMessage.value_or("");
  ASSERT_TRUE(controller_->sharing());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(FetchThroughClient().out, kOriginBody);

  // ---- The geolocation service fails for a while: no verdict, so nothing
  // stops, and the lookup is tried again by itself until it answers.
  const pid_t client = ChildNamed("korvel-client");
  geo_.Stop();
  RunUntilDone(controller_->checkNetworkAgain());  // a lookup now, not the cache
  EXPECT_GT(detail::AppControllerAccess::lookupRetryDelay(*controller_).count(), 0);
  Pump(seconds(3));  // retries meet the same silence
  EXPECT_EQ(controller_->appState(), AppState::kReady);
  EXPECT_TRUE(controller_->connected());
  EXPECT_TRUE(controller_->sharing());
  EXPECT_EQ(ChildNamed("korvel-client"), client);
  EXPECT_EQ(FetchThroughClient().out, kOriginBody);
  StartGeo(/*dataCentre=*/false);
  ASSERT_TRUE(PumpUntil([&] { return detail::AppControllerAccess::lookupRetryDelay(*controller_).count() == 0; },
                        seconds(20)))
      << "a retry got a real answer";
  EXPECT_EQ(ChildNamed("korvel-client"), client);

  struct Case {
    const char* name;
    std::function<void()> breakIt;
    // Runs on every sample with the seconds since the break.
    std::function<void(double)> during = [](double) {};
  };
  bool relayRestarted = false;
  const std::vector<Case> cases = {
      {"the client's link died (the client ended)",
       [] {
         pid_t pid = ChildNamed("korvel-client");
         ASSERT_NE(pid, 0);
         kill(pid, SIGKILL);
       }},
      {"the relay restarted (3 s down)", [&] { relay_.Stop(); },
       [&](double elapsed) {
         if (elapsed >= 3 && !relayRestarted) {
           relayRestarted = true;
           StartRelay();
         }
       }},
      {"the network changed",
       [&] {
         *signature_ = "wlan0=192.0.2.12";
         watcher_->Report(PathChange::kNetwork);
       }},
      {"the machine woke up", [&] { watcher_->Report(PathChange::kResume); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    *skew_ += seconds(31);  // each case after the guard of the one before
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    test.breakIt();
    double away = 0, last = 0;
    std::optional<double> back;
    while (elapsed() < 90) {
      Pump(milliseconds(100));
      test.during(elapsed());
      const double at = elapsed();
      if (ReadDesktopProxy() != kPointedAtClient) away += at - last;
      last = at;
      CommandResult r = RunCommand({"curl", "-sS", "--fail", "--max-time", "2", "-x", "http://127.0.0.1:1081",
                                    std::string("http://") + kOrigin + "/files/hello"});
      if (r.status == 0 && r.out == kOriginBody && Settled()) {
        back = elapsed();
        break;
      }
    }
    ASSERT_TRUE(back.has_value()) << controller_->state().errorMessage.value_or("(no sentence)");
    std::printf("FIGURE %s: browsing back after %.1f s; desktop proxy away from 127.0.0.1:1081 for %.1f s\n",
                test.name, *back, away);
    EXPECT_EQ(away, 0.0);
  }
}

}  // namespace
}  // namespace korvel::app
