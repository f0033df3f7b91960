// The person's limits on sharing, with doubles of every service: the monthly
// budget, the pause on metered networks, and changed limits reaching the
// agent.
#include <gtest/gtest.h>

#include "src/controllers/app_controller.h"
#include "tests/controller/app_controller_test_doubles.h"
#include "tests/controller/returning_device_fixture.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using testing::Drain;

// Runs the main loop for a while, timers included.
void RunFor(std::chrono::milliseconds time) {
  // The iterations below block until something is ready, so the timer is what wakes an idle loop
  // near the end time. Without it the wait could run far past that time.
  const auto end = std::chrono::steady_clock::now() + time;
  guint timer = g_timeout_add(static_cast<guint>(time.count()), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove_by_user_data(nullptr);
  (void)timer;
  Drain();
}

// Compares whole entries, so a longer entry that merely contains the text is not counted.
int Count(const testing::CallLog& log, const std::string& entry) {
  return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// Starts a task; the flag says when it ended.
std::shared_ptr<bool> Launch(Task<void> task) {
  // The flag is shared because both the caller and the coroutine hold it, and either may let go
  // first.
  auto done = std::make_shared<bool>(false);
  // The task and the flag are passed as parameters, not captured: parameters live in the
  // coroutine's frame, while captures would die with this temporary lambda as soon as the
  // coroutine first suspends.
  Spawn([](Task<void> t, std::shared_ptr<bool> d) -> Task<void> {
    // A task that throws skips the next line and leaves the flag false, so RunUntil then reports
    // failure.
    co_await std::move(t);
    *d = true;
  }(std::move(task), done));
  return done;
}

// Runs the loop until the flag is set, for at most a few seconds.
bool RunUntil(const std::shared_ptr<bool>& done) {
  // These iterations do not block, so the time limit is checked even when no source is ready. A
  // task that hangs fails its test after 5 seconds instead of stopping the whole run.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!*done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  // Returns the flag and not the clock's verdict, so a task that ends in the very last iteration
  // still counts as done.
  return *done;
}

class LimitsTest : public testing::ReturningDeviceTest {
 protected:
  AppController& Start() {
    AppController::Options options = BaseOptions();
    options.today = [this] { return today_; };
    options.meteredMonitor = metered_;
    options.budgetStore = budget_;
    options.budgetSaveInterval = 20ms;
    options.limitsSettleDelay = 60ms;
    options.calendarCheckPeriod = 30ms;
    options.batteryMonitor = battery_;
    options.pathWatcher = path_;
    // The wall clock runs on from wherever a test set it.
    options.quietClock.nowMicros = [this] { return g_get_real_time() + clockShift_; };
    options.quietClock.timeZone = [] { return g_time_zone_new_identifier("Europe/Berlin"); };
    Make(options);
    return Initialize();
  }
  // A new run with fresh doubles, for tables of cases; the stores keep what
  // they hold.
  void Fresh() {
    if (controller_) controller_->dispose();
    Drain();
    controller_.reset();
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    metered_ = std::make_shared<testing::FakeMeteredMonitor>();
  }
  void ExpectRunning(const AppController& c, bool running, const std::string& when) {
    EXPECT_EQ(c.sharing(), running) << when;
    EXPECT_EQ(c.connected(), running) << when;
    EXPECT_EQ(c.connectAllowed(), running) << when;
  }

  // Sets the quiet clock to a moment of Berlin's local time.
  void SetClock(int year, int month, int day, int hour, int minute, double second) {
    GTimeZone* tz = g_time_zone_new_identifier("Europe/Berlin");
    GDateTime* t = g_date_time_new(tz, year, month, day, hour, minute, second);
    clockShift_ = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t) - g_get_real_time();
    g_date_time_unref(t);
    g_time_zone_unref(tz);
  }
  static int64_t BerlinSeconds(int year, int month, int day, int hour, int minute) {
    GTimeZone* tz = g_time_zone_new_identifier("Europe/Berlin");
    GDateTime* t = g_date_time_new(tz, year, month, day, hour, minute, 0);
    const int64_t seconds = g_date_time_to_unix(t);
    g_date_time_unref(t);
    g_time_zone_unref(tz);
    return seconds;
  }
  // Runs the loop until the condition holds, for at most a few seconds.
  template <typename F>
  bool RunUntilTrue(F condition) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return condition();
  }

  struct FakeBattery : BatteryMonitor {
    bool value = false;
    bool onBattery() const override { return value; }
    void Report(bool set) {
      value = set;
      changes_.add();
    }
  };
  std::shared_ptr<FakeBattery> battery_ = std::make_shared<FakeBattery>();
  std::shared_ptr<testing::FakePathWatcher> path_ = std::make_shared<testing::FakePathWatcher>();
  int64_t clockShift_ = 0;
  std::shared_ptr<testing::FakeMeteredMonitor> metered_ = std::make_shared<testing::FakeMeteredMonitor>();
  std::shared_ptr<testing::FakeBudgetStore> budget_ = std::make_shared<testing::FakeBudgetStore>();
  CivilDate today_{2026, 12, 16};
};

