// The runtime with the real desktop proxy settings (gsettings on dconf and
// kwriteconfig5) in a private D-Bus session: a process killed while connected
// and sharing takes both programs with it, and the next start repairs the
// user's settings. Run through
// tests/runtime/run_in_desktop_session.sh; skipped anywhere else.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "src/services/tunnel_runtime.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::Alive;
using runtime_test::Connects;
using runtime_test::FreePort;
using runtime_test::Pump;
using runtime_test::PumpUntil;
using runtime_test::ReadText;
using runtime_test::RecordedPid;

using std::chrono::milliseconds;

// The keys that Gnome() compares before and after a run. A key that the runtime newly begins to
// change must be added here, or its restoration is not checked.
const std::vector<std::pair<std::string, std::string>> kGnomeKeys = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
};

// Runs a program to its end and returns its standard output without trailing newlines. Failures
// are recorded as test failures and the call still returns text. The arguments need at least two
// entries, because the failure message reads argv[1].
std::string Output(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  // The program is looked up in this process's PATH, so a PATH changed by a test also applies to
  // the calls made here.
  EXPECT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                           &status, nullptr));
  // A successful spawn says only that the program ran; its exit status has to be checked
  // separately.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0] << " " << argv[1];
  std::string text = out ? out : "";
  g_free(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Entries are named "schema key", such as "org.gnome.system.proxy mode". Values stay in the text
// form of gsettings, so strings keep their single quotes: 'manual' with the quotes, not manual.
std::map<std::string, std::string> Gnome() {
  std::map<std::string, std::string> values;
  for (const auto& [schema, key] : kGnomeKeys) values[schema + " " + key] = Output({"gsettings", "get", schema, key});
  return values;
}

// Returns the whole file, so comparing two results also catches a group or key that a repair left
// behind. XDG_CONFIG_HOME must be set, because a std::string cannot be built from a null pointer.
std::string Kioslaverc() { return ReadText(std::string(g_getenv("XDG_CONFIG_HOME")) + "/kioslaverc"); }

class RuntimeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This check comes before anything else because the tests overwrite desktop proxy settings,
    // which outside the private session would be those of the person running them. After the skip,
    // TearDown resets an optional that is still empty.
    if (g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") != 0) {
      GTEST_SKIP() << "needs the private session of tests/runtime/run_in_desktop_session.sh";
    }
    scratch_.emplace("korvel-crash-XXXXXX");
    root_ = scratch_->path();
    ASSERT_NO_FATAL_FAILURE(runtime_test::InstallStandIns(root_, KORVEL_FAKE_PROGRAM));
    g_setenv("KORVELPROXY_BIN_DIR", (root_ + "/bin").c_str(), TRUE);
    // The script travels in the environment, which the runtime holder inherits from this process
    // and passes on to the programs it starts. Each line is one step; "record" leaves the pid that
    // the tests read back.
    g_setenv("KORVEL_FAKE_CLIENT", ("record:" + Record("client") + "\nlisten-socks\nlisten\nwait").c_str(), TRUE);
    g_setenv("KORVEL_FAKE_AGENT",
             ("record:" + Record("agent") + "\nerr:2026/01/01 10:00:00 contributor authenticated; sharing is active\nwait")
                 .c_str(),
             TRUE);
    g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
  }
  void TearDown() override { scratch_.reset(); }

  std::string Record(const std::string& name) const { return root_ + "/" + name + ".record"; }

  std::optional<runtime_test::ScratchDirectory> scratch_;
  std::string root_;
};

