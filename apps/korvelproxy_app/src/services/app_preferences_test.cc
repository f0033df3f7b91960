/*
 * Exercises how app preferences are stored in KorvelProxy/settings.json under a root folder and
 * how the list of proxy bypass entries is checked. The fixture gives each test its own scratch
 * folder. Read tests put raw text on disk and compare what the store makes of it, while write
 * tests go through the store and inspect the bytes before reading them back. Store calls are
 * coroutines, so a test either runs one to its end with RunUntilDone or spawns it and turns the
 * main loop itself. Reading is lenient and falls back to defaults, whereas a failed or refused
 * write throws an AppError whose kind is checked.
 */
#include "src/services/app_preferences.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "src/support/gio_await.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  // Replaces the whole file on each call, so a loop can feed one case after another. The stream is
  // a temporary, destroyed at the end of its statement, which flushes and closes the file before
  // the caller starts a read.
  void WriteSettings(const std::string& text) {
    g_mkdir_with_parents((root_ + "/KorvelProxy").c_str(), 0700);
    std::ofstream(root_ + "/KorvelProxy/settings.json") << text;
  }
  runtime_test::ScratchDirectory scratch_{"korvel-prefs-XXXXXX"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // takes its value from it.
  const std::string root_ = scratch_.path();
};

TEST_F(PreferencesTest, DamagedOrOddFilesReadAsDefaults) {
  FileAppPreferenceStore store(root_);
  // Runs before the first WriteSettings, while not even the KorvelProxy folder exists.
  EXPECT_EQ(RunUntilDone(store.read()), AppPreferences{}) << "missing file";
  struct Case {
    const char* text;
    AppPreferences expected;
  };
  // A number as the location key discards the whole file, so the valid true beside it is lost too.
  // A null key only becomes empty and keeps the true, and a resume_connection of the wrong type
  // turns false while "DE" stays.
  for (const Case& c : {Case{"[1,2]", {}}, Case{R"({"selected_location_key": 3, "resume_connection": true})", {}},
                        Case{R"({"selected_location_key": "DE", "resume_connection": "true"})", {"DE", false}},
                        Case{R"({"selected_location_key": null, "resume_connection": true})", {"", true}},
                        Case{"{not json", {}}, Case{"", {}}}) {
    WriteSettings(c.text);
    EXPECT_EQ(RunUntilDone(store.read()), c.expected) << c.text;
  }
}

// A settings file the app cannot use must not hold up its start: a FIFO
// with no writer and an oversized file give the defaults at once.
TEST_F(PreferencesTest, AFifoOrAnOversizedFileGivesTheDefaultsAtOnce) {
  FileAppPreferenceStore store(root_);
  const std::string file = store.settingsPath();
  struct Case {
    const char* what;
    // Returns void because the ASSERT_EQ in the FIFO case expands to a plain return, which leaves
    // the lambda and not the test.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"two megabytes of valid settings",
       [&] {
         // The text is valid JSON with non-default values, and the padding alone is 2 << 20 =
         // 2,097,152 bytes. Getting defaults back therefore shows that the size was refused, not
         // the content.
         std::ofstream(file) << R"({"selected_location_key": "DE", "resume_connection": true, "pad": ")"
                             << std::string(2 << 20, 'x') << R"("})";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The FIFO of the first case has to go before the second: opening it for writing with no
    // reader would block the test. On the first pass there is nothing to remove and the result is
    // ignored.
    g_remove(file.c_str());
    g_mkdir_with_parents((root_ + "/KorvelProxy").c_str(), 0700);
    c.make();
    auto done = std::make_shared<std::optional<AppPreferences>>();
    // The lambda captures nothing and takes its inputs as parameters. Parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement. The slot stays empty until read() returns, which is how the loop below sees
    // completion.
    Spawn([](FileAppPreferenceStore& s, std::shared_ptr<std::optional<AppPreferences>> out) -> Task<void> {
      out->emplace(co_await s.read());
    }(store, done));
    // Monotonic time counts microseconds, so this allows five seconds. The loop iterates without
    // blocking; a blocking iteration could sleep on a read that never finishes and miss the
    // deadline.
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!*done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(*done) << "the read did not finish";
    EXPECT_EQ(**done, AppPreferences{});
  }
}

