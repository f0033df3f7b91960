/*
 * Checks the home screen's texts and choices by calling the functions directly and comparing what
 * they return. The pure formatters get tables of input and expected text, while the functions that
 * take a controller share a fixture whose AppController runs on fakes. Those tests write
 * controller state through MutableState, set what is running through the fake runtime, and then
 * read the result. Since state carries over between checks within one test, the order of steps
 * matters wherever a field is not put back.
 */
#include "src/screens/screen_logic.h"

#include <gtest/gtest.h>
#include <locale.h>

#include "tests/controller/app_controller_test_doubles.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using testing::MutableState;
using testing::Eligible;
using testing::Exit;
using testing::Ineligible;

// The rows fix the joining rule: a line of at least 55 characters absorbs the line after it, with
// one space in place of the break and any indent. A following list item or a blank line still
// stops the join, however long the line before it is.
TEST(ReflowTermsTest, Table) {
  const std::string seventy(70, 'a');
  // This line is well over 55 characters, so the second one is pulled up to it and loses its three
  // leading spaces.
  const std::string wrappedA = "This paragraph was wrapped at seventy columns by the writer of the file,";
  const std::string wrappedB = "   and this is its second line.";
  struct Row {
    const char* name;
    std::string raw;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"wrapped paragraph becomes one line", wrappedA + "\n" + wrappedB,
       wrappedA + " and this is its second line."},
      {"short lines keep their breaks", "Title\nshort one\nshort two", "Title\nshort one\nshort two"},
      {"a list item after a long line starts a new line", seventy + "\n- item one\n- item two",
       seventy + "\n- item one\n- item two"},
      {"CR LF and trailing blanks", "one  \r\ntwo\t\r\n", "one\ntwo"},
      {"runs of blank lines become one paragraph break", "first\n\n\n\n\nsecond", "first\n\nsecond"},
      {"continuation after a list item that is long", "- " + seventy + "\n  continued",
       "- " + seventy + " continued"},
      {"54 characters do not join", std::string(54, 'b') + "\nnext", std::string(54, 'b') + "\nnext"},
      {"55 characters join", std::string(55, 'b') + "\nnext", std::string(55, 'b') + " next"},
      // 53 characters in 56 bytes: too short to join.
      {"characters, not bytes", std::string(50, 'x') + "\u00e9\u00e9\u00e9" + "\nnext",
       std::string(50, 'x') + "\u00e9\u00e9\u00e9\nnext"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(_reflowTerms(row.raw), row.want) << row.name;
}

TEST(FormatElapsedTest, Table) {
  // The clock reads 100000 s, so the longest span below, 25 h 3 min 7 s or 90187 s, still gives a
  // start time above zero.
  const AppController::TimePoint now(100000s);
  EXPECT_EQ(_formatElapsed(std::nullopt, now), "00:00:00");
  EXPECT_EQ(_formatElapsed(now - 59s, now), "00:00:59");
  EXPECT_EQ(_formatElapsed(now - (25h + 3min + 7s), now), "25:03:07");
  // A start five seconds in the future must read as zero, not as a negative or wrapped time.
  EXPECT_EQ(_formatElapsed(now + 5s, now), "00:00:00");
}

// Members are built in the order they are declared, and the fakes receive the address of log_, so
// log_ has to stay first. It is then also destroyed last, after the controller and the fakes that
// point to it.
class ScreenLogicTest : public ::testing::Test {
 protected:
  ScreenLogicTest()
      : runtime_(std::make_shared<testing::FakeRuntime>(&log_)),
        c_(std::make_shared<AppController>(std::make_shared<testing::FakeExitApi>(&log_),
                                           std::make_shared<testing::FakeCredentialStore>(&log_),
                                           std::make_shared<testing::FakeNotifier>(),
                                           std::make_shared<testing::FakePreferenceStore>(), runtime_,
                                           std::make_shared<testing::FakeUpdateService>(&log_))) {
    // A ready, sharing device with one exit, disconnected.
    MutableState(*c_).initialized = true;
    // The tests only need the contributor token to be non-empty; clearing it removes the sharing
    // entry from the menu and blocks connecting.
    MutableState(*c_).consumerToken = "c";
    MutableState(*c_).contributorToken = "k";
    MutableState(*c_).exitsLoaded = true;
    MutableState(*c_).networkEligibility = Eligible();
    MutableState(*c_).exits = {Exit("DE", "Germany", "Berlin")};
    MutableState(*c_).communityStatus.sharingActive = true;
    MutableState(*c_).communityStatus.consentAccepted = true;
    // The first argument is whether the client (the connection) runs, the second whether sharing
    // runs. Tests repeat this call to move between connected and disconnected.
    runtime_->SetRunning(false, true);
  }
  testing::CallLog log_;
  // Shared with the controller, so a SetRunning call made by a test is what the controller sees at
  // its next query.
  std::shared_ptr<testing::FakeRuntime> runtime_;
  std::shared_ptr<AppController> c_;
};

// No step is undone, so this also checks precedence. The offline relay wins over the sharing
// state, and an unfinished start wins over the offline relay, which is still set at the last
// check.
TEST_F(ScreenLogicTest, RelayPill) {
  EXPECT_EQ(relayPillForm(*c_), RelayPillForm::kAvailable);
  MutableState(*c_).communityStatus.sharingActive = false;
  EXPECT_EQ(relayPillForm(*c_), RelayPillForm::kReady);
  MutableState(*c_).relayOffline = true;
  EXPECT_EQ(relayPillForm(*c_), RelayPillForm::kOffline);
  MutableState(*c_).initialized = false;
  EXPECT_EQ(relayPillForm(*c_), RelayPillForm::kChecking);
  EXPECT_STREQ(relayPillText(RelayPillForm::kOffline), "Offline");
}

// The sharing entry, when there is one, comes first and the other six keep their order. It depends
// on what runs: sharing alone gives the stop entry, a running client gives none, and nothing
// running gives the start entry if the device could share.
TEST_F(ScreenLogicTest, MenuEntries) {
  // Builds the list anew at each call, so each check sees the state as it is at that moment.
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto a : menuEntries(*c_)) out.push_back(menuText(a));
    return out;
  };
  const std::vector<std::string> always = {"Preferences", "Usage", "Terms of Use", "Privacy Policy", "Disclaimer", "About KorvelProxy"};
  auto with = [&](std::string first) {
    std::vector<std::string> v = {first};
    v.insert(v.end(), always.begin(), always.end());
    return v;
  };
  EXPECT_EQ(texts(), with("Stop sharing"));  // sharing, disconnected
  runtime_->SetRunning(true, true);
  EXPECT_EQ(texts(), always);  // connected: no stop
  runtime_->SetRunning(false, false);
  EXPECT_EQ(texts(), with("Start sharing"));
  // From here nothing runs, and each condition is restored before the next is broken. This shows
  // that a bad verdict, unloaded exits, a pause or a missing token is enough by itself to hide the
  // start entry.
  MutableState(*c_).networkEligibility = Ineligible();
  EXPECT_EQ(texts(), always);
  MutableState(*c_).networkEligibility = Eligible();
  MutableState(*c_).exitsLoaded = false;
  EXPECT_EQ(texts(), always);
  MutableState(*c_).exitsLoaded = true;
  MutableState(*c_).sharingPause = SharingPause::kMetered;
  EXPECT_EQ(texts(), always) << "a pause is ended in Preferences, not by starting";
  MutableState(*c_).sharingPause = SharingPause::kNone;
  MutableState(*c_).contributorToken.clear();
  EXPECT_EQ(texts(), always);
}