// Each round sets user settings, lets a separate process connect and share, kills it, and has a
// second runtime in this process repair what is left. The rounds use different values, so a repair
// that brought back those of an earlier round would fail.
TEST_F(RuntimeSessionTest, KilledWhileConnectedAndSharingBothProgramsEndAndTheNextStartRestoresTheSettings) {
  constexpr int kRuns = 5;
  // The pid in the host name keeps the orphan sweep, which matches on the relay argument, to
  // programs of this test run. Names under .invalid never resolve.
  const std::string relay = "crash-test-" + std::to_string(getpid()) + ".invalid";
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The user's own settings, different each run.
    const std::string host = "'proxy-" + std::to_string(run) + ".corp.lan'";
    // Rounds 1, 3 and 5 start from 'auto', rounds 2 and 4 from 'none', so the repair cannot pass
    // by writing one fixed mode.
    Output({"gsettings", "set", "org.gnome.system.proxy", "mode", run % 2 ? "'auto'" : "'none'"});
    Output({"gsettings", "set", "org.gnome.system.proxy.http", "host", host});
    Output({"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts", "['intranet', 'run" + std::to_string(run) + "']"});
    Output({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "4"});
    // With the key absent beforehand, the repair has to remove the entry that the runtime adds;
    // writing an empty value would not match the snapshot.
    Output({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "httpProxy", "--delete"});
    const auto gnome_before = Gnome();
    const std::string kde_before = Kioslaverc();

    const int socks = FreePort();
    const int http = FreePort();
    const std::vector<std::string> argv = {KORVEL_RUNTIME_HOLDER, relay, std::to_string(socks), std::to_string(http)};
    std::vector<const char*> raw;
    for (const auto& a : argv) raw.push_back(a.c_str());
    raw.push_back(nullptr);
    GErrorPtr error;
    GRef<GSubprocess> holder(g_subprocess_newv(raw.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
    ASSERT_TRUE(holder) << error->message;
    GRef<GDataInputStream> lines(g_data_input_stream_new(g_subprocess_get_stdout_pipe(holder.get())));
    // This blocking read is the point of synchronisation: the holder prints the line once it is
    // connected. If it ends early, the pointer is null, which ASSERT_STREQ reports as a mismatch.
    g_autofree char* said = g_data_input_stream_read_line(lines.get(), nullptr, nullptr, nullptr);
    ASSERT_STREQ(said, "connected");
    // Both desktops must really have been changed before the kill. Otherwise the comparison with
    // the snapshots at the end would succeed without any repair.
    ASSERT_EQ(Gnome()["org.gnome.system.proxy mode"], "'manual'");
    ASSERT_NE(Kioslaverc().find("httpProxy=http://127.0.0.1 " + std::to_string(http)), std::string::npos);

    const pid_t client = RecordedPid(Record("client"));
    const pid_t agent = RecordedPid(Record("agent"));
    // A pid of 0 must not get past this point: passed to kill(), it would mean the whole process
    // group of the test.
    ASSERT_TRUE(client > 0 && agent > 0);
    ASSERT_TRUE(Alive(client) && Alive(agent));

    g_subprocess_force_exit(holder.get());  // SIGKILL: no clean-up runs
    ASSERT_TRUE(g_subprocess_wait(holder.get(), nullptr, nullptr));
    EXPECT_TRUE(PumpUntil([&] { return !Alive(client) && !Alive(agent); }, milliseconds(2000)))
        << "the programs outlived the app";
    // The expectation above does not stop the test, so survivors are ended here before they can
    // hold the ports that the next runtime probes.
    for (pid_t pid : {client, agent}) {
      if (Alive(pid)) kill(pid, SIGKILL);
    }

    // The same relay and ports as the killed process, as on a restart of the app. No proxy
    // controller is given, so this runtime works on the session's real settings.
    ProcessTunnelRuntime::Options options;
    options.relay.host = relay;
    options.socksPort = socks;
    options.httpPort = http;
    ProcessTunnelRuntime next(std::move(options));
    RunUntilDone(next.prepare());
    EXPECT_EQ(Gnome(), gnome_before);
    EXPECT_EQ(Kioslaverc(), kde_before);
    // A backup left behind would still hold this round's values after the next round has set
    // others.
    EXPECT_FALSE(g_file_test((std::string(g_getenv("XDG_DATA_HOME")) + "/KorvelProxy/proxy-backup.json").c_str(),
                             G_FILE_TEST_EXISTS));
    EXPECT_FALSE(Connects(http)) << "the client's ports are free";
  }
}

// Checks the race between applying the settings and losing the client. Every gsettings call is
// slowed, the backup file shows when the changes begin, and the client is killed in that window.
TEST_F(RuntimeSessionTest, AClientEndingWhileItsSettingsAreAppliedLeavesTheUsersSettings) {
  // A slow gsettings, so that the client can end part-way through.
  g_autofree char* real = g_find_program_in_path("gsettings");
  g_autofree char* sleep = g_find_program_in_path("sleep");
  ASSERT_TRUE(real && sleep);
  const std::string tools = root_ + "/tools";
  g_mkdir(tools.c_str(), 0700);
  // Both tools are named by full paths found before PATH changes; a bare gsettings in the script
  // would start the script again. "$@" passes each argument on unchanged, and exec hands the real
  // tool's exit status to the caller.
  const std::string script = std::string("#!/bin/sh\n") + sleep + " 0.1\nexec " + real + " \"$@\"\n";
  ASSERT_TRUE(g_file_set_contents((tools + "/gsettings").c_str(), script.c_str(), -1, nullptr));
  g_chmod((tools + "/gsettings").c_str(), 0755);
  const std::string saved_path = g_getenv("PATH");
  g_setenv("PATH", (tools + ":" + saved_path).c_str(), TRUE);

  Output({"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"});
  Output({"gsettings", "set", "org.gnome.system.proxy.http", "host", "'corp-proxy.lan'"});
  Output({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "4"});
  const auto gnome_before = Gnome();
  const std::string kde_before = Kioslaverc();
  const std::string backup = std::string(g_getenv("XDG_DATA_HOME")) + "/KorvelProxy/proxy-backup.json";

  const std::string record = Record("client");
  g_setenv("KORVEL_FAKE_CLIENT", ("record:" + record + "\nlisten-socks\nlisten\nwait").c_str(), TRUE);
  ProcessTunnelRuntime::Options options;
  options.relay.host = "race-test-" + std::to_string(getpid()) + ".invalid";
  options.socksPort = FreePort();
  options.httpPort = FreePort();
  ProcessTunnelRuntime runtime(std::move(options));
  RunUntilDone(runtime.startClient("t", "de", ""));

  bool done = false;
  std::string failure = "(none)";
  // The lambda captures nothing and gets everything as parameters, because a coroutine keeps its
  // parameters in its own frame while captures would die with the temporary lambda. The pointers
  // refer to locals that outlive the wait below.
  Spawn([](ProcessTunnelRuntime& r, bool* done, std::string* failure) -> Task<void> {
    try {
      co_await r.activateClient();
    } catch (const AppError& e) {
      *failure = e.message();
    }
    *done = true;
  }(runtime, &done, &failure));
  // The backup is written; the settings are being changed now.
  ASSERT_TRUE(PumpUntil([&] { return g_file_test(backup.c_str(), G_FILE_TEST_EXISTS); }, milliseconds(15000)));
  // The activation must still be under way, or the kill would test an ordinary end of a connected
  // client instead.
  ASSERT_FALSE(done);
  const pid_t pid = RecordedPid(record);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  ASSERT_TRUE(PumpUntil([&] { return done; }, milliseconds(30000)));
  EXPECT_EQ(failure, "KorvelProxy is not connected.");
  EXPECT_FALSE(runtime.clientRunning());
  // The activation can report its failure before the restore has finished, so the removal of the
  // backup is awaited separately.
  EXPECT_TRUE(PumpUntil([&] { return !g_file_test(backup.c_str(), G_FILE_TEST_EXISTS); }, milliseconds(15000)));
  Pump(milliseconds(500));  // nothing more may change them
  EXPECT_EQ(Gnome(), gnome_before);
  EXPECT_EQ(Kioslaverc(), kde_before);
  // The slow wrapper is taken out of PATH before the last clean-up, which then finds the session's
  // own gsettings.
  g_setenv("PATH", saved_path.c_str(), TRUE);
  RunUntilDone(runtime.dispose());
}

}  // namespace
}  // namespace korvel::app
