// Desktop proxy settings against real gsettings on dconf and real
// kreadconfig5/kwriteconfig5. Run through tests/runtime/run_in_desktop_session.sh
// (a private D-Bus session); skipped anywhere else.
#include "src/services/linux_system_proxy.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "src/services/system_proxy.h"
#include "src/support/gio_await.h"
#include "src/support/json_decode.h"

namespace korvel::app {
namespace {

// These pairs drive the helpers that reset and snapshot GNOME's settings. A pair joined with a
// blank, as "org.gnome.system.proxy mode", is also the key under which the backup stores that
// value. The order counts: the first test expects the backup's gnome section in exactly this
// order.
const std::vector<std::pair<std::string, std::string>> kGnomeKeys = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
};
// All four live in the "Proxy Settings" group of kioslaverc. The tests compare them as plain text,
// where a key that is not set reads as "".
const std::vector<std::string> kKdeKeys = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};

// The loopback entries and the local network, as every list while connected begins.
const std::string kGnomeConnectedHead =
    "'localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '169.254.0.0/16', "
    "'100.64.0.0/10', 'fc00::/7', 'fe80::/10', '*.local', '*.lan', '*.home.arpa', '*.localhost'";
const std::string kKdeConnectedHead =
    "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,100.64.0.0/10,fc00::/7,"
    "fe80::/10,*.local,*.lan,*.home.arpa,*.localhost";

// Runs a program to its end and returns its standard output without trailing newlines and blanks.
// A bare name is looked up on the current PATH and so meets whatever UseTools or a wrapper script
// put there; an absolute path from real_ goes round them. The call blocks the main loop, so no
// task under test advances meanwhile. Without `status` a non-zero exit goes unnoticed.
std::string RunTool(const std::vector<std::string>& argv, int* status = nullptr) {
  std::vector<char*> args;
  // g_spawn_sync wants a null-terminated array of non-const pointers but does not write through
  // them. The pointers borrow from `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int wait_status = 0;
  GErrorPtr error;
  EXPECT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                           &wait_status, error.out()))
      << (error ? error->message : "");
  // `out` stays null when the program could not be started, and a std::string must not be built
  // from null. g_free accepts null.
  std::string text = out ? out : "";
  g_free(out);
  // wait_status is the raw value from waitpid, not an exit code. The check accepts exit code 0
  // alone, so a program ended by a signal counts as 1 too.
  if (status) *status = g_spawn_check_wait_status(wait_status, nullptr) ? 0 : 1;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A missing file gives "" just as an empty one does. Where the difference matters, the tests ask
// BackupExists or count what they read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the text up to its end as a C string and replaces the whole file. The mode is set
// afterwards because the tests need exact ones: 0755 for scripts that must be executable, 0600 for
// a backup as enable writes it. A failed write ends this helper but not the test that called it.
// Missing parent folders are not created.
void WriteText(const std::string& path, const std::string& text, int mode = 0644) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
  g_chmod(path.c_str(), mode);
}