// The fixture state must allow connecting first; otherwise a row could pass for a reason other
// than its own change.
TEST_F(ScreenLogicTest, ConnectAllowedRule) {
  EXPECT_TRUE(c_->connectAllowed());
  struct Row {
    const char* name;
    std::function<void(AppController&)> set;
  };
  const std::vector<Row> disabling = {
      {"exits not loaded", [](AppController& c) { MutableState(c).exitsLoaded = false; }},
      {"no verdict", [](AppController& c) { MutableState(c).networkEligibility.reset(); }},
      {"ineligible", [](AppController& c) { MutableState(c).networkEligibility = Ineligible(); }},
      {"no contributor token", [](AppController& c) { MutableState(c).contributorToken.clear(); }},
      {"empty exit list, sharing active", [](AppController& c) { MutableState(c).exits.clear(); }},
      {"refreshing", [](AppController& c) { MutableState(c).refreshing = true; }},
      {"busy", [](AppController& c) { MutableState(c).busy = true; }},
      {"sharing paused", [](AppController& c) { MutableState(c).sharingPause = SharingPause::kBudget; }},
  };
  for (const auto& row : disabling) {
    // make_tuple copies the values, so they survive the setter clearing or resetting the
    // originals. A new row that changes another field needs that field added here and in the tie
    // below, or its change leaks into the later rows.
    auto saved = std::make_tuple(c_->state().exitsLoaded, c_->state().networkEligibility, c_->state().contributorToken, c_->state().exits,
                                 c_->state().refreshing, c_->state().busy, c_->state().sharingPause);
    row.set(*c_);
    EXPECT_FALSE(c_->connectAllowed()) << row.name;
    // The same broken condition must not matter once the client runs, because the button then
    // disconnects, and a person must be able to do that even while busy or paused.
    runtime_->SetRunning(true, true);
    EXPECT_TRUE(c_->connectAllowed()) << row.name << " (connected: always enabled)";
    runtime_->SetRunning(false, true);
    detail::AppControllerAccess::setReconnecting(*c_, true);
    EXPECT_TRUE(c_->connectAllowed()) << row.name << " (reconnecting: a Disconnect that ends it)";
    detail::AppControllerAccess::setReconnecting(*c_, false);
    // tie makes references to the live fields, so this assignment writes the copies back. The
    // fields must stand in the same order as in the saved tuple.
    std::tie(MutableState(*c_).exitsLoaded, MutableState(*c_).networkEligibility, MutableState(*c_).contributorToken, MutableState(*c_).exits, MutableState(*c_).refreshing, MutableState(*c_).busy, MutableState(*c_).sharingPause) =
        saved;
  }
}