TEST_F(LimitsTest, ASpentBudgetPausesUntilTheResetDayAndTheNewPeriodResumes) {
  // 1000 bytes a month; 900 already shared this period before a restart.
  preferences_->stored.sharing.monthlyBudgetGb = 1e-6;
  // The record's period is the current one, so its 900 bytes are taken over as they are.
  budget_->stored = SharingBudgetRecord{{2026, 12, 1}, 900};
  AppController& c = Start();
  ExpectRunning(c, true, "under the budget");
  EXPECT_EQ(c.state().sharedThisPeriod, 900u) << "the figure survives a restart";

  // Agent takes running totals, not increments: 60 + 30 brings the figure to 990, and the next
  // call's 60 + 50 adds only the 20 that are new.
  Agent(60, 30);
  EXPECT_EQ(c.state().sharingPause, SharingPause::kNone);
  Agent(60, 50);  // 1010 bytes: spent
  EXPECT_EQ(c.state().sharingPause, SharingPause::kBudget);
  EXPECT_EQ(c.state().sharingResumesOn, (CivilDate{2027, 1, 1}));
  ExpectRunning(c, false, "budget spent");
  EXPECT_FALSE(c.state().errorMessage) << "the card says why, not the banner";

  // Connecting is refused while paused, with the way out.
  RunUntilDone(c.requestConnectionToggle());
  Drain();
  EXPECT_FALSE(c.sharing());
  EXPECT_EQ(c.state().errorMessage, std::string(AppController::kPausedByBudget));
  c.clearError();

  // Outlasts the 20 ms save interval, so the figure has reached the store.
  RunFor(60ms);
  ASSERT_TRUE(budget_->stored);
  EXPECT_EQ(*budget_->stored, (SharingBudgetRecord{{2026, 12, 1}, 1010}));

  // The month rolls over while the app runs: the new period starts at 0 and
  // what ran before the pause runs again.
  today_ = {2027, 1, 1};
  // Nothing tells the controller about the new date. Its calendar check notices it, rolls the
  // period, lifts the pause and schedules the save that stores the 0 expected below.
  RunFor(100ms);
  EXPECT_EQ(c.state().sharingPause, SharingPause::kNone);
  EXPECT_EQ(c.state().sharedThisPeriod, 0u);
  ExpectRunning(c, true, "new period");
  EXPECT_EQ(*budget_->stored, (SharingBudgetRecord{{2027, 1, 1}, 0}));
  EXPECT_TRUE(preferences_->stored.resumeConnection) << "a pause is not the person's disconnect";
}

TEST_F(LimitsTest, ARecordOfAnEarlierPeriodCountsAsZeroAndRaisingTheBudgetResumes) {
  preferences_->stored.sharing.monthlyBudgetGb = 1e-6;
  // Starts before 2026-12-01, so _loadSharingBudget ignores its 5000 bytes, which would otherwise
  // spend the budget at once.
  budget_->stored = SharingBudgetRecord{{2026, 11, 1}, 5000};
  AppController& c = Start();
  ExpectRunning(c, true, "last month's figure does not count");
  EXPECT_EQ(c.state().sharedThisPeriod, 0u);

  Agent(2000, 0);
  ASSERT_EQ(c.state().sharingPause, SharingPause::kBudget);
  SharingSettings more = c.state().preferences.sharing;
  // 10000 bytes, above the 2000 shared. changeSharingSettings evaluates the pause itself, so the
  // resume needs no timer.
  more.monthlyBudgetGb = 1e-5;
  RunUntilDone(c.changeSharingSettings(more));
  Drain();
  EXPECT_EQ(c.state().sharingPause, SharingPause::kNone);
  ExpectRunning(c, true, "budget raised");
  EXPECT_EQ(preferences_->stored.sharing.monthlyBudgetGb, 1e-5);
  EXPECT_EQ(preferences_->stored.selectedLocationKey, "random") << "the other members are kept";
  EXPECT_TRUE(preferences_->stored.resumeConnection);
}