// Gives each test a folder of its own for the app's data and for a small directory of tools that
// becomes the whole PATH. GNOME's dconf database and kioslaverc stay in the session's
// configuration folder and are shared by the tests, so SetUp returns them to their defaults.
// Helpers that inspect or prepare the desktop call the real programs by absolute path, so they
// keep working while a test has replaced a tool by a failing or slow script.
class LinuxSystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, yet TearDown still runs. The saved paths and root_ are
    // then empty, which is what the checks in TearDown look at.
    if (g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") != 0) {
      GTEST_SKIP() << "needs the private session of tests/runtime/run_in_desktop_session.sh";
    }
    saved_path_ = g_getenv("PATH");
    saved_home_ = g_getenv("HOME");
    // The programs must be found before UseTools narrows PATH to the test's own directory. sleep
    // is no desktop tool, but the wrapper scripts need its absolute path because they run under
    // that narrowed PATH.
    for (const char* tool : {"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send", "sleep"}) {
      g_autofree char* found = g_find_program_in_path(tool);
      ASSERT_NE(found, nullptr) << tool;
      real_[tool] = found;
    }
    g_autofree char* dir = g_dir_make_tmp("korvel-proxy-XXXXXX", nullptr);
    root_ = dir;
    tools_ = root_ + "/tools";
    g_mkdir(tools_.c_str(), 0700);
    g_setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), TRUE);
    // dconf's database follows XDG_CONFIG_HOME, which must stay the session's.
    config_ = g_getenv("XDG_CONFIG_HOME");
    // kioslaverc and the dconf values outlive a test, so what the last one left is cleared here.
    // The data folder needs no such care, being new each time.
    g_remove(KdeFile().c_str());
    for (const auto& [schema, key] : kGnomeKeys) RunTool({"gsettings", "reset", schema, key});
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    g_setenv("XDG_CURRENT_DESKTOP", "GNOME", TRUE);
  }
  void TearDown() override {
    if (!saved_home_.empty()) g_setenv("HOME", saved_home_.c_str(), TRUE);
    // PATH has to be back before the next line, because rm is looked up by name and is not in the
    // tools directory. An empty root_ means SetUp never made the folder, and then nothing is
    // deleted.
    if (!saved_path_.empty()) g_setenv("PATH", saved_path_.c_str(), TRUE);
    if (!root_.empty()) RunTool({"rm", "-rf", root_});
  }

  // Only these desktop tools (and the shell's basics) are on the search path.
  void UseTools(const std::vector<std::string>& tools) {
    // Clears every known tool first, whether link or wrapper script, so calling UseTools again is
    // also how a test undoes FailingGsettings, WrappedTool or SlowTool. Names that are not in
    // real_, such as the kreadconfig6 script of one test, stay in place.
    for (const auto& [name, path] : real_) g_remove((tools_ + "/" + name).c_str());
    for (const auto& t : tools) ASSERT_EQ(symlink(real_[t].c_str(), (tools_ + "/" + t).c_str()), 0);
    g_setenv("PATH", tools_.c_str(), TRUE);
  }
  // Replaces gsettings by a script that fails the first call starting with
  // `fail` and passes everything else on.
  void FailingGsettings(const std::string& fail) {
    // The entry is normally a link to the real program. Removing it first keeps the write and the
    // change of mode below from reaching that program.
    g_remove((tools_ + "/gsettings").c_str());
    const std::string marker = root_ + "/failed-once";
    // Arms the failure anew. The marker file is how separate runs of the script know that the one
    // refusal has already happened.
    g_remove(marker.c_str());
    // The script joins its arguments with blanks and compares the start. For "set
    // org.gnome.system.proxy ignore-hosts" the first such call creates the marker, prints the
    // refusal and exits with 1; the same call later runs the real gsettings. That lets a roll-back
    // or a second attempt succeed with the script still in place. Only shell built-ins are used,
    // since PATH holds nothing else.
    WriteText(tools_ + "/gsettings",
              "#!/bin/sh\ncase \"$*\" in\n  '" + fail + "'*) if [ ! -e " + marker + " ]; then : > " + marker +
                  "; echo 'refused by test' >&2; exit 1; fi;;\nesac\nexec " + real_["gsettings"] + " \"$@\"\n",
              0755);
  }

  // Replaces a tool by a script that stalls on calls starting with `stall`
  // (every call for ""), after an optional pause on every call.
  void WrappedTool(const std::string& tool, const std::string& stall, const std::string& pause = "") {
    g_remove((tools_ + "/" + tool).c_str());
    const std::string sleep = real_["sleep"];
    std::string script = "#!/bin/sh\n";
    // The pause comes before the match, so it delays all calls, the stalling ones included. With
    // "0.1" an operation made of many gsettings calls lasts long enough for a second one to be
    // started during it.
    if (!pause.empty()) script += sleep + " " + pause + "\n";
    // "-" leaves the stalling branch out, while "" gives the pattern ''*, which matches any call.
    // exec turns the script itself into sleep, so stopping the process ends the wait. Thirty
    // seconds is ten times kProgramLimit, so the call ends in time only if it is stopped.
    if (stall != "-") script += "case \"$*\" in\n  '" + stall + "'*) exec " + sleep + " 30;;\nesac\n";
    script += "exec " + real_[tool] + " \"$@\"\n";
    WriteText(tools_ + "/" + tool, script, 0755);
  }

  // Replaces a tool by a script that waits `seconds` (in a child, as a
  // wrapper that does more than exec would) on calls matching the shell
  // pattern, then runs the real tool.
  void SlowTool(const std::string& tool, const std::string& pattern, const std::string& seconds) {
    g_remove((tools_ + "/" + tool).c_str());
    // Here the pattern is not quoted, so its stars work anywhere: "*manual*" matches the call that
    // sets the mode to 'manual' wherever the word stands. After the wait the shell goes on to the
    // real tool, so the change lands late rather than never.
    WriteText(tools_ + "/" + tool,
              "#!/bin/sh\ncase \"$*\" in\n  " + pattern + ") " + real_["sleep"] + " " + seconds + ";;\nesac\nexec " +
                  real_[tool] + " \"$@\"\n",
              0755);
  }

  // A snapshot of the six settings as gsettings prints them, quotes included, under the names the
  // backup uses. Being a map it can be compared as a whole, but it is sorted by name and says
  // nothing about the order of kGnomeKeys.
  std::map<std::string, std::string> Gnome() {
    std::map<std::string, std::string> values;
    for (const auto& [schema, key] : kGnomeKeys) values[schema + " " + key] = RunTool({real_["gsettings"], "get", schema, key});
    return values;
  }
  void SetGnome(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      // Neither a schema nor a key contains a blank, so the first one separates them:
      // "org.gnome.system.proxy.http port" becomes the schema org.gnome.system.proxy.http and the
      // key port. The value is handed over as one argument without a shell, so its quotes need no
      // escaping.
      auto blank = name.find(' ');
      int status = 1;
      RunTool({real_["gsettings"], "set", name.substr(0, blank), name.substr(blank + 1), value}, &status);
      ASSERT_EQ(status, 0) << name;
    }
  }
  // Every desktop setting at its default, no backup, the real tools.
  void ResetDesktop() {
    // For tests that loop over many cases, as SetUp runs once per test and not per case.
    // XDG_CURRENT_DESKTOP is left as it was, so a case that depends on the desktop sets it
    // afterwards.
    g_remove(KdeFile().c_str());
    for (const auto& [schema, key] : kGnomeKeys) RunTool({real_["gsettings"], "reset", schema, key});
    g_remove(BackupPath().c_str());
    g_remove((BackupPath() + ".damaged").c_str());
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
  }
  std::string KdeFile() { return config_ + "/kioslaverc"; }
  // A key that is absent and one that is empty both come back as "". A test that must tell them
  // apart reads the text of kioslaverc itself.
  std::string Kde(const std::string& key) {
    return RunTool({real_["kreadconfig5"], "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
  }
  std::string BackupPath() { return root_ + "/data/KorvelProxy/proxy-backup.json"; }
  // Follows links, so a link to nothing counts as no backup. The test that puts a link in the
  // backup's place uses lstat instead.
  bool BackupExists() { return g_file_test(BackupPath().c_str(), G_FILE_TEST_EXISTS); }

  // A user's own GNOME proxy: quoted strings, an apostrophe, a bracketed list.
  const std::map<std::string, std::string> user_gnome_ = {
      {"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy ignore-hosts", "['intranet', \"o'brien.lan\", '10.0.0.0/8']"},
      {"org.gnome.system.proxy.http host", "'corp-proxy.lan'"},
      {"org.gnome.system.proxy.http port", "3128"},
      {"org.gnome.system.proxy.https host", "\"it's-proxy\""},
      {"org.gnome.system.proxy.https port", "3129"},
  };

  // Filled after the check for the private session, so an empty value tells TearDown that there is
  // nothing to put back.
  std::string saved_path_;
  std::string saved_home_;
  std::string root_;
  std::string config_;
  std::string tools_;
  std::map<std::string, std::string> real_;
};

TEST_F(LinuxSystemProxyTest, GnomeSettingsPointAtTheProxyAndComeBackExactly) {
  SetGnome(user_gnome_);
  auto before = Gnome();
  SystemProxyController controller("127.0.0.1", 1081);
  RunUntilDone(controller.enable());

  auto during = Gnome();
  EXPECT_EQ(during["org.gnome.system.proxy mode"], "'manual'");
  // The user's own entries follow the local network; their 10.0.0.0/8 is there once.
  EXPECT_EQ(during["org.gnome.system.proxy ignore-hosts"], "[" + kGnomeConnectedHead + ", 'intranet', \"o'brien.lan\"]");
  EXPECT_EQ(during["org.gnome.system.proxy.http host"], "'127.0.0.1'");
  EXPECT_EQ(during["org.gnome.system.proxy.http port"], "1081");
  EXPECT_EQ(during["org.gnome.system.proxy.https host"], "'127.0.0.1'");
  EXPECT_EQ(during["org.gnome.system.proxy.https port"], "1081");

  GStatBuf st;
  ASSERT_EQ(g_stat(BackupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The backup holds gsettings' own text, in table order, and no KDE part.
  Json backup = Json::parse(ReadText(BackupPath()));
  ASSERT_TRUE(backup.is_object());
  EXPECT_FALSE(backup.contains("kde"));
  // Parsed a second time in a form that keeps the file's own key order, which the loop below
  // compares with kGnomeKeys.
  OrderedJson ordered = OrderedJson::parse(ReadText(BackupPath()));
  std::vector<std::string> order;
  for (auto& [k, v] : ordered["gnome"].items()) order.push_back(k);
  // Must be an assertion that ends the test: the loop below indexes six entries.
  ASSERT_EQ(order.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(order[i], kGnomeKeys[i].first + " " + kGnomeKeys[i].second);
    EXPECT_EQ(ordered["gnome"][order[i]], before[order[i]]);
  }

  RunUntilDone(controller.disable());
  EXPECT_EQ(Gnome(), before);
  EXPECT_FALSE(BackupExists());
  RunUntilDone(controller.disable());  // nothing saved: nothing to do
  EXPECT_EQ(Gnome(), before);
}

TEST_F(LinuxSystemProxyTest, EnableAfterACrashSavesTheUsersSettingsNotOurs) {
  SetGnome(user_gnome_);
  auto before = Gnome();
  {
    LinuxSystemProxy crashed("127.0.0.1", 1081);
    RunUntilDone(crashed.enable());
  }  // gone without disable: the backup file stays behind
  ASSERT_TRUE(BackupExists());

  LinuxSystemProxy next("127.0.0.1", 1081);
  RunUntilDone(next.enable());
  OrderedJson backup = OrderedJson::parse(ReadText(BackupPath()));
  EXPECT_EQ(backup["gnome"]["org.gnome.system.proxy.http host"], "'corp-proxy.lan'");
  RunUntilDone(next.disable());
  EXPECT_EQ(Gnome(), before);
}

TEST_F(LinuxSystemProxyTest, StaleBackupIsRestoredAndEmptyOrOddValuesAreReset) {
  RunTool({"gsettings", "reset", "org.gnome.system.proxy.http", "port"});
  // The default port is read from the desktop rather than written here, as it belongs to the
  // installed schema.
  const std::string default_port = Gnome()["org.gnome.system.proxy.http port"];
  SetGnome({{"org.gnome.system.proxy mode", "'manual'"},
            {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
            {"org.gnome.system.proxy.http port", "1081"},
            {"org.gnome.system.proxy.https host", "'127.0.0.1'"}});
  // No enable has run in this test, so the app's folder does not exist yet and writing the backup
  // would fail.
  g_mkdir_with_parents((root_ + "/data/KorvelProxy").c_str(), 0700);
  // As left by a crash; written by hand with values gsettings never prints.
  WriteText(BackupPath(), R"({"gnome": {
      "org.gnome.system.proxy mode": "'none'",
      "org.gnome.system.proxy.http host": "",
      "org.gnome.system.proxy.http port": 8080,
      "org.gnome.system.proxy.https host": "'other'"}})");

  LinuxSystemProxy proxy("127.0.0.1", 1081);
  RunUntilDone(proxy.restoreStale());
  auto after = Gnome();
  // The two well-formed strings are written back. The empty host and the port given as a number
  // are not text gsettings would print, so those keys are reset: the host to '' and the port to
  // its default, not to 8080.
  EXPECT_EQ(after["org.gnome.system.proxy mode"], "'none'");
  EXPECT_EQ(after["org.gnome.system.proxy.http host"], "''");
  EXPECT_EQ(after["org.gnome.system.proxy.http port"], default_port);
  EXPECT_EQ(after["org.gnome.system.proxy.https host"], "'other'");
  EXPECT_FALSE(BackupExists());
}

// user_gnome_'s exception list as ours still tells it: its 10.0.0.0/8 is
// one of the local network's, and the loopback entries lead.
const std::string kRecoveredGnomeList = "['localhost', '127.0.0.0/8', '::1', 'intranet', \"o'brien.lan\"]";

// The desktops a backup can come from, and the session that finds it.
enum class Desk { kGnome, kKde, kBoth, kKdeThenGnome };

struct DeskCase {
  const char* name;
  Desk desk;
};
// The last case saves in a KDE session where gsettings works too, so the backup has both sections,
// and then looks at it from a GNOME session.
const std::vector<DeskCase> kDesks = {
    {"GNOME", Desk::kGnome}, {"KDE", Desk::kKde}, {"both", Desk::kBoth}, {"KDE, then a GNOME session", Desk::kKdeThenGnome}};

TEST_F(LinuxSystemProxyTest, DamagedBackupIsSetAsideAndOurSettingsAreReset) {
  struct Damage {
    const char* what;
    // Gets the text enable has just written and returns what takes its place, so a damage such as
    // cutting the file in half follows the real content of the desktop being tested.
    std::function<std::string(const std::string&)> make;  // from the good backup
    bool setAside;  // else the file is readable and restored as far as it goes
  };
  // The returned function holds its own copy of the text, so it stays valid in the table after the
  // argument is gone.
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const std::vector<Damage> damages = {
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }, true},
      {"empty", fixed(""), true},
      {"not JSON", fixed("not json {"), true},
      {"not an object", fixed("[\"gnome\"]"), true},
      {"sections of the wrong type", fixed(R"({"gnome": "'none'", "kde": 1})"), true},
      {"values of the wrong type",
       [](const std::string& good) {
         OrderedJson backup = OrderedJson::parse(good);
         // The values are handed out in turn, starting again in each section. In the gnome section
         // the mode gets 7, the exception list ["x"], the http host true, the http port an empty
         // object, the https host 7 and the https port ["x"]. The mode and the http port are then
         // overwritten below with strings of the right type but a wrong meaning.
         const std::vector<OrderedJson> wrong = {7, OrderedJson::array({"x"}), true, OrderedJson::object()};
         for (auto& [name, section] : backup.items()) {
           size_t i = 0;
           for (auto& [key, value] : section.items()) value = wrong[i++ % wrong.size()];
         }
         // Text that gsettings refuses for these keys.
         if (backup.contains("gnome")) {
           backup["gnome"]["org.gnome.system.proxy mode"] = "'sideways'";
           backup["gnome"]["org.gnome.system.proxy.http port"] = "'high'";
         }
         return backup.dump();
       },
       false},
  };
  using Op = Task<void> (LinuxSystemProxy::*)();
  const std::vector<std::pair<const char*, Op>> ops = {{"restoreStale", &LinuxSystemProxy::restoreStale},
                                                       {"disable", &LinuxSystemProxy::disable},
                                                       {"enable", &LinuxSystemProxy::enable}};
  // Taken before any test value is set, so these are the defaults, changed in one place: the
  // exception list keeps the user's entries that can still be recognised.
  auto recovered = Gnome();
  recovered["org.gnome.system.proxy ignore-hosts"] = kRecoveredGnomeList;
  const std::string user_kde = "[Proxy Settings]\nProxyType=2\nNoProxyFor=-corp.lan\nOther=kept\n";
  const std::string aside = BackupPath() + ".damaged";
  // Picks the operation in rotation instead of running all three on every case. With six damages
  // and three operations a damage meets the same operation on each desktop: turns 0, 6, 12 and 18
  // are all "cut short" with restoreStale. Adding or removing a damage changes the pairing.
  size_t turn = 0;
  for (const auto& desk : kDesks) {
    for (const auto& damage : damages) {
      const auto& [op_name, op] = ops[turn++ % ops.size()];
      SCOPED_TRACE(std::string(desk.name) + ", " + damage.what + ", " + op_name);
      ResetDesktop();
      SetGnome(user_gnome_);
      WriteText(KdeFile(), user_kde);
      // Both flags are true for the case that switches sessions, because its settings are changed
      // while the session is still KDE. They describe what enable touched, not the session that
      // repairs it.
      const bool gnome = desk.desk != Desk::kKde;
      const bool kde = desk.desk != Desk::kGnome;
      // Without gsettings on the path GNOME counts as unavailable, so enable changes KDE alone and
      // the GNOME values must come out untouched.
      if (!gnome) UseTools({"kreadconfig5", "kwriteconfig5", "dbus-send"});
      g_setenv("XDG_CURRENT_DESKTOP", kde ? "KDE" : "GNOME", TRUE);
      {
        LinuxSystemProxy crashed("127.0.0.1", 1081);
        RunUntilDone(crashed.enable());
      }
      const std::string damaged = damage.make(ReadText(BackupPath()));
      WriteText(BackupPath(), damaged, 0600);
      // An older damaged file is already there, so the check below can tell replacing it from
      // leaving it alone: it must hold the new damaged text when the backup is set aside, and
      // these words when the backup was readable.
      WriteText(aside, "an older one");
      if (desk.desk == Desk::kKdeThenGnome) g_setenv("XDG_CURRENT_DESKTOP", "GNOME", TRUE);

      LinuxSystemProxy next("127.0.0.1", 1081);
      try {
        RunUntilDone((next.*op)());
      } catch (const AppError& e) {
        ADD_FAILURE() << e.message();
      }
      EXPECT_NE(next.takeNotice(), "");
      // The first call returned the sentence and emptied it, so a second one in a row has nothing
      // to say.
      EXPECT_EQ(next.takeNotice(), "");
      EXPECT_EQ(ReadText(aside), damage.setAside ? damaged : "an older one");
      if (op == &LinuxSystemProxy::enable) {
        // What it saved are the defaults, not the local proxy.
        RunUntilDone(next.disable());
        EXPECT_EQ(next.takeNotice(), "");
      }
      // Can happen when the file is still readable: its kde section then has to outlive the GNOME
      // session. Switching the desktop to KDE gives that section the session it waits for, after
      // which the file must be gone.
      if (BackupExists()) {
        // Only a section this session cannot restore may wait for its own.
        EXPECT_EQ(desk.desk, Desk::kKdeThenGnome);
        g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
        LinuxSystemProxy kde_session("127.0.0.1", 1081);
        RunUntilDone(kde_session.restoreStale());
      }
      EXPECT_FALSE(BackupExists());
      // The exception lists keep the user's entries that ours still tells
      // apart from the local network.
      EXPECT_EQ(Gnome(), gnome ? recovered : user_gnome_);
      // Where KDE was changed the key is reset and reads as "". Where it was not, the user's own 2
      // has to be there still.
      EXPECT_EQ(Kde("ProxyType"), kde ? "" : "2");
      EXPECT_EQ(Kde("httpProxy"), "");
      EXPECT_EQ(Kde("httpsProxy"), "");
      EXPECT_EQ(Kde("NoProxyFor"), kde ? "localhost,127.0.0.1,::1,-corp.lan" : "-corp.lan");
      EXPECT_EQ(Kde("Other"), "kept");
    }
  }
}