// Three inputs decide the result. The pill follows the running client and the reconnecting flag
// and ignores the transition. The button's text comes from the transition if there is one, while
// its disconnects flag is true when the client runs or a reconnect is under way.
TEST_F(ScreenLogicTest, PillAndButtonInEachPhase) {
  using Access = detail::AppControllerAccess;
  struct Row {
    const char* name;
    bool clientRunning;
    bool reconnecting;
    std::optional<ConnectionPhase> transition;
    ConnectionPillForm pill;
    ConnectionToggle toggle;
  };
  // Changing the location shows the split: the client still runs, so the pill stays connected and
  // the button still counts as a disconnect, although its text is that of connecting.
  const Row rows[] = {
      {"disconnected", false, false, std::nullopt, ConnectionPillForm::kNotConnected, {"Connect", false}},
      {"connecting", false, false, ConnectionPhase::kConnecting, ConnectionPillForm::kNotConnected,
       {"Connecting\u2026", false}},
      {"connected", true, false, std::nullopt, ConnectionPillForm::kConnected, {"Disconnect", true}},
      {"changing the location", true, false, ConnectionPhase::kConnecting, ConnectionPillForm::kConnected,
       {"Connecting\u2026", true}},
      {"disconnecting", true, false, ConnectionPhase::kDisconnecting, ConnectionPillForm::kConnected,
       {"Disconnecting\u2026", true}},
      // The pill agrees with the title; the button is the way out.
      {"reconnecting", false, true, std::nullopt, ConnectionPillForm::kReconnecting, {"Disconnect", true}},
      {"a Disconnect ending a reconnect", false, false, ConnectionPhase::kDisconnecting,
       ConnectionPillForm::kNotConnected, {"Disconnecting\u2026", false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets all three inputs, so none depends on the row before it.
    runtime_->SetRunning(row.clientRunning, true);
    Access::setReconnecting(*c_, row.reconnecting);
    Access::setClientTransition(*c_, row.transition);
    EXPECT_EQ(connectionPillForm(*c_), row.pill);
    EXPECT_EQ(connectionToggle(*c_), row.toggle);
  }
  EXPECT_STREQ(connectionPillText(ConnectionPillForm::kReconnecting), "Reconnecting\u2026");
  EXPECT_STREQ(connectionPillText(ConnectionPillForm::kNotConnected), "Not connected");
  // The last row leaves a disconnecting transition behind; it is cleared so that only the
  // reconnecting flag shapes the tray state.
  Access::setClientTransition(*c_, std::nullopt);
  Access::setReconnecting(*c_, true);
  EXPECT_EQ(trayConnection(*c_).state, "reconnecting");
  Access::setReconnecting(*c_, false);
}

// While connected the card describes the exit, otherwise the device's own network verdict. The
// steps build on each other, from an address alone to full details and then to details that no
// longer match.
TEST_F(ScreenLogicTest, NetworkCardRecord) {
  EXPECT_EQ(networkCardRecord(*c_)->publicIp, "192.0.2.10");  // not connected: the local verdict
  runtime_->SetRunning(true, true);
  MutableState(*c_).exitAddress = "203.0.113.9";
  auto bare = networkCardRecord(*c_);
  // Stops the test here if there is no record, since the next lines dereference it.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->publicIp, "203.0.113.9");
  EXPECT_TRUE(bare->city.empty() && bare->isp.empty() && bare->countryCode.empty());
  auto details = Eligible("203.0.113.9");
  details.city = "Berlin";
  MutableState(*c_).exitNetwork = details;
  EXPECT_EQ(networkCardRecord(*c_)->city, "Berlin");
  MutableState(*c_).exitNetwork->publicIp = "203.0.113.1";  // about another address: not shown
  EXPECT_TRUE(networkCardRecord(*c_)->city.empty());
  // Without a local verdict and without a connection nothing is left to show, even though the exit
  // address set above was not cleared.
  MutableState(*c_).networkEligibility.reset();
  runtime_->SetRunning(false, true);
  EXPECT_FALSE(networkCardRecord(*c_));
}

// Units step by 1000 and the amount is rounded to one decimal. The unit has to suit the rounded
// figure: 999949 stays at 999.9 kB, but 999950 would round to 1000.0 kB and so becomes 1.0 MB.
TEST(FormatBytesTest, Table) {
  struct Row {
    uint64_t bytes;
    const char* want;
  };
  const Row rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {999949, "999.9 kB"},
      {999950, "1.0 MB"},  // rounds into the next unit
      {4200000, "4.2 MB"},
      {999950000, "1.0 GB"},
      {5000000000, "5.0 GB"},
      {2000000000000, "2000.0 GB"},  // no unit above GB
      {UINT64_MAX, "18446744073.7 GB"},
  };
  for (const auto& row : rows) EXPECT_EQ(formatBytes(row.bytes), row.want) << row.bytes;
  EXPECT_EQ(formatRate(820100.0), "820.1 kB/s");
  EXPECT_EQ(formatRate(0.4), "0 B/s");
  // Amounts are unsigned, and converting -5.0 to uint64_t is undefined in C++, so a negative rate
  // has to come out as zero.
  EXPECT_EQ(formatRate(-5), "0 B/s");
}

// The start is a point on the controller's clock, not a time of day, so the text comes from going
// back from the wall time by the span between start and now: 14:30 less 95 minutes is 12:55. Going
// back 15 hours crosses midnight, which adds the date.
TEST(SharingSinceTextTest, ClockTimeOfTheStartInTheWallClocksZone) {
  const AppController::TimePoint now(100000s);
  // A fixed UTC time keeps the result independent of the machine's zone. The test owns it and
  // releases it after the last call.
  GDateTime* wall = g_date_time_new_utc(2026, 12, 15, 14, 30, 0);
  EXPECT_EQ(sharingSinceText(std::nullopt, now, wall), std::nullopt);
  EXPECT_EQ(sharingSinceText(now - 95min, now, wall), "12:55");
  EXPECT_EQ(sharingSinceText(now, now, wall), "14:30");
  EXPECT_EQ(sharingSinceText(now - 15h, now, wall), "14 Dec, 23:30");
  g_date_time_unref(wall);
}

// Follows one controller from idle to connected, adding state step by step. The connecting state
// comes from the client transition and not from the busy flag, which starting to share also sets.
TEST_F(ScreenLogicTest, TrayConnection) {
  using Access = detail::AppControllerAccess;
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"disconnected", "", ""}));
  MutableState(*c_).busy = true;
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"disconnected", "", ""})) << "busy starting sharing, not connecting";
  Access::setClientTransition(*c_, ConnectionPhase::kConnecting);
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"connecting", "", ""}));
  runtime_->SetRunning(true, true);
  // A client that is still running counts as connected until it has stopped, even with a
  // disconnect under way.
  Access::setClientTransition(*c_, ConnectionPhase::kDisconnecting);
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"connected", "", ""})) << "random, no location recorded";
  MutableState(*c_).selectedLocationKey = AppController::LocationKey("DE", "Berlin");
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"connected", "Germany \u2014 Berlin", ""})) << "the selected location";
  Access::setClientTransition(*c_, std::nullopt);
  MutableState(*c_).busy = false;
  ExitLocation paris;
  paris.label = "France \u2014 Paris";
  // The recorded location wins over the selected one, which is still Berlin. Paris is not in the
  // exit list, so its label must come from the record itself.
  MutableState(*c_).connectedLocation = paris;
  EXPECT_EQ(trayConnection(*c_), (TrayConnection{"connected", "France \u2014 Paris", ""}));
}