TEST_F(LimitsTest, MeteredNetworkPausesOnlyWhenAskedAndEveryReportIsRead) {
  struct Case {
    bool pauseOnMetered;
    bool meteredAtStart;
  };
  for (const Case& k : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "pause " << k.pauseOnMetered << " metered at start " << k.meteredAtStart);
    log_.clear();
    controller_.reset();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    metered_ = std::make_shared<testing::FakeMeteredMonitor>();
    preferences_->stored = AppPreferences{"random", true};
    preferences_->stored.sharing.pauseOnMetered = k.pauseOnMetered;
    // Set before Start, because the controller reads the monitor once when it begins to watch,
    // without waiting for a report.
    metered_->value = k.meteredAtStart;
    AppController& c = Start();
    if (!k.pauseOnMetered) {
      ExpectRunning(c, true, "metered but allowed");
      metered_->Report(true);
      Drain();
      ExpectRunning(c, true, "still allowed");
      // Skips the dispose at the end of the loop, so this case stands last: one after it would
      // drop a controller that was not disposed.
      continue;
    }
    if (k.meteredAtStart) {
      EXPECT_EQ(c.state().sharingPause, SharingPause::kMetered);
      ExpectRunning(c, false, "metered at start");
      EXPECT_EQ(Count(log_, "startContributor"), 0) << "nothing started only to be stopped";
      EXPECT_FALSE(c.state().errorMessage);
    } else {
      ExpectRunning(c, true, "not metered");
      metered_->Report(true);
      Drain();
      EXPECT_EQ(c.state().sharingPause, SharingPause::kMetered);
      ExpectRunning(c, false, "metered now");
      // Taken after the first stop. The repeated report spawns _applySharingPause again, which
      // must return early because neither program is running.
      const int stops = Count(log_, "stopContributor");
      metered_->Report(true);  // the same report again changes nothing
      Drain();
      EXPECT_EQ(Count(log_, "stopContributor"), stops);
    }
    metered_->Report(false);
    Drain();
    EXPECT_EQ(c.state().sharingPause, SharingPause::kNone);
    ExpectRunning(c, true, "not metered any more");
    // The monitor changed its mind without a transition we saw: the state
    // is read on every report.
    metered_->value = true;
    metered_->Report(true);
    Drain();
    ExpectRunning(c, false, "metered again");
    controller_->dispose();
    Drain();
  }
}

// A pause stops the agent's process, not only an agent in session: one
// between relay sessions would share again as soon as the relay took it
// back, and nothing else looks at the pause then.
TEST_F(LimitsTest, APauseStopsAnAgentBetweenSessionsAndOneThatComesBack) {
  struct Case {
    const char* name;
    bool meteredAtStart;
    std::function<void()> pauseWhileBetweenSessions;
  };
  const Case cases[] = {
      {"metered while the relay link is down", false,
       [this] {
         runtime_->AgentSessionEnded();
         metered_->value = true;
         metered_->Report(true);
       }},
      {"the session's final line crosses the budget", false,
       [this] {
         Agent(900, 0);
         runtime_->AgentSessionEnded();
         Agent(900, 200);
       }},
      {"an agent process shows up during a pause", true,
       [this] {
         runtime_->SetRunning(false, true);
         runtime_->AgentSessionBegan();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fresh();
    preferences_->stored = AppPreferences{"random", false};  // sharing only: no client runs
    preferences_->stored.sharing.pauseOnMetered = true;
    preferences_->stored.sharing.monthlyBudgetGb = 1e-6;  // 1000 bytes
    budget_->stored.reset();
    metered_->value = k.meteredAtStart;
    AppController& c = Start();
    k.pauseWhileBetweenSessions();
    Drain();
    EXPECT_NE(c.state().sharingPause, SharingPause::kNone);
    EXPECT_FALSE(runtime_->contributorProcessExists()) << "the agent's process was left running";
    EXPECT_FALSE(c.sharing());
    EXPECT_FALSE(c.connected());
  }
  controller_->dispose();
  Drain();
}

TEST_F(LimitsTest, ChangedLimitsRestartARunningAgentOnceWithTheLastValues) {
  AppController& c = Start();
  ASSERT_TRUE(c.sharing());
  const std::vector<std::string> home{"192.0.2.10"};  // the network's own address
  ASSERT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{0, 0, 0s, home}}));

  SharingSettings s = c.state().preferences.sharing;
  for (int64_t rate : {1000, 4000, 8000}) {
    s.maxRateKbps = rate;
    s.maxConnections = 12;
    RunUntilDone(c.changeSharingSettings(s));
  }
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{0, 0, 0s, home}, {8000, 12, 0s, home}}));
  EXPECT_TRUE(c.sharing());
  EXPECT_TRUE(c.connected()) << "the connection is not the agent's";
  EXPECT_EQ(preferences_->stored.sharing.maxRateKbps, 8000);

  // There and back within the settle time, or a change the agent does not
  // take: no restart.
  s.maxRateKbps = 2000;
  RunUntilDone(c.changeSharingSettings(s));
  s.maxRateKbps = 8000;
  RunUntilDone(c.changeSharingSettings(s));
  s.pauseOnMetered = true;
  RunUntilDone(c.changeSharingSettings(s));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 2u);

  // Stopped sharing takes the limits at its next start.
  RunUntilDone(c.stopSharing());
  s.maxConnections = 3;
  RunUntilDone(c.changeSharingSettings(s));
  RunFor(100ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 2u);
  RunUntilDone(c.startSharing());
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{8000, 3, 0s, home}));
}