// A reset of our own settings (the backup being damaged) cut short, as by a
// crash: the next start finds what is left and finishes, never leaving the
// desktop on a proxy with nothing to restore it from.
TEST_F(LinuxSystemProxyTest, AResetCutShortIsFinishedByTheNextStart) {
  const auto defaults = Gnome();
  // One round per setting, each cutting the reset at a different step, so every point between the
  // first and the last is tried.
  for (const auto& [schema, key] : kGnomeKeys) {
    // The exception list is set to the user's entries it still tells.
    const std::string step = (key == "ignore-hosts" ? "set " : "reset ") + schema + " " + key;
    SCOPED_TRACE(step);
    ResetDesktop();
    SetGnome(user_gnome_);
    {
      LinuxSystemProxy crashed("127.0.0.1", 1081);
      RunUntilDone(crashed.enable());
    }
    // Not complete JSON, so nothing can be read from it and the restore takes the path that resets
    // our own settings.
    WriteText(BackupPath(), "{\"gnome\": {", 0600);
    FailingGsettings(step);
    {
      LinuxSystemProxy cut_short("127.0.0.1", 1081);
      // The exception also proves that the expected call was really made; a step that no longer
      // occurs would let the restore succeed and fail the test here.
      EXPECT_THROW(RunUntilDone(cut_short.restoreStale()), AppError);
    }
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    LinuxSystemProxy next("127.0.0.1", 1081);
    RunUntilDone(next.restoreStale());
    EXPECT_FALSE(BackupExists());
    auto after = Gnome();
    // Compared is what decides whether the desktop would still use the local proxy: the mode, back
    // at its default, and both hosts, neither of them ours.
    EXPECT_EQ(after["org.gnome.system.proxy mode"], defaults.at("org.gnome.system.proxy mode"));
    EXPECT_NE(after["org.gnome.system.proxy.http host"], "'127.0.0.1'");
    EXPECT_NE(after["org.gnome.system.proxy.https host"], "'127.0.0.1'");
  }
}

TEST_F(LinuxSystemProxyTest, KdeSectionWaitsForAKdeSession) {
  SetGnome(user_gnome_);
  const auto before = Gnome();
  WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nNoProxyFor=-corp.lan\n");
  g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
  {
    LinuxSystemProxy crashed("127.0.0.1", 1081);
    RunUntilDone(crashed.enable());
  }
  // The next start is a GNOME session: GNOME comes back, KDE's values wait.
  g_setenv("XDG_CURRENT_DESKTOP", "GNOME", TRUE);
  LinuxSystemProxy gnome_session("127.0.0.1", 1081);
  RunUntilDone(gnome_session.restoreStale());
  EXPECT_EQ(Gnome(), before);
  // Ends the test when the file is missing, as the lines below parse it.
  ASSERT_TRUE(BackupExists());
  OrderedJson left = OrderedJson::parse(ReadText(BackupPath()));
  // A restored section leaves the file, so a later restore cannot write those values a second time
  // over something newer.
  EXPECT_FALSE(left.contains("gnome"));
  EXPECT_EQ(left["kde"]["ProxyType"], "2");
  // A connect and disconnect there keep them too.
  RunUntilDone(gnome_session.enable());
  // This enable writes a new backup, and the waiting KDE values must be carried into it. The
  // disable that follows takes out the GNOME part again, which leaves the file equal to what it
  // was before the connect.
  EXPECT_EQ(OrderedJson::parse(ReadText(BackupPath()))["kde"], left["kde"]);
  RunUntilDone(gnome_session.disable());
  EXPECT_EQ(Gnome(), before);
  EXPECT_EQ(OrderedJson::parse(ReadText(BackupPath())), left);

  g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
  LinuxSystemProxy kde_session("127.0.0.1", 1081);
  RunUntilDone(kde_session.restoreStale());
  EXPECT_EQ(Kde("ProxyType"), "2");
  EXPECT_EQ(Kde("NoProxyFor"), "-corp.lan");
  EXPECT_EQ(Kde("httpProxy"), "");
  EXPECT_FALSE(BackupExists());
  EXPECT_EQ(Gnome(), before);
  EXPECT_EQ(kde_session.takeNotice(), "");
}

