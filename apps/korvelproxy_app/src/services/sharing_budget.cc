/*
 * Works out monthly budget periods and keeps one period's byte count in a JSON file. ResetIn
 * places the reset day within a month, and both period bounds are built on it, choosing between
 * this month and a neighbour. Reading checks the shape and the date and reports anything unusable
 * as no record, while write errors reach the caller.
 */
#include "src/services/sharing_budget.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "src/services/app_preferences.h"
#include "src/support/app_error.h"
#include "src/support/file_util.h"
#include "src/support/json_decode.h"

namespace korvel::app {

namespace {
constexpr char kPeriodStart[] = "period_start";
constexpr char kSharedBytes[] = "shared_bytes";
// Bounds what read() loads; one date and one number need far less.
constexpr size_t kMaxFileSize = 4096;
}  // namespace

std::string CivilDate::iso() const {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::optional<CivilDate> CivilDate::fromIso(const std::string& text) {
  CivilDate d;
  char tail = 0;
  // The count must be exactly 3: in "2026-2-01x", also ten characters long, the x fills tail and
  // makes it 4.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &d.year, &d.month, &d.day, &tail) != 3) {
    return std::nullopt;
  }
  // The month test comes before DaysInMonth, so GLib is only asked about months 1 to 12.
  if (d.year < 1970 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > DaysInMonth(d.year, d.month)) {
    return std::nullopt;
  }
  return d;
}

CivilDate LocalToday() {
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  return {g_date_time_get_year(now), g_date_time_get_month(now), g_date_time_get_day_of_month(now)};
}

int DaysInMonth(int year, int month) {
  return g_date_get_days_in_month(static_cast<GDateMonth>(month), static_cast<GDateYear>(year));
}

namespace {
CivilDate ResetIn(int year, int month, int resetDay) {
  // Clamped to 1..31 first, then cut to the month's length: day 31 gives 28 in February 2027, and
  // day 0 gives 1.
  return {year, month, std::min(std::clamp(resetDay, 1, 31), DaysInMonth(year, month))};
}
CivilDate MonthBefore(int year, int month, int resetDay) {
  return month == 1 ? ResetIn(year - 1, 12, resetDay) : ResetIn(year, month - 1, resetDay);
}
CivilDate MonthAfter(int year, int month, int resetDay) {
  return month == 12 ? ResetIn(year + 1, 1, resetDay) : ResetIn(year, month + 1, resetDay);
}
}  // namespace

CivilDate BudgetPeriodStart(CivilDate today, int resetDay) {
  CivilDate thisMonth = ResetIn(today.year, today.month, resetDay);
  return today >= thisMonth ? thisMonth : MonthBefore(today.year, today.month, resetDay);
}

CivilDate NextBudgetReset(CivilDate today, int resetDay) {
  CivilDate thisMonth = ResetIn(today.year, today.month, resetDay);
  // Strict where BudgetPeriodStart uses >=, so start <= today < next holds. On 2027-02-28 with
  // reset day 31 the next reset is 31 March, because the month after starts again from 31 and not
  // from the shortened 28.
  return today < thisMonth ? thisMonth : MonthAfter(today.year, today.month, resetDay);
}

uint64_t BudgetBytes(double gigabytes) {
  // Written as a negation so that NaN gives 0 too.
  if (!(gigabytes > 0)) return 0;
  return static_cast<uint64_t>(std::llround(gigabytes * static_cast<double>(kBytesPerGb)));
}

std::string FileSharingBudgetStore::path() const { return AppDataFile(root_, "sharing-usage.json"); }

Task<std::optional<SharingBudgetRecord>> FileSharingBudgetStore::read() {
  try {
    auto text = co_await ReadFileIfExists(path(), {.maxBytes = kMaxFileSize});
    if (!text) co_return std::nullopt;
    Json j = ParseJsonStrict(*text);
    if (!j.is_object()) co_return std::nullopt;
    auto start = j.find(kPeriodStart);
    auto bytes = j.find(kSharedBytes);
    // The parser stores whole numbers from 0 up as unsigned, so -5 and 1.5 are both turned down
    // here.
    if (start == j.end() || !start->is_string() || bytes == j.end() || !bytes->is_number_unsigned()) {
      co_return std::nullopt;
    }
    auto date = CivilDate::fromIso(start->get<std::string>());
    if (!date) co_return std::nullopt;
    co_return SharingBudgetRecord{*date, bytes->get<uint64_t>()};
  } catch (const std::exception&) {
    // A damaged record counts as none; the next write replaces it.
    co_return std::nullopt;
  }
}

Task<void> FileSharingBudgetStore::write(SharingBudgetRecord record) {
  std::string file = path();
  // The folder may not exist before the first write.
  MakeParentFolders(file, 0700);
  OrderedJson j = OrderedJson::object();
  j[kPeriodStart] = record.periodStart.iso();
  j[kSharedBytes] = record.sharedBytes;
  co_await WriteFileDurably(file, j.dump(), 0600);
}

}  // namespace korvel::app