// What the agent learns beyond the caps: with a budget it reports every
// 5 s, and it refuses the network's own public address, restarting once
// when a lookup finds that address changed (and not when a lookup fails).
TEST_F(LimitsTest, TheAgentGetsTheUsageIntervalWithABudgetAndRefusesTheNetworksOwnAddress) {
  preferences_->stored.sharing.monthlyBudgetGb = 2;
  api_->onEligibility = [] { return testing::Eligible("198.51.100.7"); };
  AppController& c = Start();
  ASSERT_TRUE(c.sharing());
  ASSERT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{0, 0, 5s, {"198.51.100.7"}}}));

  RunUntilDone(c.refreshExits(true));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 1u) << "the same address restarts nothing";

  api_->onEligibility = [] { return testing::Eligible("198.51.100.8"); };
  RunUntilDone(c.refreshExits(true));
  RunUntilDone(c.refreshExits(true));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{0, 0, 5s, {"198.51.100.7"}},
                                                                     {0, 0, 5s, {"198.51.100.8"}}}));
  EXPECT_TRUE(c.sharing());

  // A lookup that gives no address keeps the last one known.
  api_->onEligibility = [] { return testing::Eligible(""); };
  RunUntilDone(c.refreshExits(true));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 2u);

  // Without a budget the agent keeps its own interval.
  RunUntilDone(c.stopSharing());
  SharingSettings s = c.state().preferences.sharing;
  s.monthlyBudgetGb = 0;
  RunUntilDone(c.changeSharingSettings(s));
  RunUntilDone(c.startSharing());
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{0, 0, 0s, {"198.51.100.8"}}));
}

TEST_F(LimitsTest, AFigureNearTheTopOfTheCounterSaturatesAndStillPauses) {
  // A damaged or hand-made record: adding to it must not wrap to a small
  // figure.
  budget_->stored = SharingBudgetRecord{{2026, 12, 1}, UINT64_MAX - 10};
  AppController& c = Start();
  ASSERT_TRUE(c.sharing()) << "no budget is set";
  // Adds 200 where only 10 are left. Plain addition would wrap to 189, far below a budget set
  // later.
  Agent(100, 100);
  EXPECT_EQ(c.state().sharedThisPeriod, UINT64_MAX);

  SharingSettings s = c.state().preferences.sharing;
  s.monthlyBudgetGb = SharingSettings::kMonthlyBudgetGbLimit;
  RunUntilDone(c.changeSharingSettings(s));
  Drain();
  EXPECT_EQ(c.state().sharingPause, SharingPause::kBudget);
  ExpectRunning(c, false, "the largest budget is spent");
}