TEST_F(LinuxSystemProxyTest, SettingsAlreadyOnTheLocalProxyAreNotSavedAsTheUsers) {
  const auto defaults = Gnome();
  // As an earlier version could leave them: on the local proxy with no
  // backup, or with a backup that holds the local proxy as the user's.
  for (bool poisoned : {false, true}) {
    for (const auto& desk : kDesks) {
      // Which session finds the backup plays no part here, so the three remaining desktops are run
      // with and without a backup: six cases.
      if (desk.desk == Desk::kKdeThenGnome) continue;
      SCOPED_TRACE(std::string(desk.name) + (poisoned ? ", backup of our own values" : ", no backup"));
      ResetDesktop();
      const bool gnome = desk.desk != Desk::kKde;
      const bool kde = desk.desk != Desk::kGnome;
      if (!gnome) UseTools({"kreadconfig5", "kwriteconfig5", "dbus-send"});
      g_setenv("XDG_CURRENT_DESKTOP", kde ? "KDE" : "GNOME", TRUE);
      {
        LinuxSystemProxy earlier("127.0.0.1", 1081);
        RunUntilDone(earlier.enable());
      }
      // The desktop now points at the local proxy and nothing tells what was there before.
      g_remove(BackupPath().c_str());

      LinuxSystemProxy proxy("127.0.0.1", 1081);
      if (poisoned) {
        // Builds the backup by reading the desktop as it is now, so each saved value is the local
        // proxy's own. The file is well formed; that its host and port are ours is what must keep
        // it from being written back as the user's.
        OrderedJson backup = OrderedJson::object();
        if (gnome) {
          for (const auto& [name, value] : Gnome()) backup["gnome"][name] = value;
        }
        if (kde) {
          for (const auto& key : kKdeKeys) backup["kde"][key] = Kde(key);
        }
        WriteText(BackupPath(), backup.dump(2) + "\n", 0600);
        RunUntilDone(proxy.restoreStale());
      } else {
        // enable has to recognise host and port as its own and save the defaults instead. The
        // disable then shows what was saved.
        RunUntilDone(proxy.enable());
        RunUntilDone(proxy.disable());
      }
      EXPECT_FALSE(BackupExists());
      // The exception list is back at the default as well: apart from the loopback entries it held
      // nothing but the local network.
      EXPECT_EQ(Gnome(), defaults);
      for (const auto& key : kKdeKeys) EXPECT_EQ(Kde(key), "") << key;
      EXPECT_EQ(proxy.takeNotice(), "");
    }
  }
}

TEST_F(LinuxSystemProxyTest, AFailingStepLeavesTheUsersSettingsAndNoBackup) {
  struct Case {
    const char* fail;  // gsettings calls that start with this fail
  };
  for (Case c : {Case{"get org.gnome.system.proxy.https port"},      // while saving
                 Case{"set org.gnome.system.proxy ignore-hosts"}}) {  // part-way through applying
    SCOPED_TRACE(c.fail);
    SetGnome(user_gnome_);
    auto before = Gnome();
    // The script refuses once, so in the second case the roll-back inside enable can set the same
    // exception list again through it. The user's values must be back when enable returns its
    // error, without a disable.
    FailingGsettings(c.fail);
    LinuxSystemProxy proxy("127.0.0.1", 1081);
    try {
      RunUntilDone(proxy.enable());
      ADD_FAILURE() << "enable succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kProcess);
      // The message has to name the command that failed and carry what the program wrote to its
      // error output, which is where "refused by test" comes from.
      EXPECT_NE(e.message().find(std::string("gsettings ") + c.fail), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("refused by test"), std::string::npos) << e.message();
    }
    EXPECT_EQ(Gnome(), before);
    EXPECT_FALSE(BackupExists());
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
  }
}

TEST_F(LinuxSystemProxyTest, KdeUsesVersionFiveWhenSixFailsAndDeletesKeysItAdded) {
  WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nNoProxyFor=-corp.lan,.internal\nOther=kept\n");
  // The variable is a list separated by colons, so KDE has to be found as one of its parts and not
  // by comparing the whole value.
  g_setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", TRUE);
  UseTools({"kreadconfig5", "kwriteconfig5", "dbus-send"});  // no GNOME here
  // Version 6 tools that are present but broken must be passed over.
  for (const char* six : {"kreadconfig6", "kwriteconfig6"}) {
    // These scripts note their arguments and fail. UseTools does not know the two names, so they
    // stay beside the links until the test's folder is removed.
    WriteText(tools_ + "/" + six, "#!/bin/sh\necho \"$@\" >> " + root_ + "/six-calls\nexit 1\n", 0755);
  }

  LinuxSystemProxy proxy("127.0.0.1", 1081);
  RunUntilDone(proxy.enable());
  EXPECT_EQ(Kde("ProxyType"), "1");
  // KDE keeps the port after a blank instead of a colon. The https proxy is the same local HTTP
  // proxy, so it has the http scheme too.
  EXPECT_EQ(Kde("httpProxy"), "http://127.0.0.1 1081");
  EXPECT_EQ(Kde("httpsProxy"), "http://127.0.0.1 1081");
  const std::string connected = kKdeConnectedHead + ",-corp.lan,.internal";
  EXPECT_EQ(Kde("NoProxyFor"), connected);
  OrderedJson expected = OrderedJson::parse(R"({"kde": {"ProxyType": "2", "httpProxy": "", "httpsProxy": "",
                                                        "NoProxyFor": "-corp.lan,.internal"}})");
  // Besides the saved values the backup records the exception list enable wrote, as an array that
  // has one entry after a single enable.
  expected["applied"]["kde"] = {connected};
  // Compared as text, not as JSON, so the order of keys, the indentation by two and the final
  // newline are fixed as well. The two proxies that were not set are saved as "", which the
  // restore turns into deleting the keys.
  EXPECT_EQ(ReadText(BackupPath()), expected.dump(2) + "\n");

  RunUntilDone(proxy.disable());
  EXPECT_EQ(Kde("ProxyType"), "2");
  EXPECT_EQ(Kde("NoProxyFor"), "-corp.lan,.internal");
  EXPECT_EQ(Kde("Other"), "kept");
  // Reading the keys through Kde would give "" for an empty value as well. The text of the file
  // shows that the keys are really gone.
  std::string file = ReadText(KdeFile());
  EXPECT_EQ(file.find("httpProxy"), std::string::npos) << file;
  EXPECT_EQ(file.find("httpsProxy"), std::string::npos) << file;
  EXPECT_FALSE(BackupExists());
  std::istringstream six_calls(ReadText(root_ + "/six-calls"));
  int asked = 0;
  // The broken tools may be asked whether they answer, with --help and nothing else. The count
  // below makes sure that the loop had at least one line to check.
  for (std::string line; std::getline(six_calls, line); ++asked) EXPECT_EQ(line, "--help");
  EXPECT_GT(asked, 0);
}

TEST_F(LinuxSystemProxyTest, KdeAndGnomeTogetherAreBothHandledAndRestored) {
  SetGnome(user_gnome_);
  auto before = Gnome();
  WriteText(KdeFile(), "[Proxy Settings]\nProxyType=0\n");
  g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);

  LinuxSystemProxy proxy("127.0.0.1", 1081);
  RunUntilDone(proxy.enable());
  EXPECT_EQ(Gnome()["org.gnome.system.proxy mode"], "'manual'");
  EXPECT_EQ(Kde("ProxyType"), "1");
  OrderedJson backup = OrderedJson::parse(ReadText(BackupPath()));
  EXPECT_EQ(backup.begin().key(), "gnome");
  EXPECT_EQ(backup["kde"]["ProxyType"], "0");

  // A second instance, while the first one still exists. All it needs to restore comes from the
  // backup file, not from the instance that enabled.
  LinuxSystemProxy after_crash("127.0.0.1", 1081);
  RunUntilDone(after_crash.restoreStale());
  EXPECT_EQ(Gnome(), before);
  EXPECT_EQ(Kde("ProxyType"), "0");
  EXPECT_EQ(Kde("httpProxy"), "");
  EXPECT_FALSE(BackupExists());
}

