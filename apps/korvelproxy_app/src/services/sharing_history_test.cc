#include "src/services/sharing_history.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using runtime_test::ReadText;
using Clock = std::chrono::steady_clock;

CivilDate Day(int offset) {
  // Offsets from 1 December 2026; across the new year and February.
  GDate* d = g_date_new_dmy(1, G_DATE_DECEMBER, 2026);
  if (offset >= 0) {
    g_date_add_days(d, offset);
  } else {
    g_date_subtract_days(d, -offset);
  }
  CivilDate out{g_date_get_year(d), g_date_get_month(d), g_date_get_day(d)};
  g_date_free(d);
  return out;
}

TEST(SharingHistoryFormatTest, RoundTripAndEveryDamageReadsAsNothing) {
  const std::vector<DayUsage> days = {{Day(0), 5, 7}, {Day(1), 0, 0}, {Day(40), UINT64_MAX, 1}};
  const std::string text = SharingHistoryText(days);
  EXPECT_EQ(ParseSharingHistory(text), days);
  EXPECT_EQ(ParseSharingHistory(R"({"days": []})"), std::vector<DayUsage>()) << "no version is the first";

  const char* const kDamaged[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"version": 1})",
      R"({"version": 1, "days": {}})",
      R"({"version": 2, "days": []})",
      R"({"version": "1", "days": []})",
      R"({"days": [{"day": "2026-12-01", "shared": 1}]})",
      R"({"days": [{"day": "2026-12-01", "shared": -1, "used": 0}]})",
      R"({"days": [{"day": "2026-12-01", "shared": 1.5, "used": 0}]})",
      R"({"days": [{"day": "2026-12-01", "shared": "1", "used": 0}]})",
      R"({"days": [{"day": "2026-12-01", "shared": 1, "used": 18446744073709551616}]})",
      R"({"days": [{"day": "2026-02-30", "shared": 1, "used": 0}]})",
      R"({"days": [{"day": 20261201, "shared": 1, "used": 0}]})",
      R"({"days": [[ "2026-12-01", 1, 0 ]]})",
      // Twice the same day, or out of order: not what the app writes.
      R"({"days": [{"day": "2026-12-01", "shared": 1, "used": 0}, {"day": "2026-12-01", "shared": 1, "used": 0}]})",
      R"({"days": [{"day": "2026-12-02", "shared": 1, "used": 0}, {"day": "2026-12-01", "shared": 1, "used": 0}]})",
      "{\"days\": [{\"day\": \"2026-12-01\", \"shared\": 1, \"used\": 0, \"x\": \"\xff\"}]}",
  };
  for (const char* bad : kDamaged) {
    EXPECT_EQ(ParseSharingHistory(bad), std::nullopt) << bad;
  }

  // A longer list (another version's) keeps its newest days.
  std::vector<DayUsage> many;
  for (int i = 0; i < 80; ++i) many.push_back({Day(i), static_cast<uint64_t>(i), 0});
  auto kept = ParseSharingHistory(SharingHistoryText(many));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), kHistoryDays);
  EXPECT_EQ(kept->front().day, Day(80 - static_cast<int>(kHistoryDays)));
  EXPECT_EQ(kept->back().day, Day(79));
}

// A calendar and a save clock the test moves by hand.
struct FakeTime {
  CivilDate today = Day(0);
  Clock::time_point now = Clock::time_point() + 1000h;
};

class SharingHistoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<SharingHistory> Make(std::chrono::milliseconds interval = 30s) {
    auto history = std::make_shared<SharingHistory>(
        SharingHistory::Options{file_, [t = time_] { return t->today; }, [t = time_] { return t->now; }, interval});
    RunUntilDone(history->load());
    return history;
  }

  runtime_test::ScratchDirectory scratch_{"korvel-history-XXXXXX"};
  const std::string file_ = SharingHistory::FileIn(scratch_.path());
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
};