TEST_F(LimitsTest, AClockThatGoesBackDoesNotUndoWhatWasShared) {
  // 1000 bytes a month.
  preferences_->stored.sharing.monthlyBudgetGb = 1e-6;

  // Between runs: the record is of a period that has not begun by today's
  // clock. Its bytes count, and its period is the one under way: when the
  // clock is put right, that period goes on instead of opening afresh.
  budget_->stored = SharingBudgetRecord{{2027, 1, 1}, 900};
  AppController& c = Start();
  EXPECT_EQ(c.state().sharedThisPeriod, 900u);
  EXPECT_EQ(c.state().budgetPeriodStart, (CivilDate{2027, 1, 1}));
  Agent(150, 0);
  EXPECT_EQ(c.state().sharingPause, SharingPause::kBudget);

  Fresh();
  budget_->stored = SharingBudgetRecord{{2027, 1, 1}, 1200};
  today_ = {2026, 12, 30};
  AppController& e = Start();
  EXPECT_EQ(e.state().sharedThisPeriod, 1200u);
  EXPECT_EQ(e.state().sharingPause, SharingPause::kBudget);
  ExpectRunning(e, false, "spent before the clock went back");
  today_ = {2027, 1, 5};  // corrected
  RunFor(100ms);
  EXPECT_EQ(e.state().budgetPeriodStart, (CivilDate{2027, 1, 1}));
  EXPECT_EQ(e.state().sharedThisPeriod, 1200u) << "the correction is no new month";
  EXPECT_EQ(e.state().sharingPause, SharingPause::kBudget);
  EXPECT_EQ(e.state().sharingResumesOn, (CivilDate{2027, 2, 1}));
  ExpectRunning(e, false, "still spent");
  today_ = {2026, 12, 16};

  // During a run: the clock goes back over the reset day and returns. The
  // figure stays, and the same month does not open twice; only the calendar
  // reaching a later period starts it from 0.
  Fresh();
  budget_->stored.reset();
  AppController& d = Start();
  Agent(600, 0);
  today_ = {2026, 11, 30};
  RunFor(100ms);
  EXPECT_EQ(d.state().budgetPeriodStart, (CivilDate{2026, 12, 1}));
  EXPECT_EQ(d.state().sharedThisPeriod, 600u);
  Agent(1000, 0);
  EXPECT_EQ(d.state().sharingPause, SharingPause::kBudget);
  ExpectRunning(d, false, "1000 bytes shared whatever the calendar says");
  today_ = {2026, 12, 1};
  RunFor(100ms);
  EXPECT_EQ(d.state().sharedThisPeriod, 1000u) << "the clock came back: still December";
  EXPECT_EQ(d.state().sharingPause, SharingPause::kBudget);
  EXPECT_EQ(d.state().sharingResumesOn, (CivilDate{2027, 1, 1}));
  today_ = {2027, 1, 1};
  RunFor(100ms);
  EXPECT_EQ(d.state().sharedThisPeriod, 0u);
  ExpectRunning(d, true, "a new period");
}

TEST_F(LimitsTest, MeteredReportsDuringThePausesStopEndInTheLastReportsState) {
  struct Case {
    std::vector<bool> later;  // reports after the first while its stop runs
    bool paused;
  };
  const Case cases[] = {
      {{false}, false},
      {{false, true}, true},
      {{false, true, false}, false},
  };
  preferences_->stored.sharing.pauseOnMetered = true;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.later.size() << " later reports");
    Fresh();
    testing::Gate stopped;
    // The gate holds the stop open, so the later reports arrive while the controller is busy. The
    // runtime keeps a plain pointer to this local, hence the reset at the end of each pass.
    runtime_->stopContributorGate = &stopped;
    AppController& c = Start();
    ASSERT_TRUE(c.connected());
    metered_->Report(true);
    Drain();
    ASSERT_TRUE(stopped.waiting()) << "the pause is stopping the agent";
    for (bool metered : k.later) {
      metered_->Report(metered);
      Drain();
    }
    // Once the stop ends, _applySharingPause looks at the pause again: if it was lifted meanwhile,
    // the restore that had found the controller busy is run now.
    stopped.Open();
    RunFor(50ms);
    EXPECT_EQ(c.state().sharingPause, k.paused ? SharingPause::kMetered : SharingPause::kNone);
    ExpectRunning(c, !k.paused, "after the last report");
    EXPECT_FALSE(c.state().busy);
    runtime_->stopContributorGate = nullptr;
  }
}