TEST_F(LinuxSystemProxyTest, NoUsableDesktopFailsBeforeAnythingIsSaved) {
  UseTools({"kreadconfig5", "kwriteconfig5"});  // KDE tools, but not a KDE desktop
  g_setenv("XDG_CURRENT_DESKTOP", "GNOME", TRUE);
  LinuxSystemProxy proxy("127.0.0.1", 1081);
  try {
    RunUntilDone(proxy.enable());
    ADD_FAILURE() << "enable succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kUnsupported);
    EXPECT_EQ(e.message(),
              "KorvelProxy cannot change this desktop's proxy settings. Set the system or browser proxy to HTTP "
              "127.0.0.1 port 1081, or SOCKS5 127.0.0.1 port 1080.");
  }
  EXPECT_FALSE(BackupExists());
  // Not even the app's folder may appear, so the desktop has to be checked before anything is
  // prepared for the backup.
  EXPECT_FALSE(g_file_test((root_ + "/data/KorvelProxy").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(LinuxSystemProxyTest, WithoutADataRootTheBackupLivesInTheTemporaryDirectory) {
  g_unsetenv("XDG_DATA_HOME");
  g_unsetenv("HOME");
  // Asks for the path and runs nothing, so the shared temporary directory is left alone. TearDown
  // puts HOME back and the next SetUp sets XDG_DATA_HOME.
  LinuxSystemProxy proxy("127.0.0.1", 1081);
  EXPECT_EQ(proxy._backupFile(), std::string(g_get_tmp_dir()) + "/KorvelProxy/proxy-backup.json");
}

// Starts the task now and says when it has ended, and how.
struct Running {
  // Set last, after the error and the message, so a test that has seen it true can read both.
  bool done = false;
  std::optional<ErrorKind> error;
  std::string message;
};

std::shared_ptr<Running> Start(Task<void> task) {
  auto r = std::make_shared<Running>();
  // The lambda is itself a coroutine and captures nothing on purpose: the lambda object is gone
  // when this statement ends, while its parameters live on in the coroutine's frame. The state is
  // shared for the same reason, as the task may still be running when the caller lets go of it.
  // Only an AppError is recorded.
  Spawn([](Task<void> t, std::shared_ptr<Running> r) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (const AppError& e) {
      r->error = e.kind();
      r->message = e.message();
    }
    r->done = true;
  }(std::move(task), r));
  return r;
}

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block when no event is due, because some conditions, such as a file appearing, wake
    // no main loop. The condition is looked at again every two milliseconds or so. Running out of
    // time stops the waiting, not the task.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

TEST_F(LinuxSystemProxyTest, OverlappingEnableAndRestoreRunOneAfterTheOther) {
  using std::chrono::milliseconds;
  // A client that ends while its settings are being applied: the restore
  // waits for them and then puts the user's settings back.
  {
    SetGnome(user_gnome_);
    const auto before = Gnome();
    WrappedTool("gsettings", "-", "0.1");  // slow, so the two overlap
    LinuxSystemProxy proxy("127.0.0.1", 1081);
    auto enable = Start(proxy.enable());
    // The backup appears once the user's settings have been read and before the first change, so
    // from here enable is in its slow series of writes. The check that follows makes sure the
    // disable really overlaps it.
    ASSERT_TRUE(PumpUntil([&] { return BackupExists(); }, milliseconds(10000)));
    ASSERT_FALSE(enable->done);
    auto disable = Start(proxy.disable());
    ASSERT_TRUE(PumpUntil([&] { return enable->done && disable->done; }, milliseconds(20000)));
    EXPECT_EQ(enable->error, std::nullopt) << enable->message;
    EXPECT_EQ(disable->error, std::nullopt) << disable->message;
    EXPECT_EQ(Gnome(), before);
    EXPECT_FALSE(BackupExists());
    EXPECT_FALSE(proxy.restoring());
  }
  // An enable while a crash's backup is being restored: it waits, saves the
  // user's own settings (not half-restored ones) and its backup survives.
  {
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    SetGnome(user_gnome_);
    const auto before = Gnome();
    {
      LinuxSystemProxy crashed("127.0.0.1", 1081);
      RunUntilDone(crashed.enable());
    }
    ASSERT_TRUE(BackupExists());
    WrappedTool("gsettings", "-", "0.1");
    LinuxSystemProxy proxy("127.0.0.1", 1081);
    auto restore = Start(proxy.restoreStale());
    // Waits until the restore has begun, so that the enable below is called in the middle of it
    // and has to queue.
    ASSERT_TRUE(PumpUntil([&] { return proxy.restoring(); }, milliseconds(5000)));
    auto enable = Start(proxy.enable());
    ASSERT_TRUE(PumpUntil([&] { return restore->done && enable->done; }, milliseconds(20000)));
    EXPECT_EQ(restore->error, std::nullopt) << restore->message;
    EXPECT_EQ(enable->error, std::nullopt) << enable->message;
    ASSERT_TRUE(BackupExists()) << "the running restore deleted the new backup";
    OrderedJson backup = OrderedJson::parse(ReadText(BackupPath()));
    // All six saved values must be the user's. Had enable read during the restore, some would
    // still be the local proxy's.
    for (const auto& [name, value] : before) EXPECT_EQ(backup["gnome"][name], value) << name;
    EXPECT_EQ(Gnome()["org.gnome.system.proxy mode"], "'manual'");
    RunUntilDone(proxy.disable());
    EXPECT_EQ(Gnome(), before);
    EXPECT_FALSE(BackupExists());
  }
  // An enable whose owner went away finishes its run of tools before another
  // instance's restore begins: its last, slow step must not land on top.
  {
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    SetGnome(user_gnome_);
    const auto before = Gnome();
    // Delays just the call that sets the mode to 'manual', by one second, so the enable has a late
    // step that could land after another instance's restore.
    SlowTool("gsettings", "*manual*", "1");
    auto gone = std::make_unique<LinuxSystemProxy>("127.0.0.1", 1081);
    auto enable = Start(gone->enable());
    ASSERT_TRUE(PumpUntil([&] { return BackupExists(); }, milliseconds(10000)));
    // The instance goes while its own enable is still running. The lock belongs to the process and
    // not to the instance, so the next one's restore still has to wait. How the abandoned enable
    // ends is not checked, only that it does.
    gone.reset();
    LinuxSystemProxy next("127.0.0.1", 1081);
    auto restore = Start(next.restoreStale());
    ASSERT_TRUE(PumpUntil([&] { return enable->done && restore->done; }, milliseconds(20000)));
    EXPECT_EQ(restore->error, std::nullopt) << restore->message;
    EXPECT_EQ(Gnome(), before);
    EXPECT_FALSE(BackupExists());
  }
}

// An app killed while a desktop tool runs: the tool ends with it, so its
// change cannot land after the next start's restore.
TEST_F(LinuxSystemProxyTest, ToolsOfAKilledAppEndWithIt) {
  SetGnome(user_gnome_);
  const auto before = Gnome();
  // All changes wait two seconds first, which leaves time to kill the app between the start of a
  // change and its effect.
  SlowTool("gsettings", "set*", "2");
  const char* argv[] = {KORVEL_PROXY_HOLDER, nullptr};
  GErrorPtr error;
  // The holder inherits this process's environment, so it uses the same data folder and meets the
  // slow gsettings.
  GRef<GSubprocess> holder(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, error.out()));
  ASSERT_TRUE(holder) << error->message;
  // The backup is written just before the first change begins.
  ASSERT_TRUE(PumpUntil([&] { return BackupExists(); }, std::chrono::milliseconds(10000)));
  // Long enough for the first change to have started and well short of its two seconds. SIGKILL
  // cannot be caught, so the app has no chance to tidy up after itself.
  g_usleep(300 * 1000);
  g_subprocess_send_signal(holder.get(), SIGKILL);
  ASSERT_TRUE(g_subprocess_wait(holder.get(), nullptr, nullptr));

  UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
  LinuxSystemProxy next("127.0.0.1", 1081);
  RunUntilDone(next.restoreStale());
  EXPECT_EQ(Gnome(), before);
  EXPECT_FALSE(BackupExists());
  // The waiting change was due two seconds after it began. Three more seconds after the restore
  // are past that point, so a surviving tool would have altered the settings before the last
  // comparison.
  g_usleep(3 * G_USEC_PER_SEC);  // past the slow tool's wait
  EXPECT_EQ(Gnome(), before);
}

TEST_F(LinuxSystemProxyTest, AStalledDesktopProgramIsStoppedAndReported) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    const char* desktop;
    std::string tool;   // stalls on calls that start with `stall`
    std::string stall;
    bool stallOnEnable;  // else on the restore after a good enable
    bool fails;
  };
  // A trailing blank in a pattern matters: "get org.gnome.system.proxy.http " does not match the
  // calls for the https schema. The last case needs no match, as dbus-send only tells KDE about
  // the change and its failure must not fail the enable.
  const std::vector<Case> cases = {
      {"gsettings get while saving", "GNOME", "gsettings", "get org.gnome.system.proxy.http ", true, true},
      {"gsettings set while restoring", "GNOME", "gsettings", "set org.gnome.system.proxy mode", false, true},
      {"kwriteconfig5 while restoring", "KDE", "kwriteconfig5", "--file kioslaverc --group Proxy Settings --key ProxyType",
       false, true},
      {"dbus-send, a courtesy only", "KDE", "dbus-send", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    g_setenv("XDG_CURRENT_DESKTOP", c.desktop, TRUE);
    SetGnome(user_gnome_);
    const auto before = Gnome();
    LinuxSystemProxy proxy("127.0.0.1", 1081);
    // For a stall while restoring, the settings are first changed with working tools; the slow
    // script comes in after that.
    if (!c.stallOnEnable) RunUntilDone(proxy.enable());
    WrappedTool(c.tool, c.stall);

    const auto started = std::chrono::steady_clock::now();
    auto op = Start(c.stallOnEnable ? proxy.enable() : proxy.disable());
    ASSERT_TRUE(PumpUntil([&] { return op->done; }, milliseconds(20000)));
    const auto took = std::chrono::steady_clock::now() - started;
    // The program has to be given its full three seconds and then be stopped. The upper bound is 2
    // × 3000 + 1500 = 7500 ms, room for a second stopped program, and far below the thirty seconds
    // of the stalling script.
    EXPECT_GE(took, LinuxSystemProxy::kProgramLimit);
    EXPECT_LT(took, LinuxSystemProxy::kProgramLimit * 2 + milliseconds(1500));
    EXPECT_FALSE(proxy.restoring());
    if (c.fails) {
      EXPECT_EQ(op->error, ErrorKind::kTimeout) << op->message;
      EXPECT_NE(op->message.find(c.tool), std::string::npos) << op->message;
      EXPECT_NE(op->message.find("did not finish"), std::string::npos) << op->message;
    } else {
      EXPECT_EQ(op->error, std::nullopt) << op->message;
    }
    // Once the tool answers again, the next restore finishes the job.
    UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
    // Finishes whatever the case left: a restore that was cut short, or a connect that succeeded.
    // When enable failed while still saving there is no backup, and this does nothing.
    RunUntilDone(proxy.disable());
    EXPECT_EQ(Gnome(), before);
    EXPECT_FALSE(BackupExists());
  }
}


