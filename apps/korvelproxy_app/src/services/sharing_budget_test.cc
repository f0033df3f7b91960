/*
 * Covers the period arithmetic, the date parser and the file store. The store tests work in a
 * scratch folder and write through the store, then put damaged text or other kinds of file at the
 * record's path. Both must read as nothing, and a later write must bring the record back wherever
 * the path can be replaced. Reads that might hang go through ReadWithin, which fails the test
 * instead of blocking it.
 */
#include "src/services/sharing_budget.h"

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

TEST(BudgetPeriodTest, ResetDaysAcrossShortMonthsAndYears) {
  struct Case {
    CivilDate today;
    int resetDay;
    CivilDate start;
    CivilDate next;
  };
  const Case cases[] = {
      {{2026, 12, 16}, 1, {2026, 12, 1}, {2027, 1, 1}},
      {{2026, 12, 1}, 1, {2026, 12, 1}, {2027, 1, 1}},   // the reset day itself starts a period
      {{2026, 12, 14}, 15, {2026, 11, 15}, {2026, 12, 15}},
      {{2027, 1, 10}, 15, {2026, 12, 15}, {2027, 1, 15}},  // back over the new year
      {{2027, 2, 28}, 31, {2027, 2, 28}, {2027, 3, 31}},   // February's last day stands in for the 31st
      {{2027, 2, 27}, 31, {2027, 1, 31}, {2027, 2, 28}},
      {{2028, 2, 28}, 30, {2028, 1, 30}, {2028, 2, 29}},   // leap year
      {{2027, 3, 30}, 31, {2027, 2, 28}, {2027, 3, 31}},
      {{2027, 4, 30}, 31, {2027, 4, 30}, {2027, 5, 31}},
  };
  // The row for 2027-03-30 with day 31 shows the fallback: March's reset has not come, so the
  // period began on February's last day, the 28th.
  for (const Case& c : cases) {
    EXPECT_EQ(BudgetPeriodStart(c.today, c.resetDay), c.start) << c.today.iso() << " day " << c.resetDay;
    EXPECT_EQ(NextBudgetReset(c.today, c.resetDay), c.next) << c.today.iso() << " day " << c.resetDay;
  }
}

TEST(BudgetPeriodTest, DatesParseStrictly) {
  EXPECT_EQ(CivilDate::fromIso("2026-02-01"), (CivilDate{2026, 2, 1}));
  // "2026-02-30" has the right shape and fails on the month's length; "2026-2-1" and "2026-02-01x"
  // fail on their size, 8 and 11 characters.
  for (const char* bad : {"2026-02-30", "2026-13-01", "2026-2-1", "2026-02-01x", "", "0000-01-01", "abcd-ef-gh"}) {
    EXPECT_FALSE(CivilDate::fromIso(bad)) << bad;
  }
  EXPECT_EQ(BudgetBytes(2.5), 2'500'000'000u);
  EXPECT_EQ(BudgetBytes(0), 0u);
  EXPECT_EQ(BudgetBytes(-1), 0u);
}

class BudgetStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, which is initialised from it.
  runtime_test::ScratchDirectory scratch_{"korvel-budget-XXXXXX"};
  const std::string root_ = scratch_.path();
};

TEST_F(BudgetStoreTest, RoundTripIsPrivateAndDamageReadsAsNothing) {
  FileSharingBudgetStore store(root_);
  EXPECT_EQ(RunUntilDone(store.read()), std::nullopt) << "no file yet";
  // A count above 32 bits, so a narrower type anywhere on the way would show.
  SharingBudgetRecord record{{2026, 12, 1}, 12'345'678'901u};
  RunUntilDone(store.write(record));
  EXPECT_EQ(RunUntilDone(store.read()), record);
  struct stat st{};
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first two are not complete JSON and the third is no object; the rest are objects with a
  // missing count, a negative or fractional one, an impossible date, or a number for the date.
  for (const char* text : {"", "{", "[]", R"({"period_start": "2026-12-01"})",
                           R"({"period_start": "2026-12-01", "shared_bytes": -5})",
                           R"({"period_start": "2026-12-01", "shared_bytes": 1.5})",
                           R"({"period_start": "2026-02-30", "shared_bytes": 5})",
                           R"({"period_start": 20261201, "shared_bytes": 5})"}) {
    std::ofstream(store.path(), std::ios::trunc) << text;
    EXPECT_EQ(RunUntilDone(store.read()), std::nullopt) << text;
  }
  // A damaged record is replaced by the next write.
  RunUntilDone(store.write(record));
  EXPECT_EQ(RunUntilDone(store.read()), record);
}

// Runs a read on the loop for at most a few seconds; nothing when it has
// not finished by then.
template <typename T>
std::optional<T> ReadWithin(Task<T> task) {
  // Shared with the coroutine, so a read that finishes after the deadline still has a live place
  // to store its result.
  auto result = std::make_shared<std::optional<T>>();
  // The lambda captures nothing: it is destroyed at the end of this statement, while parameters
  // live on in the coroutine's frame.
  Spawn([](Task<T> t, std::shared_ptr<std::optional<T>> out) -> Task<void> {
    out->emplace(co_await std::move(t));
  }(std::move(task), result));
  // In microseconds. The loop below polls without blocking, so the deadline is noticed even when
  // no event arrives.
  const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!*result && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  // Empty means not finished; a finished read that found no record is a filled outer optional
  // holding an empty inner one.
  return *result;
}

TEST_F(BudgetStoreTest, WhatStandsInPlaceOfTheRecordReadsAsNothingAtOnce) {
  FileSharingBudgetStore store(root_);
  const std::string file = store.path();
  // No write has created the folder yet, and the cases place their files in it directly.
  ASSERT_EQ(g_mkdir_with_parents((root_ + "/KorvelProxy").c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool replaceable;  // the next write puts a record in its place
  };
  const Case cases[] = {
      // A FIFO with no writer: reading must not wait for one.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, true},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((root_ + "/fifo").c_str(), file.c_str()), 0);
       },
       true},
      // Gigabytes (sparse here): refused by its size, never loaded.
      {"a file of a gigabyte",
       [&] {
         std::ofstream(file) << R"({"period_start": "2026-12-01", "shared_bytes": 5})";
         ASSERT_EQ(truncate(file.c_str(), int64_t{1} << 30), 0);
       },
       true},
      {"a folder", [&] { ASSERT_EQ(g_mkdir(file.c_str(), 0700), 0); }, false},
  };
  const SharingBudgetRecord record{{2026, 12, 1}, 77};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers must go first, as mkfifo and symlink fail on a name that exists.
    ASSERT_EQ(system(("rm -rf '" + file + "' '" + root_ + "/fifo'").c_str()), 0);
    c.make();
    auto read = ReadWithin(store.read());
    ASSERT_TRUE(read) << "the read did not finish";
    EXPECT_EQ(*read, std::nullopt);
    // A file cannot be renamed over a folder, so that case checks the read alone.
    if (c.replaceable) {
      RunUntilDone(store.write(record));
      EXPECT_EQ(RunUntilDone(store.read()), record);
    }
  }
}

}  // namespace
}  // namespace korvel::app
