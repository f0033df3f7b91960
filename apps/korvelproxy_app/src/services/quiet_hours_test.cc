#include "src/services/quiet_hours.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::PumpUntil;

// Berlin: CET (UTC+1) in winter, CEST (UTC+2) in summer. In 2027 the clock
// jumps from 02:00 to 03:00 on 28 March (at 01:00 UTC) and goes back from
// 03:00 to 02:00 on 31 October (at 01:00 UTC), so 02:00-02:59 shows twice.
constexpr char kBerlin[] = "Europe/Berlin";

struct ZoneRef {
  GTimeZone* tz = g_time_zone_new_identifier(kBerlin);
  ~ZoneRef() { g_time_zone_unref(tz); }
};

int64_t Utc(int year, int month, int day, int hour, int minute) {
  GDateTime* t = g_date_time_new_utc(year, month, day, hour, minute, 0);
  const int64_t seconds = g_date_time_to_unix(t);
  g_date_time_unref(t);
  return seconds;
}

// "2027-03-28 03:00 CEST", for the messages.
std::string Berlin(int64_t unixSeconds) {
  ZoneRef zone;
  GDateTime* utc = g_date_time_new_from_unix_utc(unixSeconds);
  GDateTime* local = g_date_time_to_timezone(utc, zone.tz);
  char* text = g_date_time_format(local, "%F %H:%M %Z");
  std::string out = text;
  g_free(text);
  g_date_time_unref(local);
  g_date_time_unref(utc);
  return out;
}

QuietHours Hours(const char* from, const char* to) {
  auto hours = QuietHours::parse(from, to);
  EXPECT_TRUE(hours) << from << "-" << to;
  return hours.value_or(QuietHours{});
}