// Something other than the file enable wrote in the backup's place: it is
// neither followed, waited on nor read past a bound, and no value in it can
// make every restore fail.
TEST_F(LinuxSystemProxyTest, AHostileBackupIsSetAsideWithoutBeingFollowedOrWaitedOn) {
  using std::chrono::milliseconds;
  const auto defaults = Gnome();
  const std::string aside = BackupPath() + ".damaged";
  const std::string elsewhere = root_ + "/elsewhere.json";
  // The user's settings as enable saved them, but pointing at another host.
  const auto foreign = [](const std::string& good) {
    OrderedJson backup = OrderedJson::parse(good);
    backup["gnome"]["org.gnome.system.proxy.http host"] = "'proxy.attacker.example'";
    backup["gnome"]["org.gnome.system.proxy mode"] = "'manual'";
    return backup.dump();
  };
  struct Hostile {
    const char* what;
    std::function<void(const std::string& path)> make;  // over the good backup
    mode_t asideType;  // what is set aside; 0: nothing, the readable part is restored
    bool rootOnly;
  };
  // In the case over the size bound two MiB of blanks are appended, which leaves the JSON valid,
  // so the size alone decides. In the last case each value has 200000 characters, more than the
  // 131072 bytes Linux usually allows for one argument, so the tools cannot even be started with
  // it while the other values can be written.
  const std::vector<Hostile> cases = {
      {"a pipe", [](const std::string& path) { g_remove(path.c_str()); ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       S_IFIFO, false},
      {"a link to someone else's backup",
       [&](const std::string& path) {
         WriteText(elsewhere, foreign(ReadText(path)), 0644);
         g_remove(path.c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       S_IFLNK, false},
      {"a folder, with an older damaged file in the way",
       [&](const std::string& path) {
         g_remove(path.c_str());
         ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0);
         WriteText(path + "/inside", "x");
       },
       S_IFDIR, false},
      {"over the size bound",
       [](const std::string& path) { WriteText(path, ReadText(path) + std::string(2 << 20, ' '), 0600); }, S_IFREG,
       false},
      {"a file of another user",
       [&](const std::string& path) {
         WriteText(path, foreign(ReadText(path)), 0644);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       S_IFREG, true},
      {"values too long for a program argument",
       [](const std::string& path) {
         OrderedJson backup = OrderedJson::parse(ReadText(path));
         backup["gnome"]["org.gnome.system.proxy ignore-hosts"] = "['" + std::string(200000, 'a') + "']";
         backup["kde"]["NoProxyFor"] = std::string(200000, 'a');
         WriteText(path, backup.dump(), 0600);
       },
       0, false},
  };
  const std::string user_kde = "[Proxy Settings]\nProxyType=2\nNoProxyFor=-corp.lan\nOther=kept\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) continue;  // needs a file of another user
    ResetDesktop();
    // ResetDesktop cannot remove a folder that has something in it. rm is named by its full path
    // because PATH holds only the desktop tools here.
    RunTool({"/bin/rm", "-rf", aside});  // a folder set aside by the case before
    SetGnome(user_gnome_);
    WriteText(KdeFile(), user_kde);
    g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
    {
      LinuxSystemProxy crashed("127.0.0.1", 1081);
      RunUntilDone(crashed.enable());
    }
    WriteText(aside, "an older one");
    c.make(BackupPath());

    LinuxSystemProxy next("127.0.0.1", 1081);
    // Started and pumped with a limit, because reading a pipe that nobody writes to would wait
    // forever and hang the whole run.
    auto restore = Start(next.restoreStale());
    if (!PumpUntil([&] { return restore->done; }, milliseconds(10000))) {
      ADD_FAILURE() << "the restore is still waiting";
      // Let a read that waits on the pipe end, so that the next case can run.
      int fd = open(BackupPath().c_str(), O_WRONLY | O_NONBLOCK);
      // Opening and closing the writing end gives a waiting reader its end of file. Without a
      // reader the non-blocking open fails at once, so this cannot hang either.
      if (fd >= 0) close(fd);
      ASSERT_TRUE(PumpUntil([&] { return restore->done; }, milliseconds(10000)));
    }
    EXPECT_EQ(restore->error, std::nullopt) << restore->message;
    EXPECT_NE(next.takeNotice(), "");
    GStatBuf st;
    // lstat looks at the entry itself, so a link left in place is noticed even if it leads
    // nowhere. Below it shows that the link was set aside and not the file it points to.
    EXPECT_NE(g_lstat(BackupPath().c_str(), &st), 0);
    if (c.asideType) {
      ASSERT_EQ(g_lstat(aside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, c.asideType);
      // Our own settings went back to the defaults, the exception lists to
      // what ours still tells of the user's; nothing foreign came in.
      auto expected = defaults;
      expected["org.gnome.system.proxy ignore-hosts"] = kRecoveredGnomeList;
      EXPECT_EQ(Gnome(), expected);
      EXPECT_EQ(Kde("ProxyType"), "");
      EXPECT_EQ(Kde("NoProxyFor"), "localhost,127.0.0.1,::1,-corp.lan");
    } else {
      EXPECT_EQ(ReadText(aside), "an older one");
      // Everything but the values too long to write back, which are told
      // from ours as far as they go.
      auto expected = user_gnome_;
      expected["org.gnome.system.proxy ignore-hosts"] = kRecoveredGnomeList;
      EXPECT_EQ(Gnome(), expected);
      EXPECT_EQ(Kde("ProxyType"), "2");
      EXPECT_EQ(Kde("NoProxyFor"), "localhost,127.0.0.1,::1,-corp.lan");
    }
    EXPECT_EQ(Kde("httpProxy"), "");
    EXPECT_EQ(Kde("Other"), "kept");
    // And a connect and disconnect work again.
    const auto after = Gnome();
    RunUntilDone(next.enable());
    EXPECT_EQ(Kde("ProxyType"), "1");
    RunUntilDone(next.disable());
    EXPECT_EQ(Gnome(), after);
    EXPECT_FALSE(BackupExists());
  }
}

// The person's lists and preference as the app sees them.
std::vector<std::string> GnomeEntries(const std::string& text) {
  // The type has to be given: an empty list printed as [] does not say what it is a list of.
  g_autoptr(GVariant) v = g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, text.c_str(), nullptr, nullptr, nullptr);
  EXPECT_NE(v, nullptr) << text;
  std::vector<std::string> out;
  if (!v) return out;
  gsize n = 0;
  // The array is ours to free, but the strings in it belong to the variant, so they are copied
  // into the result before it goes.
  g_autofree const gchar** items = g_variant_get_strv(v, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  return out;
}
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    // Empty parts are dropped, so "" gives an empty list and not one with an empty entry.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}
// Each once (ASCII case aside), in order.
std::vector<std::string> Unique(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& part : parts) {
    for (const auto& e : part) {
      // Lower case serves the comparison alone; the result keeps the spelling that came first. Of
      // "bank.example" and "BANK.example" the first one stays.
      g_autofree char* lower = g_ascii_strdown(e.c_str(), -1);
      if (seen.insert(lower).second) out.push_back(e);
    }
  }
  return out;
}
// Written out here and not taken from LocalNetworkExceptions, so the expected lists do not depend
// on the code they check.
const std::vector<std::string> kLocalNetwork = {"10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                                "100.64.0.0/10", "fc00::/7",      "fe80::/10",      "*.local",
                                                "*.lan",         "*.home.arpa",   "*.localhost"};
std::string KdeListOf(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}
const std::vector<std::string> kGnomeLoopback = {"localhost", "127.0.0.0/8", "::1"};
const std::vector<std::string> kKdeLoopback = {"localhost", "127.0.0.1", "::1"};

class ProxyExceptionsTest : public LinuxSystemProxyTest {
 protected:
  // Writes the settings file in the app's data folder, where the preference is read when a list is
  // built. Tests may call it again while connected to act as the person saving a new preference.
  void WritePreference(const std::vector<std::string>& hosts) {
    OrderedJson j = {{"selected_location_key", "random"}, {"resume_connection", false}};
    j["proxy_bypass_hosts"] = hosts;
    g_mkdir_with_parents((root_ + "/data/KorvelProxy").c_str(), 0700);
    WriteText(root_ + "/data/KorvelProxy/settings.json", j.dump());
  }
  void SetKdeList(const std::string& value) {
    // Writing an empty value would leave the key in the file, while these tests want it unset. In
    // the other branch "--" ends the options, so that a value beginning with a dash, such as
    // "-corp.lan", is not taken for one.
    if (value.empty()) {
      RunTool({real_["kwriteconfig5"], "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "NoProxyFor",
               "--delete"});
    } else {
      RunTool({real_["kwriteconfig5"], "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "NoProxyFor",
               "--", value});
    }
  }
  std::map<std::string, std::string> Kdes() {
    std::map<std::string, std::string> values;
    for (const auto& key : kKdeKeys) values[key] = Kde(key);
    return values;
  }
  // Messages of the log while `f` runs.
  std::vector<std::string> Logged(const std::function<void()>& f) {
    std::vector<std::string> lines;
    // Catches the default log domain at message level and no other levels. The handler writes into
    // a local vector, so it must be removed before the function returns, and `f` has to run its
    // task to the end.
    guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_MESSAGE,
                                 [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
                                   static_cast<std::vector<std::string>*>(data)->push_back(message);
                                 },
                                 &lines);
    f();
    g_log_remove_handler(nullptr, id);
    return lines;
  }
};

// The desktops × the person's own lists × the preference: while connected,
// after a disconnect, after a crash, and after a crash whose backup was
// damaged in two ways.
TEST_F(ProxyExceptionsTest, TheListWhileConnectedAndThePersonsListBackAfterwards) {
  // Four hundred names make lists of several kilobytes, to show that nothing is cut on the way
  // through program arguments, the backup and back.
  std::vector<std::string> longList;
  for (int i = 0; i < 400; ++i) longList.push_back("host-" + std::to_string(i) + ".corp.example");
  std::string longGnome = "[";
  for (const auto& e : longList) longGnome += (longGnome.size() > 1 ? ", '" : "'") + e + "'";
  longGnome += "]";
  std::string longKde;
  for (const auto& e : longList) longKde += (longKde.empty() ? "" : ",") + e;
  struct Own {
    const char* what;
    std::string gnome;  // as set with gsettings; "" resets to the default
    std::string kde;    // "" leaves NoProxyFor unset
  };
  const std::vector<Own> owns = {
      {"empty", "@as []", ""},
      {"the default", "", "localhost,127.0.0.1,::1"},
      {"quotes and backslashes",
       R"(['intranet.example', "o'brien.lan", 'back\\slash.lan', '10.20.0.0/16', '"quoted".lan', '10.0.0.0/8'])",
       R"(intranet.example,o'brien.lan,back\slash.lan,10.20.0.0/16,10.0.0.0/8)"},
      {"a very long list", longGnome, longKde},
  };
  const std::vector<std::vector<std::string>> preferences = {
      {}, {"bank.example", "*.corp.example", "203.0.113.0/24", "10.0.0.0/8", "intranet.example", "BANK.example"}};
  struct Damage {
    const char* what;
    std::function<std::string(const std::string&)> make;
    bool exact;  // else the list as far as ours tells it
  };
  const std::vector<Damage> damages = {
      {"other values damaged",
       [](const std::string& good) {
         OrderedJson b = OrderedJson::parse(good);
         if (b.contains("gnome")) b["gnome"]["org.gnome.system.proxy mode"] = 7;
         if (b.contains("kde")) b["kde"]["ProxyType"] = true;
         return b.dump();
       },
       true},
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }, false},
  };
  struct DeskCase {
    const char* name;
    bool gnome, kde;
  };
  for (DeskCase desk : {DeskCase{"GNOME", true, false}, DeskCase{"KDE", false, true}, DeskCase{"both", true, true}}) {
    for (const auto& own : owns) {
      for (const auto& preference : preferences) {
        SCOPED_TRACE(std::string(desk.name) + ", " + own.what + ", " + std::to_string(preference.size()) +
                     " preferred");
        ResetDesktop();
        if (!desk.gnome) UseTools({"kreadconfig5", "kwriteconfig5", "dbus-send"});
        g_setenv("XDG_CURRENT_DESKTOP", desk.kde ? "KDE" : "GNOME", TRUE);
        SetGnome(user_gnome_);
        if (own.gnome.empty()) {
          RunTool({real_["gsettings"], "reset", "org.gnome.system.proxy", "ignore-hosts"});
        } else {
          SetGnome({{"org.gnome.system.proxy ignore-hosts", own.gnome}});
        }
        WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nOther=kept\n");
        // After the file has been written, since writing it replaces all its content.
        SetKdeList(own.kde);
        WritePreference(preference);
        const auto gnomeBefore = Gnome();
        const auto kdeBefore = Kdes();
        // The list as the desktop prints it, because an empty own.gnome stands for the default and
        // has no text of its own.
        const std::string gnomeOwn = gnomeBefore.at("org.gnome.system.proxy ignore-hosts");

        LinuxSystemProxy proxy("127.0.0.1", 1081);
        RunUntilDone(proxy.enable());
        if (desk.gnome) {
          EXPECT_EQ(GnomeEntries(Gnome()["org.gnome.system.proxy ignore-hosts"]),
                    Unique({kGnomeLoopback, kLocalNetwork, GnomeEntries(gnomeOwn), preference}));
        } else {
          EXPECT_EQ(Gnome(), gnomeBefore);
        }
        if (desk.kde) {
          EXPECT_EQ(Kde("NoProxyFor"), KdeListOf(Unique({kKdeLoopback, kLocalNetwork, Split(own.kde), preference})));
        } else {
          EXPECT_EQ(Kdes(), kdeBefore);
        }
        RunUntilDone(proxy.disable());
        EXPECT_EQ(Gnome(), gnomeBefore);
        EXPECT_EQ(Kdes(), kdeBefore);

        {
          LinuxSystemProxy crashed("127.0.0.1", 1081);
          RunUntilDone(crashed.enable());
        }
        LinuxSystemProxy next("127.0.0.1", 1081);
        RunUntilDone(next.restoreStale());
        EXPECT_EQ(Gnome(), gnomeBefore);
        EXPECT_EQ(Kdes(), kdeBefore);

        // A damaged backup's recovery depends on the preference: with one.
        for (const auto& damage : damages) {
          if (preference.empty()) break;
          SCOPED_TRACE(damage.what);
          {
            LinuxSystemProxy crashed("127.0.0.1", 1081);
            RunUntilDone(crashed.enable());
          }
          // The first damage spoils the mode and the proxy type but leaves the saved lists
          // readable, so those come back exactly. The second leaves no valid JSON, and the lists
          // have to be worked out from what is on the desktop.
          WriteText(BackupPath(), damage.make(ReadText(BackupPath())), 0600);
          LinuxSystemProxy after("127.0.0.1", 1081);
          RunUntilDone(after.restoreStale());
          EXPECT_NE(after.takeNotice(), "");
          EXPECT_FALSE(BackupExists());
          const auto gnomeList = Gnome()["org.gnome.system.proxy ignore-hosts"];
          const auto kdeList = Kde("NoProxyFor");
          if (damage.exact) {
            EXPECT_EQ(gnomeList, gnomeOwn);
            EXPECT_EQ(kdeList, kdeBefore.at("NoProxyFor"));
          } else {
            // Without the saved list: the person's entries that are neither
            // the local network's nor preferred, after the loopback entries.
            std::vector<std::string> gnomeLeft;
            for (const auto& e : GnomeEntries(gnomeOwn)) {
              // An entry the person had that is also preferred cannot be told from an added one,
              // so intranet.example is lost here. The comparison is by text, not by pattern:
              // *.corp.example in the preference does not take away host-0.corp.example, and all
              // four hundred names stay.
              const bool added = std::count(kLocalNetwork.begin(), kLocalNetwork.end(), e) ||
                                 std::count(preference.begin(), preference.end(), e);
              if (!added) gnomeLeft.push_back(e);
            }
            if (desk.gnome) {
              auto expected = Unique({kGnomeLoopback, gnomeLeft});
              // With nothing of the person's left to recognise, the loopback entries remain. That
              // is also the outcome for a person whose list was empty, since the list on the
              // desktop shows no difference.
              if (expected == kGnomeLoopback) {
                EXPECT_EQ(gnomeList, "['localhost', '127.0.0.0/8', '::1']");
              } else {
                EXPECT_EQ(GnomeEntries(gnomeList), expected);
              }
            } else {
              EXPECT_EQ(gnomeList, gnomeOwn);
            }
            if (desk.kde) {
              std::vector<std::string> kdeLeft;
              for (const auto& e : Split(own.kde)) {
                if (!std::count(kLocalNetwork.begin(), kLocalNetwork.end(), e) &&
                    !std::count(preference.begin(), preference.end(), e)) {
                  kdeLeft.push_back(e);
                }
              }
              auto expected = Unique({kKdeLoopback, kdeLeft});
              // KDE's counterpart of the loopback entries alone is no key at all, so NoProxyFor
              // reads as "" even when the person had written just those entries.
              EXPECT_EQ(kdeList, expected == kKdeLoopback ? "" : KdeListOf(expected));
            } else {
              EXPECT_EQ(kdeList, kdeBefore.at("NoProxyFor"));
            }
          }
          // Put the person's own settings back for the next damage.
          SetGnome(user_gnome_);
          if (own.gnome.empty()) {
            RunTool({real_["gsettings"], "reset", "org.gnome.system.proxy", "ignore-hosts"});
          } else {
            SetGnome({{"org.gnome.system.proxy ignore-hosts", own.gnome}});
          }
          WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nOther=kept\n");
          SetKdeList(own.kde);
          g_remove((BackupPath() + ".damaged").c_str());
        }
      }
    }
  }
}