TEST_F(SharingHistoryTest, KeepsTheNewestDaysInOrderWhateverTheClockDoes) {
  auto history = Make();
  for (int i = 0; i < 70; ++i) {
    time_->today = Day(i);
    history->add(1000 + i, 10);
    history->add(1, 0);  // the same day again
  }
  ASSERT_EQ(history->days().size(), kHistoryDays);
  EXPECT_EQ(history->days().front().day, Day(70 - static_cast<int>(kHistoryDays)));
  EXPECT_EQ(history->days().back(), (DayUsage{Day(69), 1070, 10}));

  // The clock goes back ten days: that day gets its own figures in its
  // place, nothing is dropped for it and no day appears twice.
  time_->today = Day(59);
  history->add(5, 5);
  ASSERT_EQ(history->days().size(), kHistoryDays);
  EXPECT_EQ(history->days()[kHistoryDays - 11], (DayUsage{Day(59), 1060 + 5, 15}));
  // Back before everything kept: the oldest day of all, dropped at once.
  time_->today = Day(-400);
  history->add(5, 5);
  EXPECT_EQ(history->days().front().day, Day(70 - static_cast<int>(kHistoryDays)));
  for (size_t i = 1; i < history->days().size(); ++i) {
    ASSERT_LT(history->days()[i - 1].day, history->days()[i].day);
  }
  // A figure at the top saturates rather than wrapping round.
  time_->today = Day(69);
  history->add(UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(history->days().back().sharedBytes, UINT64_MAX);
  EXPECT_EQ(history->days().back().usedBytes, UINT64_MAX);

  // Everything kept survives a new start.
  RunUntilDone(history->flush());
  auto again = Make();
  EXPECT_EQ(again->days(), history->days());
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharingHistoryTest, WritesAtMostOncePerIntervalWhileGrowingAndAtFlush) {
  auto history = Make(30s);
  auto stored = [&] { return ParseSharingHistory(ReadText(file_)).value_or(std::vector<DayUsage>{}); };

  history->add(100, 1);
  EXPECT_FALSE(RunUntilDone(history->saveIfDue())) << "at once";
  time_->now += 29'999ms;
  history->add(100, 1);
  EXPECT_FALSE(RunUntilDone(history->saveIfDue())) << "before the interval since the first growth";
  EXPECT_FALSE(g_file_test(file_.c_str(), G_FILE_TEST_EXISTS));
  time_->now += 1ms;
  EXPECT_TRUE(RunUntilDone(history->saveIfDue()));
  EXPECT_EQ(stored(), (std::vector<DayUsage>{{Day(0), 200, 2}}));
  EXPECT_FALSE(RunUntilDone(history->saveIfDue())) << "nothing new";

  // Growth right after a write waits a full interval again.
  time_->now += 1s;
  history->add(50, 0);
  time_->now += 29s;
  EXPECT_FALSE(RunUntilDone(history->saveIfDue()));
  time_->now += 1s;
  EXPECT_TRUE(RunUntilDone(history->saveIfDue()));
  EXPECT_EQ(stored(), (std::vector<DayUsage>{{Day(0), 250, 2}}));

  // Stop and exit write at once.
  history->add(1, 1);
  RunUntilDone(history->flush());
  EXPECT_EQ(stored(), (std::vector<DayUsage>{{Day(0), 251, 3}}));
  EXPECT_FALSE(history->unsaved());
}

TEST_F(SharingHistoryTest, ItsOwnTimerWritesAfterTheInterval) {
  auto history = std::make_shared<SharingHistory>(
      SharingHistory::Options{file_, [t = time_] { return t->today; }, &Clock::now, 200ms});
  // Counted before the file was read: kept, and written only once it was.
  history->add(7, 0);
  ASSERT_EQ(g_mkdir_with_parents((scratch_.path() + "/KorvelProxy").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents(file_.c_str(), SharingHistoryText({{Day(-1), 3, 4}}).c_str(), -1, nullptr));
  RunUntilDone(history->load());
  const std::vector<DayUsage> want = {{Day(-1), 3, 4}, {Day(0), 7, 0}};
  EXPECT_EQ(history->days(), want);
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return ParseSharingHistory(ReadText(file_)) == want; }));
  EXPECT_FALSE(history->unsaved());
}

// Whatever stands in the file's place is set aside at once, the history
// starts empty, and the next write puts a good file there.
TEST_F(SharingHistoryTest, DamagedOversizedOrForeignFilesAreSetAside) {
  ASSERT_EQ(g_mkdir_with_parents((scratch_.path() + "/KorvelProxy").c_str(), 0700), 0);
  const std::string target = scratch_.path() + "/elsewhere.json";
  const std::string good = SharingHistoryText({{Day(0), 1, 1}});
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"text that is not JSON", [&] { std::ofstream(file_) << "{\"days\": [{\"day\": "; }},
      {"days out of order",
       [&] {
         std::ofstream(file_) << SharingHistoryText({{Day(1), 1, 1}, {Day(0), 1, 1}});
       }},
      // Sparse: refused by its size, never read.
      {"a gigabyte",
       [&] {
         std::ofstream(file_) << good;
         ASSERT_EQ(truncate(file_.c_str(), int64_t{1} << 30), 0);
       }},
      {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }},
      // A good file behind a link is not ours to read or replace.
      {"a link to another file",
       [&] {
         std::ofstream(target) << good;
         ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(g_mkdir(file_.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + file_ + "' '" + file_ + ".damaged' '" + target + "'").c_str()), 0);
    c.make();
    auto history = Make();
    EXPECT_TRUE(history->days().empty());
    EXPECT_FALSE(g_file_test(file_.c_str(), G_FILE_TEST_EXISTS)) << "still in place";
    EXPECT_TRUE(g_file_test((file_ + ".damaged").c_str(), G_FILE_TEST_EXISTS)) << "not kept for a look";
    history->add(9, 9);
    RunUntilDone(history->flush());
    EXPECT_EQ(ParseSharingHistory(ReadText(file_)), (std::vector<DayUsage>{{Day(0), 9, 9}}));
    if (g_file_test(target.c_str(), G_FILE_TEST_EXISTS)) {
      EXPECT_EQ(ReadText(target), good) << "the link's target";
    }
  }
}

TEST_F(SharingHistoryTest, AFailedWriteKeepsTheFiguresForTheNextTry) {
  ASSERT_EQ(g_mkdir_with_parents((scratch_.path() + "/KorvelProxy").c_str(), 0700), 0);
  auto history = Make();
  history->add(4, 4);
  // A folder appears where the file goes: the write cannot replace it.
  ASSERT_EQ(g_mkdir(file_.c_str(), 0700), 0);
  RunUntilDone(history->flush());
  EXPECT_TRUE(history->unsaved());
  ASSERT_EQ(g_rmdir(file_.c_str()), 0);
  RunUntilDone(history->flush());
  EXPECT_FALSE(history->unsaved());
  EXPECT_EQ(ParseSharingHistory(ReadText(file_)), (std::vector<DayUsage>{{Day(0), 4, 4}}));
}

}  // namespace
}  // namespace korvel::app