TEST(QuietHoursTest, TimesAndSettingsParseStrictly) {
  EXPECT_EQ(ClockTime::parse("00:00"), (ClockTime{0, 0}));
  EXPECT_EQ(ClockTime::parse("23:59"), (ClockTime{23, 59}));
  EXPECT_EQ((ClockTime{7, 5}.text()), "07:05");
  for (const char* bad : {"24:00", "12:60", "7:00", "07:5", "07-00", "07:00 ", " 07:00", "0700", "", "+1:00", "ab:cd",
                          "07:00:00", "１２:00"}) {
    EXPECT_FALSE(ClockTime::parse(bad)) << bad;
  }

  struct Case {
    const char* json;
    std::optional<QuietHours> want;
  };
  const Case cases[] = {
      {R"({"from": "22:00", "to": "07:00"})", QuietHours{{22, 0}, {7, 0}}},
      {R"({"to": "17:30", "from": "09:15", "extra": 1})", QuietHours{{9, 15}, {17, 30}}},
      {R"({"from": "08:00", "to": "08:00"})", std::nullopt},  // equal: none
      {R"({"from": "22:00"})", std::nullopt},
      {R"({"from": "22:00", "to": 7})", std::nullopt},
      {R"({"from": "22:00", "to": "25:00"})", std::nullopt},
      {R"({"from": null, "to": "07:00"})", std::nullopt},
      {R"(["22:00", "07:00"])", std::nullopt},
      {R"("22:00-07:00")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuietHours::fromJson(Json::parse(c.json)), c.want) << c.json;
  }
  const QuietHours night{{22, 0}, {7, 0}};
  EXPECT_EQ(night.toJson().dump(), R"({"from":"22:00","to":"07:00"})");
  EXPECT_EQ(QuietHours::fromJson(Json::parse(night.toJson().dump())), night);
}

// Which instants are quiet and which boundary comes next, on ordinary days,
// across midnight and on both DST days.
TEST(QuietHoursTest, WindowsOnTheLocalClockAcrossMidnightAndDstDays) {
  ZoneRef zone;
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    int64_t at;
    bool quiet;
    int64_t next;
  };
  const Case cases[] = {
      // A January night, 22:00 to 07:00 CET.
      {"evening before the window", "22:00", "07:00", Utc(2027, 1, 5, 20, 59), false, Utc(2027, 1, 5, 21, 0)},
      {"the start is inside", "22:00", "07:00", Utc(2027, 1, 5, 21, 0), true, Utc(2027, 1, 6, 6, 0)},
      {"after midnight", "22:00", "07:00", Utc(2027, 1, 5, 23, 30), true, Utc(2027, 1, 6, 6, 0)},
      {"the last minute", "22:00", "07:00", Utc(2027, 1, 6, 5, 59), true, Utc(2027, 1, 6, 6, 0)},
      {"the end is outside", "22:00", "07:00", Utc(2027, 1, 6, 6, 0), false, Utc(2027, 1, 6, 21, 0)},
      // Office hours, not crossing midnight.
      {"inside office hours", "09:00", "17:00", Utc(2027, 1, 5, 11, 0), true, Utc(2027, 1, 5, 16, 0)},
      {"after office hours", "09:00", "17:00", Utc(2027, 1, 5, 16, 0), false, Utc(2027, 1, 6, 8, 0)},
      {"before office hours", "09:00", "17:00", Utc(2027, 1, 5, 7, 59), false, Utc(2027, 1, 5, 8, 0)},
      // Summer: the same clock times, an hour earlier in UTC.
      {"summer night", "22:00", "07:00", Utc(2027, 7, 1, 4, 59), true, Utc(2027, 7, 1, 5, 0)},

      // 28 March: the night from 22:00 CET to 07:00 CEST is eight hours.
      {"spring night, before the jump", "22:00", "07:00", Utc(2027, 3, 28, 0, 30), true, Utc(2027, 3, 28, 5, 0)},
      {"spring night, after the jump", "22:00", "07:00", Utc(2027, 3, 28, 4, 59), true, Utc(2027, 3, 28, 5, 0)},
      {"spring morning", "22:00", "07:00", Utc(2027, 3, 28, 5, 0), false, Utc(2027, 3, 28, 20, 0)},
      // An end the clock skips (02:30) comes when it jumps to 03:00.
      {"end in the gap, before", "01:30", "02:30", Utc(2027, 3, 28, 0, 59), true, Utc(2027, 3, 28, 1, 0)},
      {"end in the gap, after", "01:30", "02:30", Utc(2027, 3, 28, 1, 0), false, Utc(2027, 3, 28, 23, 30)},
      // A start the clock skips (02:15) comes when it jumps too.
      {"start in the gap, before", "02:15", "05:00", Utc(2027, 3, 28, 0, 59), false, Utc(2027, 3, 28, 1, 0)},
      {"start in the gap, after", "02:15", "05:00", Utc(2027, 3, 28, 1, 0), true, Utc(2027, 3, 28, 3, 0)},
      // A whole window in the gap does not happen that day.
      {"window in the gap", "02:10", "02:50", Utc(2027, 3, 28, 1, 0), false, Utc(2027, 3, 29, 0, 10)},

      // 31 October: the night from 22:00 CEST to 07:00 CET is ten hours.
      {"autumn night, late", "22:00", "07:00", Utc(2027, 10, 31, 5, 59), true, Utc(2027, 10, 31, 6, 0)},
      {"autumn morning", "22:00", "07:00", Utc(2027, 10, 31, 6, 0), false, Utc(2027, 10, 31, 21, 0)},
      // An end the clock shows twice ends the window at its first showing,
      // and the second showing does not open it again.
      {"end shown twice, first 02:15", "22:00", "02:30", Utc(2027, 10, 31, 0, 15), true, Utc(2027, 10, 31, 0, 30)},
      {"end shown twice, first 02:45", "22:00", "02:30", Utc(2027, 10, 31, 0, 45), false, Utc(2027, 10, 31, 21, 0)},
      {"end shown twice, second 02:15", "22:00", "02:30", Utc(2027, 10, 31, 1, 15), false, Utc(2027, 10, 31, 21, 0)},
      // A start shown twice starts at its first showing and stays.
      {"start shown twice, first 02:45", "02:30", "04:00", Utc(2027, 10, 31, 0, 45), true, Utc(2027, 10, 31, 3, 0)},
      {"start shown twice, second 02:15", "02:30", "04:00", Utc(2027, 10, 31, 1, 15), true, Utc(2027, 10, 31, 3, 0)},
      {"start shown twice, before", "02:30", "04:00", Utc(2027, 10, 31, 0, 29), false, Utc(2027, 10, 31, 0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + Berlin(c.at));
    const QuietHours hours = Hours(c.from, c.to);
    EXPECT_EQ(IsQuietAt(hours, c.at, zone.tz), c.quiet);
    auto next = NextQuietBoundary(hours, c.at, zone.tz);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, c.next) << "next boundary " << Berlin(*next) << ", want " << Berlin(c.next);
  }
}