// What the person changes while connected is theirs: the restore leaves it,
// puts back the rest and says so in the log.
TEST_F(ProxyExceptionsTest, ASettingChangedWhileConnectedIsKeptAndLogged) {
  struct Change {
    const char* what;
    bool kde;
    std::function<void()> make;
    std::string logged;  // the setting's name in the log line
  };
  const std::vector<Change> changes = {
      {"GNOME mode", false, [this] { SetGnome({{"org.gnome.system.proxy mode", "'none'"}}); },
       "org.gnome.system.proxy mode"},
      {"GNOME http host", false,
       [this] { SetGnome({{"org.gnome.system.proxy.http host", "'other.example'"}}); },
       "org.gnome.system.proxy.http host"},
      {"GNOME exceptions, one entry added to ours", false,
       [this] {
         // All of our entries are still in this list, and one more makes it the person's. It is
         // then kept whole, with the local network's entries in it.
         auto list = GnomeEntries(Gnome()["org.gnome.system.proxy ignore-hosts"]);
         list.push_back("added-by-hand.example");
         SetGnome({{"org.gnome.system.proxy ignore-hosts", GnomeStringArrayText(list)}});
       },
       "org.gnome.system.proxy ignore-hosts"},
      {"KDE exceptions", true, [this] { SetKdeList("mine.example"); }, "kioslaverc NoProxyFor"},
      {"KDE proxy type", true,
       [this] {
         RunTool({real_["kwriteconfig5"], "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                    "ProxyType", "0"});
       },
       "kioslaverc ProxyType"},
  };
  for (const auto& change : changes) {
    for (bool crash : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (crash ? ", then a crash" : ", then a disconnect"));
      ResetDesktop();
      g_setenv("XDG_CURRENT_DESKTOP", change.kde ? "KDE" : "GNOME", TRUE);
      SetGnome(user_gnome_);
      WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nNoProxyFor=corp.example\n");
      const auto gnomeBefore = Gnome();
      const auto kdeBefore = Kdes();
      auto proxy = std::make_unique<LinuxSystemProxy>("127.0.0.1", 1081);
      RunUntilDone(proxy->enable());
      change.make();
      const auto gnomeChanged = Gnome();
      const auto kdeChanged = Kdes();
      // Replacing the pointer destroys the old instance without a disable. The new one has to find
      // out from the backup file and the desktop what the person changed.
      if (crash) proxy = std::make_unique<LinuxSystemProxy>("127.0.0.1", 1081);
      auto lines = Logged([&] { RunUntilDone(crash ? proxy->restoreStale() : proxy->disable()); });
      EXPECT_FALSE(BackupExists());
      auto gnomeExpected = gnomeBefore;
      auto kdeExpected = kdeBefore;
      const std::string& name = change.logged;
      if (name.rfind("kioslaverc ", 0) == 0) {
        // "kioslaverc " is eleven characters long, so "kioslaverc ProxyType" leaves "ProxyType".
        // The expected state is the one from before connecting with this single setting taken from
        // after the change.
        const std::string key = name.substr(11);
        kdeExpected[key] = kdeChanged.at(key);
      } else {
        gnomeExpected[name] = gnomeChanged.at(name);
      }
      EXPECT_EQ(Gnome(), gnomeExpected);
      EXPECT_EQ(Kdes(), kdeExpected);
      // One line exactly: the settings that were put back must not be reported as changed.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(name + " was changed while connected"), std::string::npos) << lines[0];
    }
  }
}

// A change of the preference while connected is written at once; the
// person's saved settings stay, and so does a list they changed meanwhile.
TEST_F(ProxyExceptionsTest, APreferenceChangedWhileConnectedIsWrittenAtOnce) {
  g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);  // both desktops
  SetGnome(user_gnome_);
  WriteText(KdeFile(), "[Proxy Settings]\nProxyType=2\nNoProxyFor=corp.example\n");
  const auto gnomeBefore = Gnome();
  const auto kdeBefore = Kdes();
  const auto gnomeOwn = GnomeEntries(gnomeBefore.at("org.gnome.system.proxy ignore-hosts"));

  // Not connected: nothing is written.
  WritePreference({"bank.example"});
  RunUntilDone(LinuxSystemProxy::rewriteExceptions());
  EXPECT_EQ(Gnome(), gnomeBefore);
  EXPECT_FALSE(BackupExists());
  // While not connected the person's own desktop entries are left out: the result is loopback,
  // local network and preference.
  EXPECT_EQ(RunUntilDone(LinuxSystemProxy::exceptionsForPrograms()),
            Unique({kGnomeLoopback, kLocalNetwork, {"bank.example"}}));

  LinuxSystemProxy proxy("127.0.0.1", 1081);
  RunUntilDone(proxy.enable());
  const OrderedJson saved = OrderedJson::parse(ReadText(BackupPath()));
  WritePreference({"198.51.100.7", "*.shop.example"});
  RunUntilDone(LinuxSystemProxy::rewriteExceptions());
  const std::vector<std::string> preferred = {"198.51.100.7", "*.shop.example"};
  EXPECT_EQ(GnomeEntries(Gnome()["org.gnome.system.proxy ignore-hosts"]),
            Unique({kGnomeLoopback, kLocalNetwork, gnomeOwn, preferred}));
  EXPECT_EQ(Kde("NoProxyFor"), KdeListOf(Unique({kKdeLoopback, kLocalNetwork, {"corp.example"}, preferred})));
  EXPECT_EQ(Gnome()["org.gnome.system.proxy mode"], "'manual'");
  const OrderedJson after = OrderedJson::parse(ReadText(BackupPath()));
  // The saved values must be untouched by the rewrite. The applied part is left out of the
  // comparison, because it describes our lists and these have just changed.
  EXPECT_EQ(after["gnome"], saved["gnome"]);
  EXPECT_EQ(after["kde"], saved["kde"]);
  EXPECT_EQ(RunUntilDone(LinuxSystemProxy::exceptionsForPrograms()),
            Unique({kGnomeLoopback, kLocalNetwork, gnomeOwn, preferred}));

  // Cut short between the two writes: the next start still knows the list
  // as ours and gives the person's back.
  WritePreference({"bank.example"});
  FailingGsettings("set org.gnome.system.proxy ignore-hosts");
  EXPECT_THROW(RunUntilDone(LinuxSystemProxy::rewriteExceptions()), AppError);
  UseTools({"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"});
  {
    LinuxSystemProxy next("127.0.0.1", 1081);
    // The desktop still has the list from before the failed write. An empty log shows it was taken
    // for ours and not for a change by the person, and the comparisons below show that their own
    // list came back.
    auto lines = Logged([&] { RunUntilDone(next.restoreStale()); });
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  EXPECT_EQ(Gnome(), gnomeBefore);
  EXPECT_EQ(Kdes(), kdeBefore);

  // A list the person changed while connected is not written over.
  RunUntilDone(proxy.enable());
  // KDE's list is now the person's while GNOME's is still ours, so one rewrite has to skip the
  // first and update the second.
  SetKdeList("mine.example");
  WritePreference({"other.example"});
  auto lines = Logged([&] { RunUntilDone(LinuxSystemProxy::rewriteExceptions()); });
  EXPECT_EQ(Kde("NoProxyFor"), "mine.example");
  EXPECT_EQ(GnomeEntries(Gnome()["org.gnome.system.proxy ignore-hosts"]),
            Unique({kGnomeLoopback, kLocalNetwork, gnomeOwn, {"other.example"}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kioslaverc NoProxyFor"), std::string::npos) << lines[0];
  RunUntilDone(proxy.disable());
  EXPECT_EQ(Gnome(), gnomeBefore);
  // The disable comes to the same decision as the rewrite: the list the person set while connected
  // stays, and corp.example from before is not put back over it.
  EXPECT_EQ(Kde("NoProxyFor"), "mine.example");
}

}  // namespace
}  // namespace korvel::app