// The figure is kbit/s divided by 1000, with up to three decimals and trailing zeros dropped: 1250
// gives 1.25. Large values must stay in plain digits, so 10'000'000 is 10000 and not an exponent
// form.
TEST(FormatMbpsTest, Table) {
  const std::pair<int64_t, const char*> rows[] = {
      {8000, "8"}, {500, "0.5"}, {1250, "1.25"}, {1, "0.001"}, {10'000'000, "10000"}, {99999, "99.999"},
      {1005, "1.005"}, {8250, "8.25"}};
  for (auto [kbps, text] : rows) EXPECT_EQ(formatMbps(kbps), text) << kbps;
  // 0.0004 rounds to 0.000 at three decimals, and dropping the zeros must take the decimal mark
  // with them, leaving "0". The zeros of 50 and 1000000 belong to the whole part and must stay.
  for (auto [value, text] : std::initializer_list<std::pair<double, const char*>>{
           {50, "50"}, {1e6, "1000000"}, {2.25, "2.25"}, {0.0004, "0"}, {0.1, "0.1"}}) {
    EXPECT_EQ(formatDecimal(value, 3), text) << value;
  }
  EXPECT_EQ(formatDayAndMonth({2027, 2, 1}), "1 February");
  EXPECT_EQ(formatDayAndMonth({2027, 12, 31}), "31 December");
}