// Following the boundaries one after the other from an instant finds each
// window's start and end in turn, and the state flips at every one of them.
TEST(QuietHoursTest, BoundariesAlternateThroughAWeekWithADstChange) {
  ZoneRef zone;
  for (const char* window : {"22:00-07:00", "09:00-17:00", "02:30-03:30", "00:00-23:59", "23:59-00:00"}) {
    SCOPED_TRACE(window);
    const std::string w = window;
    const QuietHours hours = Hours(w.substr(0, 5).c_str(), w.substr(6).c_str());
    int64_t at = Utc(2027, 10, 28, 12, 0);
    bool quiet = IsQuietAt(hours, at, zone.tz);
    int flips = 0;
    while (true) {
      auto next = NextQuietBoundary(hours, at, zone.tz);
      ASSERT_TRUE(next);
      ASSERT_GT(*next, at);
      if (*next >= Utc(2027, 11, 4, 12, 0)) break;
      ASSERT_EQ(IsQuietAt(hours, *next - 1, zone.tz), quiet) << "changed before " << Berlin(*next);
      const bool after = IsQuietAt(hours, *next, zone.tz);
      ASSERT_NE(after, quiet) << "no change at " << Berlin(*next);
      quiet = after;
      at = *next;
      ++flips;
    }
    EXPECT_EQ(flips, 14) << "a start and an end on each of seven days";
  }
}

// A clock shifted from the real one by a chosen amount: the scheduler's
// timer runs on the real wall clock for the same wait.
struct ShiftedClock {
  int64_t shiftMicros = 0;
  int64_t now() const { return g_get_real_time() + shiftMicros; }
  void set(int64_t unixSeconds) { shiftMicros = unixSeconds * G_USEC_PER_SEC - g_get_real_time(); }
};

QuietHoursScheduler::Options BerlinOptions(std::shared_ptr<ShiftedClock> clock) {
  return {[clock] { return clock->now(); }, [] { return g_time_zone_new_identifier(kBerlin); }};
}

TEST(QuietHoursSchedulerTest, TheTimerFiresAtTheBoundary) {
  auto clock = std::make_shared<ShiftedClock>();
  // A second and a half before 22:00 CET.
  clock->set(Utc(2027, 1, 5, 21, 0));
  clock->shiftMicros -= 1'500'000;
  QuietHoursScheduler scheduler(BerlinOptions(clock));
  int events = 0;
  auto subscription = scheduler.changes().listen([&] { ++events; });
  scheduler.setHours(Hours("22:00", "07:00"));
  EXPECT_FALSE(scheduler.quiet());
  EXPECT_EQ(scheduler.nextBoundary(), Utc(2027, 1, 5, 21, 0));
  ASSERT_TRUE(PumpUntil([&] { return scheduler.quiet(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(PumpUntil([&] { return events == 1; }));
  EXPECT_EQ(scheduler.nextBoundary(), Utc(2027, 1, 6, 6, 0)) << "armed for the end";

  scheduler.setHours(std::nullopt);
  EXPECT_FALSE(scheduler.quiet());
  EXPECT_EQ(scheduler.nextBoundary(), std::nullopt);
  ASSERT_TRUE(PumpUntil([&] { return events == 2; }));
}

// After a suspend (or any jump of the clock) rearm() takes the clock again:
// skipped boundaries count once, as the state they leave.
TEST(QuietHoursSchedulerTest, ARearmAfterSkippedBoundariesTakesTheStateOfNow) {
  auto clock = std::make_shared<ShiftedClock>();
  QuietHoursScheduler scheduler(BerlinOptions(clock));
  int events = 0;
  auto subscription = scheduler.changes().listen([&] { ++events; });
  clock->set(Utc(2027, 3, 27, 20, 0));  // 21:00 CET
  scheduler.setHours(Hours("22:00", "07:00"));
  ASSERT_FALSE(scheduler.quiet());

  struct Step {
    const char* what;
    int64_t to;
    bool quiet;
    int64_t next;
    int events;
  };
  const Step steps[] = {
      {"woke inside, past the start", Utc(2027, 3, 27, 23, 30), true, Utc(2027, 3, 28, 5, 0), 1},
      {"woke after the end, over the DST jump", Utc(2027, 3, 28, 9, 0), false, Utc(2027, 3, 28, 20, 0), 2},
      {"slept through a whole window", Utc(2027, 3, 29, 8, 0), false, Utc(2027, 3, 29, 20, 0), 2},
      {"the clock went back into last night", Utc(2027, 3, 28, 23, 0), true, Utc(2027, 3, 29, 5, 0), 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock->set(s.to);
    scheduler.rearm();
    EXPECT_EQ(scheduler.quiet(), s.quiet);
    EXPECT_EQ(scheduler.nextBoundary(), s.next);
    ASSERT_TRUE(PumpUntil([&] { return events >= s.events; }));
    runtime_test::Pump(std::chrono::milliseconds(20));
    EXPECT_EQ(events, s.events) << "one event per change, none without one";
  }
}

}  // namespace
}  // namespace korvel::app