TEST_F(PreferencesTest, WriteThenReadKeepsTheLocationKeyExactly) {
  FileAppPreferenceStore store(root_ + "/fresh");
  // The explicit length 9 counts the NUL (2 + 1 + 6). Built from the bare literal, the string
  // would end after "DE" and the test would prove nothing about embedded NULs.
  AppPreferences prefs{std::string("DE\0Berlin", 9), true};
  RunUntilDone(store.write(prefs));
  std::ifstream in(root_ + "/fresh/KorvelProxy/settings.json");
  std::stringstream text;
  text << in.rdbuf();
  // rfind with position 0 can match only at the start, so this is a prefix test. The trailing
  // comma shows that more members follow without fixing what they are.
  EXPECT_EQ(text.str().rfind(R"({"selected_location_key":"DE\u0000Berlin","resume_connection":true,)", 0), 0u)
      << text.str();
  EXPECT_EQ(RunUntilDone(store.read()), prefs);
}

// The later members: each bad value falls back to its own default and the
// rest of the file still counts.
TEST_F(PreferencesTest, LaterMembersFallBackOneByOne) {
  FileAppPreferenceStore store(root_);
  auto read = [&](const std::string& members) {
    WriteSettings(R"({"selected_location_key": "DE", "resume_connection": true, )" + members + "}");
    return RunUntilDone(store.read());
  };
  const SharingSettings defaults;
  struct Case {
    const char* members;
    SharingSettings expected;
    DesktopSettings desktop;
  };
  // Fields are positional: rate, connections, budget, reset day, pause on metered. The
  // quiet-sharing fields after them keep their defaults.
  SharingSettings limited{8000, 12, 20.5, 31, true};
  // Pins both sides of several limits: 256 connections are kept but 0 and 257 are not, and day 31
  // is kept but 0 and 32 are not. The rate 18446744073709551615 is 2^64 - 1, too large for a
  // signed 64-bit integer, and must give the default rather than wrap to a negative number.
  // Members left out of a case also read as defaults.
  const Case cases[] = {
      {R"("sharing_max_rate_kbps": 8000, "sharing_max_connections": 12, "sharing_monthly_budget_gb": 20.5,
          "sharing_budget_reset_day": 31, "sharing_pause_on_metered": true, "start_at_login": false,
          "style": "dark")",
       limited, {false, kStyleDark}},
      {R"("sharing_max_rate_kbps": -1, "sharing_max_connections": 257, "sharing_monthly_budget_gb": -3,
          "sharing_budget_reset_day": 0, "sharing_pause_on_metered": "yes", "start_at_login": 1,
          "style": "purple")",
       defaults, {}},
      {R"("sharing_max_rate_kbps": "8000", "sharing_max_connections": 12.5, "sharing_monthly_budget_gb": "20",
          "sharing_budget_reset_day": 32, "sharing_pause_on_metered": null, "style": 7)",
       defaults, {}},
      {R"("sharing_max_rate_kbps": 18446744073709551615, "sharing_max_connections": 0,
          "sharing_monthly_budget_gb": 1e300, "sharing_budget_reset_day": 1)",
       defaults, {}},
      {R"("sharing_max_rate_kbps": 10000000, "sharing_max_connections": 256, "sharing_monthly_budget_gb": 0)",
       {10'000'000, 256, 0, 1, false}, {}},
  };
  for (const Case& c : cases) {
    AppPreferences p = read(c.members);
    EXPECT_EQ(p.selectedLocationKey, "DE") << c.members;
    EXPECT_TRUE(p.resumeConnection) << c.members;
    EXPECT_EQ(p.sharing, c.expected) << c.members;
    EXPECT_EQ(p.desktop, c.desktop) << c.members;
  }
}