TEST_F(LimitsTest, AnAgentRestartInterruptedAfterTheStopStartsNothing) {
  struct Case {
    const char* what;
    // Returns a flag that is set when the interruption is over; those that finish at once return
    // it already set.
    std::function<std::shared_ptr<bool>(AppController&, testing::FakeMeteredMonitor&)> interrupt;
    bool clientStops;  // a disposal leaves the programs to the runtime's own end
  };
  const Case cases[] = {
      {"the app exits", [](AppController& c, testing::FakeMeteredMonitor&) { return Launch(c.prepareExit()); }, true},
      {"the controller is disposed",
       [](AppController& c, testing::FakeMeteredMonitor&) {
         c.dispose();
         return std::make_shared<bool>(true);
       },
       false},
      {"a pause begins",
       [](AppController&, testing::FakeMeteredMonitor& metered) {
         metered.Report(true);
         return std::make_shared<bool>(true);
       },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Fresh();
    // The pass before stored a rate of 4000. Starting from that, the same change below would be no
    // change and no restart would begin.
    preferences_->stored = AppPreferences{"random", true};
    preferences_->stored.sharing.pauseOnMetered = true;
    testing::Gate stopped;
    runtime_->stopContributorGate = &stopped;
    AppController& c = Start();
    ASSERT_TRUE(c.sharing());
    SharingSettings s = c.state().preferences.sharing;
    s.maxRateKbps = 4000;
    RunUntilDone(c.changeSharingSettings(s));
    RunFor(100ms);
    ASSERT_TRUE(stopped.waiting()) << "the restart is stopping the agent";

    // The agent's stop is still held here. When it returns, the restart must look at the exit,
    // disposal and pause states again before starting anything.
    auto done = k.interrupt(c, *metered_);
    Drain();
    stopped.Open();
    EXPECT_TRUE(RunUntil(done));
    RunFor(100ms);
    // The one entry is the start made by Start().
    EXPECT_EQ(runtime_->startedLimits.size(), 1u) << "the agent was started again";
    EXPECT_FALSE(c.sharing());
    EXPECT_EQ(c.connected(), !k.clientStops);
    runtime_->stopContributorGate = nullptr;
  }
}

TEST_F(LimitsTest, LimitsChangedWhileTheAgentStartsReachItOnceItRuns) {
  AppController& c = Start();
  RunUntilDone(c.stopSharing());
  testing::Gate started;
  runtime_->startContributorGate = &started;
  auto done = Launch(c.startSharing());
  Drain();
  ASSERT_TRUE(started.waiting());

  SharingSettings s = c.state().preferences.sharing;
  s.maxConnections = 5;
  RunUntilDone(c.changeSharingSettings(s));
  RunFor(100ms);  // the settle time ends while the agent still starts
  started.Open();
  ASSERT_TRUE(RunUntil(done));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{0, 5, 0s, {"192.0.2.10"}}));
  EXPECT_TRUE(c.sharing());
  runtime_->startContributorGate = nullptr;
}

TEST_F(LimitsTest, TheLastFigureIsSavedAtTheEndEvenWhileASaveIsUnderWay) {
  struct Case {
    const char* what;
    bool exit;  // prepareExit; else dispose
  };
  for (const Case& k : {Case{"exit", true}, Case{"dispose", false}}) {
    SCOPED_TRACE(k.what);
    Fresh();
    budget_->stored.reset();
    testing::Gate written;
    budget_->writeGate = &written;
    AppController& c = Start();
    Agent(100, 0);
    RunFor(60ms);
    ASSERT_TRUE(written.waiting()) << "a timed save is writing 100";
    // Comes while the write of 100 holds the save lock, so the final save has to wait for that
    // write and then store 150.
    Agent(150, 0);

    std::shared_ptr<bool> done = std::make_shared<bool>(true);
    if (k.exit) {
      done = Launch(c.prepareExit());
    } else {
      // dispose gives no task to wait for, so the flag above is already set and the extra Drain
      // below lets the last save finish. On exit there is no such Drain: the figure must be stored
      // by the time prepareExit ends.
      c.dispose();
    }
    Drain();
    written.Open();
    ASSERT_TRUE(RunUntil(done));
    if (!k.exit) Drain();
    EXPECT_EQ(budget_->stored, (SharingBudgetRecord{{2026, 12, 1}, 150})) << "when the end's save returned";
    // The store outlives this pass, so it must not keep a pointer to the local gate.
    budget_->writeGate = nullptr;
  }
}

// Stands in for the desktop's exceptions: records the list saved when it runs.
Task<void> RecordRewrite(testing::FakePreferenceStore* store, std::vector<std::vector<std::string>>* seen,
                         const bool* fail) {
  co_await NextTurn();
  seen->push_back(store->stored.proxyBypassHosts);
  if (*fail) throw AppError(ErrorKind::kProcess, "gsettings set failed: refused by test");
}