// A German numeric locale for this thread, built from the system's locale
// sources into a folder of the test's own: machines often have none.
class GermanNumbers {
 public:
  GermanNumbers() : dir_(g_dir_make_tmp("korvel-locale-XXXXXX", nullptr)) {
    const std::string target = std::string(dir_) + "/de_DE.UTF-8";
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
    gint status = -1;
    // Waits for localedef to finish, so the files are there before the locale is opened. The exit
    // status is not read; a failed build shows up as newlocale returning a null locale, which ok()
    // reports.
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, nullptr,
                 &status, nullptr);
    // The C library looks in LOCPATH for locale files, so it has to be set before newlocale runs.
    g_setenv("LOCPATH", dir_, TRUE);
    // Only the numeric category is German; the other categories stay those of the C locale.
    locale_ = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", locale_t(0));
    // uselocale changes the calling thread only and returns the locale it had, which the
    // destructor needs.
    if (locale_) previous_ = uselocale(locale_);
  }
  // The thread must leave the locale before it is freed, since freeing one still in use is
  // undefined. The folder's name is freed last because the rm command reads it.
  ~GermanNumbers() {
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
    g_unsetenv("LOCPATH");
    const char* argv[] = {"rm", "-rf", dir_, nullptr};
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
    g_free(dir_);
  }
  bool ok() const { return locale_ != locale_t(0); }

 private:
  char* dir_;
  locale_t locale_ = locale_t(0);
  locale_t previous_ = locale_t(0);
};

// Numbers read as the person's: a decimal comma in German, and never the
// trailing zeros that would make "8,000 Mbit/s" read as eight thousand.
TEST(FormatNumbersTest, FollowTheNumericLocale) {
  // The German locale holds for as long as this object lives, so it has to be a named variable
  // that lasts to the end of the test. It is also undone when the assertion below returns early.
  GermanNumbers german;
  ASSERT_TRUE(german.ok()) << "localedef could not build de_DE.UTF-8 (the locales package)";
  EXPECT_EQ(decimalMark(), ",");
  // 10'000'000 checks that no thousands separator slips in; German would write it as a point.
  const std::pair<int64_t, const char*> rates[] = {{8000, "8"}, {8250, "8,25"}, {1, "0,001"}, {10'000'000, "10000"}};
  for (auto [kbps, text] : rates) EXPECT_EQ(formatMbps(kbps), text) << kbps;
  EXPECT_EQ(formatDecimal(2.25, 3), "2,25");
  EXPECT_EQ(formatBytes(1'500'000), "1,5 MB");
  EXPECT_EQ(formatRate(820100.0), "820,1 kB/s");
}