// Quiet sharing's members, each on its own: a bad one falls back to its
// default and leaves the other two as written.
TEST_F(PreferencesTest, QuietSharingMembersFallBackOneByOne) {
  FileAppPreferenceStore store(root_);
  struct Case {
    const char* members;
    int64_t rate;
    std::optional<QuietHours> hours;
    bool onBattery;
  };
  const auto night = QuietHours::parse("22:00", "07:00");
  // Rates 1 and 10000000 are the accepted ends; 0, 10000001, -5 and the fraction 1.5 all give
  // 1000. Hours may run past midnight, as 22:00 to 07:00 does, but an equal start and end, an hour
  // of 25 or a plain string leaves them unset.
  const Case cases[] = {
      {R"("sharing_quiet_rate_kbps": 1, "sharing_quiet_hours": {"from": "22:00", "to": "07:00"},
          "sharing_quiet_on_battery": true)",
       1, night, true},
      {R"("sharing_quiet_rate_kbps": 10000000)", 10'000'000, std::nullopt, false},
      {R"("sharing_quiet_rate_kbps": 0, "sharing_quiet_hours": {"from": "22:00", "to": "07:00"})", 1000, night,
       false},
      {R"("sharing_quiet_rate_kbps": 10000001, "sharing_quiet_on_battery": true)", 1000, std::nullopt, true},
      {R"("sharing_quiet_rate_kbps": 1.5, "sharing_quiet_hours": {"from": "08:00", "to": "08:00"})", 1000,
       std::nullopt, false},
      {R"("sharing_quiet_rate_kbps": "1000", "sharing_quiet_hours": {"from": "25:00", "to": "07:00"},
          "sharing_quiet_on_battery": "yes")",
       1000, std::nullopt, false},
      {R"("sharing_quiet_rate_kbps": -5, "sharing_quiet_hours": "22:00-07:00", "sharing_quiet_on_battery": 1)", 1000,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    WriteSettings(R"({"selected_location_key": "DE", "resume_connection": true, "sharing_max_rate_kbps": 8000, )" +
                  std::string(c.members) + "}");
    AppPreferences p = RunUntilDone(store.read());
    // The valid 8000 comes ahead of the quiet members in the file, so this catches a bad quiet
    // member resetting the rest of the sharing settings.
    EXPECT_EQ(p.sharing.maxRateKbps, 8000) << c.members;
    EXPECT_EQ(p.sharing.quietRateKbps, c.rate) << c.members;
    EXPECT_EQ(p.sharing.quietHours, c.hours) << c.members;
    EXPECT_EQ(p.sharing.quietOnBattery, c.onBattery) << c.members;
  }
}