// The person's own direct connections: saved first, then the desktop's
// exceptions written again from what was saved; a refused list changes
// nothing at all.
TEST_F(LimitsTest, DirectConnectionsAreSavedThenReachTheDesktopAndABadListChangesNothing) {
  std::vector<std::vector<std::string>> seen;
  bool fail = false;
  AppController::Options options = BaseOptions();
  options.rewriteProxyExceptions = [this, &seen, &fail] { return RecordRewrite(preferences_.get(), &seen, &fail); };
  Make(options);
  AppController& c = Initialize();

  RunUntilDone(c.changeProxyBypassHosts({"bank.example", "203.0.113.0/24"}));
  const std::vector<std::string> saved = {"bank.example", "203.0.113.0/24"};
  EXPECT_EQ(preferences_->stored.proxyBypassHosts, saved);
  EXPECT_EQ(c.state().preferences.proxyBypassHosts, saved);
  EXPECT_EQ(seen, std::vector<std::vector<std::string>>{saved});
  EXPECT_EQ(c.state().errorMessage, std::nullopt);

  const int writes = preferences_->writes;
  RunUntilDone(c.changeProxyBypassHosts(saved));  // unchanged: nothing to do
  try {
    RunUntilDone(c.changeProxyBypassHosts({"bank.example", "my bank.example"}));
    ADD_FAILURE() << "a bad list was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFormat);
    EXPECT_NE(e.message().find("“my bank.example”"), std::string::npos) << e.message();
  }
  EXPECT_EQ(preferences_->writes, writes);
  EXPECT_EQ(c.state().preferences.proxyBypassHosts, saved);
  EXPECT_EQ(seen.size(), 1u);

  // The desktop refuses: the list stays saved and the person is told.
  fail = true;
  RunUntilDone(c.changeProxyBypassHosts({}));
  EXPECT_EQ(preferences_->stored.proxyBypassHosts, std::vector<std::string>{});
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_TRUE(c.state().errorMessage.has_value());
  EXPECT_NE(c.state().errorMessage->find("next connection"), std::string::npos) << *c.state().errorMessage;
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

// The quiet hours followed on the clock: the boundary's own timer, and a
// resume or a clock jump that moved the clock past a boundary.
TEST_F(LimitsTest, QuietHoursLowerTheAgentsRateWithOneRestartEachWay) {
  const std::vector<std::string> home{"192.0.2.10"};  // the network's own address
  SharingSettings& s = preferences_->stored.sharing;
  s.maxRateKbps = 8000;
  s.maxConnections = 12;
  s.quietRateKbps = 1000;
  s.quietHours = QuietHours::parse("22:00", "07:00");
  SetClock(2027, 1, 4, 12, 0, 0);
  AppController& c = Start();
  ASSERT_TRUE(c.sharing());
  EXPECT_EQ(c.state().sharingQuiet, SharingQuiet::kNone);
  ASSERT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{8000, 12, 0s, home}}));

  // The clock was set to just before 22:00 (a clock jump replaces the
  // agent's links by itself): the boundary's timer takes the window in, and
  // that restarts the agent once more, at the quiet rate.
  SetClock(2027, 1, 4, 21, 59, 59.5);
  path_->Report(PathChange::kClockJump);
  ASSERT_TRUE(RunUntilTrue([&] { return runtime_->startedLimits.size() == 2 && c.sharing(); }));
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{8000, 12, 0s, home})) << "not quiet yet";
  ASSERT_TRUE(RunUntilTrue([&] { return c.state().sharingQuiet == SharingQuiet::kQuietHours; }));
  EXPECT_EQ(c.state().quietUntil, BerlinSeconds(2027, 1, 5, 7, 0));
  EXPECT_TRUE(c.connectAllowed()) << "quiet is not a pause";
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 3u);
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{1000, 12, 0s, home}));
  EXPECT_EQ(c.sharingLimits(), (ContributorLimits{1000, 12, 0s, home}));

  // Woke up after the end of the window: the resume works the clock out
  // again before it replaces the agent's links, so that one start already
  // has the normal rate and nothing restarts after it.
  SetClock(2027, 1, 5, 7, 30, 0);
  path_->Report(PathChange::kResume);
  ASSERT_TRUE(RunUntilTrue([&] { return c.state().sharingQuiet == SharingQuiet::kNone; }));
  EXPECT_FALSE(c.state().quietUntil);
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 4u);
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{8000, 12, 0s, home}));

  // Hours moved over now from Preferences: quiet at once, one restart.
  SharingSettings moved = c.state().preferences.sharing;
  moved.quietHours = QuietHours::parse("07:00", "18:00");
  RunUntilDone(c.changeSharingSettings(moved));
  EXPECT_EQ(c.state().sharingQuiet, SharingQuiet::kQuietHours);
  EXPECT_EQ(c.state().quietUntil, BerlinSeconds(2027, 1, 5, 18, 0));
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 5u);
  EXPECT_EQ(runtime_->startedLimits.back(), (ContributorLimits{1000, 12, 0s, home}));
  EXPECT_TRUE(c.connected()) << "the connection is not the agent's";
}