// The card's limit line, its way out and the tray's pause, for each state.
TEST_F(ScreenLogicTest, SharingLimitTexts) {
  struct Row {
    const char* name;
    std::function<void(AppControllerState&)> set;
    bool connected;
    std::string line;
    std::string wayOut;
    std::string trayPause;
  };
  // A pause takes the place of the rate limit in the line, as the budget row shows. The way out is
  // offered only while disconnected, since it explains how to connect again; the tray names the
  // pause in both cases.
  const Row rows[] = {
      {"no limits", [](AppControllerState&) {}, false, "", "", ""},
      {"rate limit", [](AppControllerState& s) { s.preferences.sharing.maxRateKbps = 8000; }, false,
       "Limited to 8 Mbit/s", "", ""},
      {"metered", [](AppControllerState& s) { s.sharingPause = SharingPause::kMetered; }, false,
       "Paused: metered connection", "Allow sharing on metered connections in Preferences",
       "Sharing paused: metered connection"},
      {"budget, over a rate limit",
       [](AppControllerState& s) {
         s.preferences.sharing.maxRateKbps = 8000;
         s.sharingPause = SharingPause::kBudget;
         s.sharingResumesOn = CivilDate{2027, 2, 1};
       },
       false, "Paused until 1 February (monthly budget used)",
       "Raise the monthly budget in Preferences to connect before then", "Sharing paused until 1 February"},
      {"paused while still connected", [](AppControllerState& s) { s.sharingPause = SharingPause::kMetered; }, true,
       "Paused: metered connection", "", "Sharing paused: metered connection"},
  };
  for (const Row& row : rows) {
    // A reference to the controller's live state. The fields the rows change are reset first, so a
    // limit or date from one row does not reach the next.
    AppControllerState& s = MutableState(*c_);
    s.preferences = AppPreferences{};
    s.sharingPause = SharingPause::kNone;
    s.sharingResumesOn.reset();
    row.set(s);
    runtime_->SetRunning(row.connected, !row.connected);
    EXPECT_EQ(sharingLimitText(*c_), row.line) << row.name;
    EXPECT_EQ(sharingPauseWayOut(*c_), row.wayOut) << row.name;
    EXPECT_EQ(trayConnection(*c_).pause, row.trayPause) << row.name;
  }
  AppControllerState& s = MutableState(*c_);
  EXPECT_FALSE(budgetUsageText(*c_)) << "no budget";
  s.preferences.sharing.monthlyBudgetGb = 10;
  s.sharedThisPeriod = 3'240'000'000u;
  // Both amounts get one decimal in units of 1000: 3'240'000'000 bytes is 3.2 GB, and the whole
  // budget of 10 reads 10.0 GB.
  EXPECT_EQ(budgetUsageText(*c_), "3.2 GB of 10.0 GB");
}