TEST_F(PreferencesTest, NewMembersFollowTheOriginalTwoAndSurviveARoundTrip) {
  FileAppPreferenceStore store(root_);
  // The quiet rate of 250 differs from the default of 1000, so a member that was not written or
  // not read back would break the final comparison.
  AppPreferences prefs{"random", false, {1000, 4, 2.5, 15, true, 250, QuietHours::parse("23:30", "06:15"), true},
                       {true, kStyleLight}};
  RunUntilDone(store.write(prefs));
  std::ifstream in(root_ + "/KorvelProxy/settings.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind(R"({"selected_location_key":"random","resume_connection":false,)", 0), 0u) << text.str();
  EXPECT_EQ(RunUntilDone(store.read()), prefs);
}

TEST_F(PreferencesTest, WithoutARootTheCurrentDirectoryIsUsed) {
  g_autofree char* cwd = g_get_current_dir();
  // The working directory belongs to the whole process. Both stores are built and asked for their
  // path after this change, and the old directory is restored at the end so that later tests do
  // not resolve relative paths in this scratch folder.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FileAppPreferenceStore store(root);
    EXPECT_EQ(store.settingsPath(), root_ + "/KorvelProxy/settings.json");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PreferencesTest, AWriteThatCannotCreateItsFolderFails) {
  // A regular file where a parent folder is needed makes creating the folder fail whatever the
  // user's permissions, so the test also holds when run as root.
  std::ofstream(root_ + "/blocker") << "file, not a folder";
  FileAppPreferenceStore store(root_ + "/blocker");
  try {
    RunUntilDone(store.write({"random", false}));
    ADD_FAILURE() << "write succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFile);
  }
}

// Each spin-button step writes the whole file: however the renames of
// overlapping writes would finish, the last one asked for is what stays, and
// every caller hears of success.
TEST_F(PreferencesTest, OverlappingWritesEndWithTheNewestOnDisk) {
  FileAppPreferenceStore store(root_);
  for (int burst = 0; burst < 20; ++burst) {
    int finished = 0;
    int failed = 0;
    for (int day = 1; day <= 12; ++day) {
      AppPreferences p{"DE", day % 2 == 0};
      p.sharing.budgetResetDay = day;
      // The day alone ends at 12 in every burst, so it could not reveal a file left from the burst
      // before. Adding the burst number does: burst 3 must end with 15, while burst 2 ended with
      // 14.
      p.sharing.monthlyBudgetGb = burst + day;
      Spawn([](FileAppPreferenceStore& s, AppPreferences p, int& done, int& bad) -> Task<void> {
        try {
          co_await s.write(std::move(p));
        } catch (const std::exception&) {
          ++bad;
        }
        // Counted after the catch, so a failed write also counts as finished and shows up in
        // failed instead of stalling the wait for 12.
        ++done;
      }(store, p, finished, failed));
    }
    // All twelve writes are spawned before this wait, which lets them overlap. The wait also keeps
    // both counters alive while the coroutines still hold references to them.
    ASSERT_TRUE(runtime_test::PumpUntil([&] { return finished == 12; })) << "burst " << burst;
    EXPECT_EQ(failed, 0);
    AppPreferences onDisk = RunUntilDone(store.read());
    EXPECT_EQ(onDisk.sharing.budgetResetDay, 12) << "burst " << burst;
    EXPECT_EQ(onDisk.sharing.monthlyBudgetGb, burst + 12) << "burst " << burst;
  }
}

// The person's own direct connections: what GNOME's string array and KDE's
// comma-joined text can carry is accepted, anything else refused with a
// sentence that names the entry.
TEST(ProxyBypassTest, EntriesThatWouldBreakADesktopListAreRefusedByName) {
  struct Case {
    const char* what;
    std::string entry;
    const char* named;  // in the sentence; nullptr: accepted
  };
  // Control characters are expected as \x and two hex digits, while the no-break space is quoted
  // as it is. An entry that is not UTF-8 is quoted up to its first bad byte, followed by an
  // ellipsis. The length limit lies between 253 and 254.
  const Case cases[] = {
      {"host name", "bank.example", nullptr},
      {"pattern", "*.corp.example", nullptr},
      {"address", "203.0.113.9", nullptr},
      {"IPv4 range", "198.51.100.0/24", nullptr},
      {"IPv6 range", "2001:db8::/32", nullptr},
      {"a name beyond ASCII", "bücher.example", nullptr},
      {"a backslash", "back\\slash.lan", nullptr},
      {"253 characters", std::string(253, 'a'), nullptr},
      {"a blank", "my bank.example", "“my bank.example”"},
      {"a tab", "a\tb", "“a\\x09b”"},
      {"a comma", "a.example,b.example", "“a.example,b.example”"},
      {"an apostrophe", "o'brien.lan", "“o'brien.lan”"},
      {"a double quote", "\"x\".lan", "“\"x\".lan”"},
      {"a NUL", std::string("nul\0.lan", 8), "“nul\\x00.lan”"},
      {"DEL", "del\x7f.lan", "“del\\x7F.lan”"},
      {"a no-break space", "nbsp\u00a0.lan", "“nbsp\u00a0.lan”"},
      {"254 characters", std::string(254, 'a'), "is longer than 253 characters"},
      {"bytes that are not UTF-8", "bad\xff.lan", "“bad…”"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid entry goes first, so the sentence has to pick out the offending one rather than
    // simply the head of the list.
    auto problem = ProxyBypassProblem({"first.example", c.entry});
    if (!c.named) {
      // The message is evaluated only when the expectation fails, and then problem holds a value,
      // so the dereference does not touch an empty optional.
      EXPECT_EQ(problem, std::nullopt) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.named), std::string::npos) << *problem;
      EXPECT_TRUE(g_utf8_validate(problem->data(), static_cast<gssize>(problem->size()), nullptr));
    }
  }
  std::vector<std::string> many;
  for (int i = 1; i <= 200; ++i) many.push_back("host-" + std::to_string(i) + ".example");
  EXPECT_EQ(ProxyBypassProblem(many), std::nullopt);
  // Entry 201 is valid in itself; only the count is over the limit of 200, and the sentence names
  // the first entry beyond it.
  many.push_back("host-201.example");
  auto problem = ProxyBypassProblem(many);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("“host-201.example”"), std::string::npos) << *problem;
}