// The quiet rate against the person's normal limit: the lower one counts,
// and an agent already at or below the quiet rate is not restarted.
TEST_F(LimitsTest, TheQuietRateIsTheLowerOfItAndTheNormalLimit) {
  struct Case {
    int64_t normal;
    int64_t quiet;
    int64_t expected;
  };
  for (const Case& k : {Case{8000, 1000, 1000}, Case{500, 1000, 500}, Case{1000, 1000, 1000}, Case{0, 250, 250}}) {
    Fresh();
    SharingSettings& s = preferences_->stored.sharing;
    s.maxRateKbps = k.normal;
    s.quietRateKbps = k.quiet;
    s.quietOnBattery = true;
    s.quietHours.reset();
    battery_ = std::make_shared<FakeBattery>();
    AppController& c = Start();
    ASSERT_TRUE(c.sharing());
    battery_->Report(true);
    Drain();
    ASSERT_EQ(c.state().sharingQuiet, SharingQuiet::kBattery) << k.normal;
    RunFor(150ms);
    EXPECT_EQ(c.sharingLimits().maxRateKbps, k.expected) << k.normal;
    EXPECT_EQ(runtime_->startedLimits.back().maxRateKbps, k.expected) << k.normal;
    EXPECT_EQ(runtime_->startedLimits.size(), k.expected == k.normal ? 1u : 2u) << k.normal;
  }
}

TEST_F(LimitsTest, BatteryPowerIsQuietOnlyWhenAskedAndQuickFlipsSettleToNothing) {
  const std::vector<std::string> home{"192.0.2.10"};  // the network's own address
  SharingSettings& s = preferences_->stored.sharing;
  s.quietRateKbps = 1000;
  AppController& c = Start();
  ASSERT_TRUE(c.sharing());

  battery_->Report(true);
  Drain();
  EXPECT_TRUE(c.state().onBattery);
  EXPECT_EQ(c.state().sharingQuiet, SharingQuiet::kNone) << "not asked for";
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 1u);

  // Asked for while on battery: quiet at once, one restart at the quiet rate.
  SharingSettings asked = c.state().preferences.sharing;
  asked.quietOnBattery = true;
  RunUntilDone(c.changeSharingSettings(asked));
  EXPECT_EQ(c.state().sharingQuiet, SharingQuiet::kBattery);
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits, (std::vector<ContributorLimits>{{0, 0, 0s, home}, {1000, 0, 0s, home}}));

  // Mains and back within the settle time: the agent runs with the right
  // rate already.
  battery_->Report(false);
  Drain();
  EXPECT_EQ(c.state().sharingQuiet, SharingQuiet::kNone);
  battery_->Report(true);
  Drain();
  RunFor(150ms);
  EXPECT_EQ(runtime_->startedLimits.size(), 2u);

  // A budget pause while quiet: leaving quiet starts no agent.
  Agent(10, 0);
  SharingSettings budget = c.state().preferences.sharing;
  budget.monthlyBudgetGb = 1e-9;
  RunUntilDone(c.changeSharingSettings(budget));
  Drain();
  ASSERT_EQ(c.state().sharingPause, SharingPause::kBudget);
  ASSERT_FALSE(c.sharing());
  battery_->Report(false);
  Drain();
  RunFor(150ms);
  EXPECT_FALSE(c.sharing());
  EXPECT_EQ(runtime_->startedLimits.size(), 2u);
  EXPECT_EQ(runtime_->contributorLimits(), (ContributorLimits{0, 0, 5s, home})) << "the next start takes the normal rate";
}

}  // namespace
}  // namespace korvel::app
