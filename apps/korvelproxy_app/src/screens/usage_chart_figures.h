// The usage chart's figures without widgets: which days it shows, the scale
// and its labels, the budget's line and the texts beside and behind the
// chart (totals, each day's figures for screen readers). The widget only
// draws what this computes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/services/sharing_budget.h"
#include "src/services/sharing_history.h"

namespace korvel::app {

inline constexpr int kChartDays = 30;

struct UsageChartInput {
  // The history, oldest first (SharingHistory::days()).
  std::vector<DayUsage> days;
  CivilDate today;
  // With a monthly budget.
  struct Budget {
    uint64_t bytes = 0;
    CivilDate periodStart;
    CivilDate nextReset;
    // What the budget counts so far this period.
    uint64_t sharedThisPeriod = 0;
  };
  std::optional<Budget> budget;
};

struct ChartBar {
  CivilDate day;
  uint64_t sharedBytes = 0;
  uint64_t usedBytes = 0;
  // Heights as parts of the scale, 0 to 1.
  double shared = 0;
  double used = 0;
  // Under the axis: the day of the month on every seventh day back from
  // today, else "".
  std::string label;
  // "3 January: 1.2 GB carried for others, 300.0 MB used through the tunnel".
  std::string description;
};

struct ChartTick {
  double fraction = 0;
  std::string label;  // "500 MB", "1.5 GB"
};

struct UsageChartFigures {
  // kChartDays bars, oldest first, the last one today; days without figures
  // are zero.
  std::vector<ChartBar> bars;
  // The top of the scale in bytes, a round figure at or above every bar and
  // the budget's line.
  double scaleBytes = 0;
  // 0 and each round step up to the top.
  std::vector<ChartTick> ticks;
  // The budget's share of a day (the month's budget spread over the days of
  // its period), as a part of the scale; nothing without a budget.
  std::optional<double> budgetLine;
  std::string budgetText;       // "Budget: 1.0 GB a day (31 GB a month)", or ""
  std::string budgetUsageText;  // "3.2 GB of 31 GB since 15 December", or ""
  uint64_t totalShared = 0;
  uint64_t totalUsed = 0;
  std::string totalSharedText;
  std::string totalUsedText;
  std::string periodText;  // "5 December – 3 January"
  // Nothing counted on any of the days shown.
  bool empty = true;
  // One sentence on the whole period, for the chart's accessible description.
  std::string summary;
};

UsageChartFigures ComputeUsageChart(const UsageChartInput& input);

// A round amount of bytes without needless decimals: "0", "500 MB", "1.5 GB".
std::string formatAxisBytes(double bytes);

}  // namespace korvel::app