TEST(ProxyBypassTest, OneEntryPerLineAsTyped) {
  // Six lines give three entries: blanks and the carriage return are trimmed, the empty line and
  // the one holding just a tab are dropped, and the second bank.example is left out, with
  // first-seen order kept. The last line needs no newline.
  EXPECT_EQ(ProxyBypassFromLines("  bank.example \r\n\n*.corp.example\n\t\nbank.example\n198.51.100.7"),
            (std::vector<std::string>{"bank.example", "*.corp.example", "198.51.100.7"}));
  EXPECT_EQ(ProxyBypassFromLines(""), std::vector<std::string>{});
  // Blanks inside an entry stay, for the check to refuse.
  EXPECT_EQ(ProxyBypassFromLines("my bank.example"), std::vector<std::string>{"my bank.example"});
}

TEST_F(PreferencesTest, TheBypassListIsReadAllOrNothingAndABadOneIsNeverWritten) {
  FileAppPreferenceStore store(root_);
  auto read = [&](const std::string& member) {
    WriteSettings(R"({"selected_location_key": "DE", "resume_connection": true, "style": "dark", )" + member + "}");
    return RunUntilDone(store.read());
  };
  std::string tooMany = "[";
  for (int i = 0; i < 201; ++i) tooMany += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".example\"";
  tooMany += "]";
  struct Case {
    std::string member;
    std::vector<std::string> expected;
  };
  // One bad entry empties the list, even next to a valid one, and so does a 201st entry. The
  // location key and style around it must survive in every case.
  const Case cases[] = {
      {R"("proxy_bypass_hosts": ["bank.example", "10.1.0.0/16"])", {"bank.example", "10.1.0.0/16"}},
      {R"("proxy_bypass_hosts": ["bank.example", "o'brien.lan"])", {}},
      {R"("proxy_bypass_hosts": ["bank.example", 7])", {}},
      {R"("proxy_bypass_hosts": ["bank.example", ""])", {}},
      {R"("proxy_bypass_hosts": "bank.example")", {}},
      {R"("proxy_bypass_hosts": null)", {}},
      {R"("proxy_bypass_hosts": )" + tooMany, {}},
  };
  for (const Case& c : cases) {
    AppPreferences p = read(c.member);
    EXPECT_EQ(p.proxyBypassHosts, c.expected) << c.member;
    EXPECT_EQ(p.selectedLocationKey, "DE") << c.member;
    EXPECT_EQ(p.desktop.style, kStyleDark) << c.member;
  }

  AppPreferences good{"random", true};
  good.proxyBypassHosts = {"bank.example", "*.corp.example"};
  RunUntilDone(store.write(good));
  const std::string file = store.settingsPath();
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  // The closing brace in the expected text pins the bypass list as the last member of the file.
  EXPECT_NE(written.str().find(R"("style":"system","proxy_bypass_hosts":["bank.example","*.corp.example"]})"),
            std::string::npos)
      << written.str();
  EXPECT_EQ(RunUntilDone(store.read()), good);

  AppPreferences bad = good;
  // Changed as well so that a write which merely dropped the bad entry would still alter the file
  // and be caught by the byte comparison at the end.
  bad.resumeConnection = false;
  bad.proxyBypassHosts.push_back("my bank.example");
  try {
    RunUntilDone(store.write(bad));
    ADD_FAILURE() << "a bad list was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFormat);
    // The store must pass on the checker's own sentence, so the error names the entry to correct.
    EXPECT_EQ(e.message(), *ProxyBypassProblem(bad.proxyBypassHosts));
  }
  std::stringstream after;
  after << std::ifstream(file).rdbuf();
  EXPECT_EQ(after.str(), written.str());
}

}  // namespace
}  // namespace korvel::app
