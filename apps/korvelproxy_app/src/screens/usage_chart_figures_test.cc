/*
 * Feeds hand-made histories to ComputeUsageChart and compares the bars, ticks, totals and texts it
 * returns, with no widget involved. The first test runs a table of cases against one fixed day,
 * the second reads the printed and spoken texts, and the third takes byte counts to the top of
 * uint64_t. The tests share only the constants and TickLabels().
 */
#include "src/screens/usage_chart_figures.h"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

// Decimal units, as the expected texts have them: 1200 * kMB reads as 1.2 GB.
constexpr uint64_t kMB = 1'000'000;
constexpr uint64_t kGB = 1'000'000'000;
// Early January, so the 30-day window crosses the end of a month and of a year: 27 days of
// December and 3 of January.
constexpr CivilDate kToday{2027, 1, 3};

std::vector<std::string> TickLabels(const UsageChartFigures& f) {
  std::vector<std::string> out;
  for (const ChartTick& t : f.ticks) out.push_back(t.label);
  return out;
}

// A planted history around the 30 days that end on 3 January 2027 (the
// first shown is 5 December), read back through the chart's figures.
TEST(UsageChartFiguresTest, PlantedHistoriesGiveTheirDaysScalesAndTotals) {
  // budgetLine is a height on the chart, from 0 to 1, not a number of bytes.
  struct Case {
    const char* what;
    std::vector<DayUsage> days;
    std::optional<UsageChartInput::Budget> budget;
    double scaleBytes;
    std::vector<std::string> ticks;
    uint64_t totalShared;
    uint64_t totalUsed;
    std::optional<double> budgetLine;
  };
  // The scale is a round figure at or above the highest day: 1200 MB gives 1.5 GB with ticks 500
  // MB apart. A budget of 31 GB from 15 December to 15 January covers 31 days, so a day's share is
  // 1 GB: the line stands at 1.0 on a 1 GB scale and at 0.5 on a 2 GB one.
  const Case cases[] = {
      {"nothing recorded", {}, std::nullopt, 1.0 * kMB, {"0", "500 kB", "1 MB"}, 0, 0, std::nullopt},
      {"days outside the window do not count",
       {{{2026, 11, 20}, 9 * kGB, 9 * kGB},
        {{2026, 12, 4}, 9 * kGB, 9 * kGB},  // the day before the first shown
        {{2026, 12, 5}, 100 * kMB, 20 * kMB},
        {{2026, 12, 31}, 1200 * kMB, 300 * kMB},
        {{2027, 1, 3}, 50 * kMB, 700 * kMB},
        {{2027, 1, 9}, 9 * kGB, 9 * kGB}},  // written before the clock went back
       std::nullopt,
       1.5 * kGB,
       {"0", "500 MB", "1 GB", "1.5 GB"},
       1350 * kMB,
       1020 * kMB,
       std::nullopt},
      {"the budget's share of a day sets the scale when it is the highest",
       {{{2027, 1, 2}, 200 * kMB, 0}},
       UsageChartInput::Budget{31 * kGB, {2026, 12, 15}, {2027, 1, 15}, 5 * kGB},
       1.0 * kGB,
       {"0", "500 MB", "1 GB"},
       200 * kMB,
       0,
       1.0},
      {"a day above the budget's share",
       {{{2027, 1, 2}, 1800 * kMB, 10 * kMB}},
       UsageChartInput::Budget{31 * kGB, {2026, 12, 15}, {2027, 1, 15}, 5 * kGB},
       2.0 * kGB,
       {"0", "500 MB", "1 GB", "1.5 GB", "2 GB"},
       1800 * kMB,
       10 * kMB,
       0.5},
      {"small figures",
       {{{2027, 1, 3}, 730, 0}},
       std::nullopt,
       800,
       {"0", "200 B", "400 B", "600 B", "800 B"},
       730,
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsageChartFigures f = ComputeUsageChart({c.days, kToday, c.budget});
    // Fatal, because front() and back() below need a bar to exist.
    ASSERT_EQ(f.bars.size(), static_cast<size_t>(kChartDays));
    EXPECT_EQ(f.bars.front().day, (CivilDate{2026, 12, 5}));
    EXPECT_EQ(f.bars.back().day, kToday);
    EXPECT_DOUBLE_EQ(f.scaleBytes, c.scaleBytes);
    EXPECT_EQ(TickLabels(f), c.ticks);
    EXPECT_DOUBLE_EQ(f.ticks.back().fraction, 1.0);
    EXPECT_EQ(f.totalShared, c.totalShared);
    EXPECT_EQ(f.totalUsed, c.totalUsed);
    EXPECT_EQ(f.empty, c.totalShared == 0 && c.totalUsed == 0);
    ASSERT_EQ(f.budgetLine.has_value(), c.budgetLine.has_value());
    if (c.budgetLine) {
      EXPECT_DOUBLE_EQ(*f.budgetLine, *c.budgetLine);
    }
    for (const ChartBar& bar : f.bars) {
      // Heights are shares of the scale, not of the tallest bar: 1200 MB on 1.5 GB is 0.8.
      EXPECT_DOUBLE_EQ(bar.shared, static_cast<double>(bar.sharedBytes) / c.scaleBytes);
      EXPECT_DOUBLE_EQ(bar.used, static_cast<double>(bar.usedBytes) / c.scaleBytes);
    }
    EXPECT_EQ(f.periodText, "5 December – 3 January");
  }
}

TEST(UsageChartFiguresTest, EachDayIsNamedForScreenReadersAndEveryWeekIsLabelled) {
  const UsageChartFigures f =
      ComputeUsageChart({{{{2026, 12, 31}, 1200 * kMB, 300 * kMB}},
                         kToday,
                         UsageChartInput::Budget{31 * kGB, {2026, 12, 15}, {2027, 1, 15}, 3'200 * kMB}});
  // Bar 0 is 5 December, so 26 days on is 31 December.
  EXPECT_EQ(f.bars[26].description, "31 December: 1.2 GB carried for others, 300.0 MB used through the tunnel");
  EXPECT_EQ(f.bars[0].description, "5 December: 0 B carried for others, 0 B used through the tunnel");
  std::vector<std::string> labelled;
  for (const ChartBar& bar : f.bars) {
    if (!bar.label.empty()) labelled.push_back(bar.label);
  }
  // Counted back from 3 January in sevens: 27, 20, 13 and 6 December.
  EXPECT_EQ(labelled, (std::vector<std::string>{"6", "13", "20", "27", "3"})) << "today and every week back";
  EXPECT_EQ(f.totalSharedText, "1.2 GB");
  EXPECT_EQ(f.budgetText, "Budget: 1.0 GB a day (31 GB a month)");
  // The 3.2 GB is the budget's own count, not the window's total of 1.2 GB.
  EXPECT_EQ(f.budgetUsageText, "3.2 GB of 31 GB since 15 December");
  EXPECT_EQ(f.summary,
            "5 December – 3 January: 1.2 GB carried for others and 300.0 MB used through the tunnel. "
            "Budget: 1.0 GB a day (31 GB a month).");
}

// Sums that wrapped would come out tiny: UINT64_MAX + UINT64_MAX + 5 gives 3, and UINT64_MAX + 1
// gives 0. The totals must stay at the maximum instead. The budget starts and ends on the same
// day, so its daily share cannot rest on a plain division by the days between.
TEST(UsageChartFiguresTest, FiguresAtTheTopNeitherWrapNorOverflowTheChart) {
  // Across the year's end and a short month; the largest figures a file
  // can hold.
  const UsageChartFigures f = ComputeUsageChart(
      {{{{2027, 2, 27}, UINT64_MAX, UINT64_MAX}, {{2027, 2, 28}, UINT64_MAX, 1}, {{2027, 3, 1}, 5, 0}},
       {2027, 3, 1},
       UsageChartInput::Budget{1'000'000 * kGB, {2027, 3, 1}, {2027, 3, 1}, UINT64_MAX}});
  // 1 March, the 28 days of February and 31 January make the 30.
  EXPECT_EQ(f.bars.front().day, (CivilDate{2027, 1, 31}));
  EXPECT_EQ(f.totalShared, UINT64_MAX);
  EXPECT_EQ(f.totalUsed, UINT64_MAX);
  for (const ChartBar& bar : f.bars) {
    EXPECT_GE(bar.shared, 0);
    EXPECT_LE(bar.shared, 1);
    EXPECT_LE(bar.used, 1);
  }
  EXPECT_GE(f.scaleBytes, static_cast<double>(UINT64_MAX));
  ASSERT_TRUE(f.budgetLine);
  EXPECT_LE(*f.budgetLine, 1);
}

}  // namespace
}  // namespace korvel::app