// Quiet sharing on the card and in the tray, and the connection card's title
// while a pause blocks connecting.
TEST_F(ScreenLogicTest, QuietSharingAndPausedTitleTexts) {
  GTimeZone* berlin = g_time_zone_new_identifier("Europe/Berlin");
  // Fixes the end of quiet hours at 18:00 on Berlin's clock. The same zone is passed to the
  // functions under test, so the expected text holds in whatever zone the machine runs.
  GDateTime* end = g_date_time_new(berlin, 2027, 1, 5, 18, 0, 0);
  const int64_t at18 = g_date_time_to_unix(end);
  g_date_time_unref(end);
  struct Row {
    const char* name;
    std::function<void(AppControllerState&)> set;
    std::string quiet;
    std::string line;
    std::string trayPause;
    std::string title;
  };
  // While quiet, the limit line shows the lower of the normal and the quiet rate: 8000 kbit/s
  // gives way to the quiet rate of 1 Mbit/s, but 500 stays. Without a normal limit the quiet rate
  // applies, so 250 reads 0.25 and the unset limit does not count as zero.
  const Row rows[] = {
      {"quiet hours, the lower quiet rate",
       [&](AppControllerState& s) {
         s.preferences.sharing.maxRateKbps = 8000;
         s.sharingQuiet = SharingQuiet::kQuietHours;
         s.quietUntil = at18;
       },
       "Sharing slowly until 18:00 (quiet hours)", "Limited to 1 Mbit/s", "Sharing slowly until 18:00",
       "Ready to connect"},
      {"on battery, the normal limit is lower",
       [](AppControllerState& s) {
         s.preferences.sharing.maxRateKbps = 500;
         s.sharingQuiet = SharingQuiet::kBattery;
       },
       "Sharing slowly: on battery power", "Limited to 0.5 Mbit/s", "Sharing slowly: on battery power",
       "Ready to connect"},
      {"on battery without a normal limit",
       [](AppControllerState& s) {
         s.preferences.sharing.quietRateKbps = 250;
         s.sharingQuiet = SharingQuiet::kBattery;
       },
       "Sharing slowly: on battery power", "Limited to 0.25 Mbit/s", "Sharing slowly: on battery power",
       "Ready to connect"},
      {"a budget pause while quiet: the pause is what counts",
       [&](AppControllerState& s) {
         s.sharingQuiet = SharingQuiet::kQuietHours;
         s.quietUntil = at18;
         s.sharingPause = SharingPause::kBudget;
         s.sharingResumesOn = CivilDate{2027, 2, 1};
       },
       "", "Paused until 1 February (monthly budget used)", "Sharing paused until 1 February",
       "Connecting is paused until 1 February"},
      {"metered pause", [](AppControllerState& s) { s.sharingPause = SharingPause::kMetered; }, "",
       "Paused: metered connection", "Sharing paused: metered connection",
       "Connecting is paused: metered connection"},
      {"budget pause without a date",
       [](AppControllerState& s) { s.sharingPause = SharingPause::kBudget; }, "", "Paused (monthly budget used)",
       "Sharing paused", "Connecting is paused (monthly budget used)"},
  };
  for (const Row& row : rows) {
    AppControllerState& s = MutableState(*c_);
    s.preferences = AppPreferences{};
    s.sharingPause = SharingPause::kNone;
    s.sharingResumesOn.reset();
    s.sharingQuiet = SharingQuiet::kNone;
    s.quietUntil.reset();
    row.set(s);
    // Sharing runs exactly when the row has no pause, so the runtime agrees with the state.
    runtime_->SetRunning(false, s.sharingPause == SharingPause::kNone);
    EXPECT_EQ(sharingQuietText(*c_, berlin), row.quiet) << row.name;
    EXPECT_EQ(sharingLimitText(*c_), row.line) << row.name;
    EXPECT_EQ(trayConnection(*c_, berlin).pause, row.trayPause) << row.name;
    EXPECT_EQ(connectionCardTitle(*c_), row.title) << row.name;
    // Quiet sharing only slows the device and must not block connecting; a pause does.
    EXPECT_EQ(c_->connectAllowed(), s.sharingPause == SharingPause::kNone) << row.name;
  }
  // Connected, a pause does not rename the exit.
  MutableState(*c_).sharingPause = SharingPause::kMetered;
  MutableState(*c_).selectedLocationKey = AppController::LocationKey("DE", "Berlin");
  runtime_->SetRunning(true, false);
  EXPECT_EQ(connectionCardTitle(*c_), "Germany \u2014 Berlin");
  // Released after the last call that uses the zone.
  g_time_zone_unref(berlin);
}

// Each result holds the next countdown and whether to retry now. With a period of 12, an offline
// relay counts 12 to 11 and 2 to 1; at 1 or 0 it retries and starts again at 12. A relay that
// answers, or a retry in progress, puts the count back to 12 without a retry.
TEST(RelayRetryStepTest, Table) {
  struct Row {
    int countdown;
    bool offline;
    bool refreshing;
    RelayRetryStep want;
  };
  const Row rows[] = {
      {12, false, false, {12, false}},  // relay answers: the full period
      {5, false, false, {12, false}},
      {5, true, true, {12, false}},  // a retry runs: starts again afterwards
      {12, true, false, {11, false}},
      {2, true, false, {1, false}},
      {1, true, false, {12, true}},  // the last second: retry now
      {0, true, false, {12, true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(nextRelayRetryStep(row.countdown, row.offline, row.refreshing, 12), row.want)
        << row.countdown << " offline=" << row.offline << " refreshing=" << row.refreshing;
  }
}

}  // namespace
}  // namespace korvel::app
