/*
 * Turns a usage history, today's date and an optional budget into the bars, scale and texts of the
 * chart. ComputeUsageChart() first lays out a fixed window of days, then adds the history into it,
 * and only then looks for the highest figure. The order matters: the scale is derived from that
 * highest figure, budget included, and the bar heights and budget line are fractions of the
 * finished scale.
 */
#include "src/screens/usage_chart_figures.h"
#include "internal/status/status_lines.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "src/screens/screen_logic.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// An empty chart still has a scale: 0 to 1 MB.
constexpr double kEmptyScaleBytes = 1'000'000;
// The scale has two to four steps.
constexpr int kTargetSteps = 4;
constexpr int kLabelEvery = 7;

// The caller frees the result with g_date_free(). The date must exist in the calendar, as GLib
// refuses others.
GDate* NewDate(CivilDate d) {
  return g_date_new_dmy(static_cast<GDateDay>(d.day), static_cast<GDateMonth>(d.month), static_cast<GDateYear>(d.year));
}

// GLib takes unsigned day counts, hence the two branches. 3 January with -29 gives 5 December.
CivilDate AddDays(CivilDate d, int days) {
  GDate* date = NewDate(d);
  if (days >= 0) {
    g_date_add_days(date, static_cast<guint>(days));
  } else {
    g_date_subtract_days(date, static_cast<guint>(-days));
  }
  CivilDate out{g_date_get_year(date), g_date_get_month(date), g_date_get_day(date)};
  g_date_free(date);
  return out;
}

// Negative when the second date is the earlier one; 15 December to 15 January is 31.
int DaysBetween(CivilDate from, CivilDate to) {
  GDate* a = NewDate(from);
  GDate* b = NewDate(to);
  const int days = g_date_days_between(a, b);
  g_date_free(a);
  g_date_free(b);
  return days;
}

// The smallest 1, 2 or 5 times a power of ten at or above the value.
double RoundStep(double value) {
  // Written as a negation so that NaN also ends here, and log10 below sees only values above 1.
  if (!(value > 1)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    // The tolerance absorbs floating point error, so a value meant to be exactly 2 times a power
    // is not pushed up to 5.
    if (m * power >= value * (1 - 1e-12)) return m * power;
  }
  return 10 * power;
}

}  // namespace

std::string formatAxisBytes(double bytes) {
  if (!(bytes > 0)) return "0";
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB"};
  double unit = 1;
  size_t i = 0;
  // Units stop at GB, so larger amounts stay in GB with a bigger number: 1,500,000,000 is divided
  // three times to 1.5.
  while (i + 1 < std::size(kUnits) && bytes >= unit * 1000) {
    unit *= 1000;
    ++i;
  }
  return formatDecimal(bytes / unit, 1) + " " + kUnits[i];
}

UsageChartFigures ComputeUsageChart(const UsageChartInput& input) {
  UsageChartFigures f;
  const CivilDate first = AddDays(input.today, -(kChartDays - 1));
  f.bars.reserve(kChartDays);
  for (int i = 0; i < kChartDays; ++i) {
    ChartBar bar;
    bar.day = AddDays(first, i);
    // Counted back from today, so the last bar has a label: with 30 days these are indexes 29, 22,
    // 15, 8 and 1.
    if ((kChartDays - 1 - i) % kLabelEvery == 0) bar.label = std::to_string(bar.day.day);
    f.bars.push_back(std::move(bar));
  }
  // Days outside the window (older ones, and later ones a clock that went
  // back left) are not shown.
  for (const DayUsage& d : input.days) {
    if (d.day < first || input.today < d.day) continue;
    // The check above keeps this index within 0 to 29. Several entries for one day add up in the
    // same bar.
    ChartBar& bar = f.bars[static_cast<size_t>(DaysBetween(first, d.day))];
    bar.sharedBytes = status::SaturatingAdd(bar.sharedBytes, d.sharedBytes);
    bar.usedBytes = status::SaturatingAdd(bar.usedBytes, d.usedBytes);
  }

  double highest = 0;
  for (ChartBar& bar : f.bars) {
    f.totalShared = status::SaturatingAdd(f.totalShared, bar.sharedBytes);
    f.totalUsed = status::SaturatingAdd(f.totalUsed, bar.usedBytes);
    // The two bars stand side by side, so each counts alone and not their sum.
    highest = std::max({highest, static_cast<double>(bar.sharedBytes), static_cast<double>(bar.usedBytes)});
    bar.description =
        FormatText(_("%s: %s carried for others, %s used through the tunnel"), formatDayAndMonth(bar.day).c_str(),
                   formatBytes(bar.sharedBytes).c_str(), formatBytes(bar.usedBytes).c_str());
  }
  // A budget does not count here: with a budget but no traffic the chart is still empty.
  f.empty = f.totalShared == 0 && f.totalUsed == 0;

  std::optional<double> budgetPerDay;
  if (input.budget && input.budget->bytes > 0) {
    // At least one day, so a reset on or before the start cannot cause a division by zero or a
    // negative share. 31 GB over 31 days is 1 GB a day.
    const int periodDays = std::max(1, DaysBetween(input.budget->periodStart, input.budget->nextReset));
    budgetPerDay = static_cast<double>(input.budget->bytes) / periodDays;
    highest = std::max(highest, *budgetPerDay);
    f.budgetText = FormatText(_("Budget: %s a day (%s a month)"), formatBytes(std::llround(*budgetPerDay)).c_str(),
                              formatAxisBytes(static_cast<double>(input.budget->bytes)).c_str());
    f.budgetUsageText = FormatText(_("%s of %s since %s"), formatBytes(input.budget->sharedThisPeriod).c_str(),
                                   formatAxisBytes(static_cast<double>(input.budget->bytes)).c_str(),
                                   formatDayAndMonth(input.budget->periodStart).c_str());
  }

  if (highest <= 0) highest = kEmptyScaleBytes;
  // Rounding a quarter of the highest figure upwards gives at most four steps. For 1.2 GB the
  // quarter is 300 MB and the step 500 MB; 2.4 steps round up to 3, so the top is 1.5 GB.
  const double step = RoundStep(highest / kTargetSteps);
  const int steps = std::max(1, static_cast<int>(std::ceil(highest / step * (1 - 1e-12))));
  f.scaleBytes = step * steps;
  for (int i = 0; i <= steps; ++i) {
    f.ticks.push_back({static_cast<double>(i) / steps, formatAxisBytes(step * i)});
  }
  // The tolerances above can leave the highest figure a hair over the top, hence the clamp.
  auto part = [&](double bytes) { return std::clamp(bytes / f.scaleBytes, 0.0, 1.0); };
  for (ChartBar& bar : f.bars) {
    bar.shared = part(static_cast<double>(bar.sharedBytes));
    bar.used = part(static_cast<double>(bar.usedBytes));
  }
  if (budgetPerDay) f.budgetLine = part(*budgetPerDay);

  f.totalSharedText = formatBytes(f.totalShared);
  f.totalUsedText = formatBytes(f.totalUsed);
  // Translators: a range of two days, "5 December – 3 January".
  f.periodText =
      FormatText(C_("date range", "%s – %s"), formatDayAndMonth(first).c_str(), formatDayAndMonth(input.today).c_str());
  f.summary = FormatText(_("%s: %s carried for others and %s used through the tunnel."), f.periodText.c_str(),
                         f.totalSharedText.c_str(), f.totalUsedText.c_str());
  if (!f.budgetText.empty()) f.summary += " " + f.budgetText + ".";
  return f;
}

}  // namespace korvel::app
