// The monthly sharing budget: which period a day belongs to, and the small
// state file that carries the period's shared bytes across restarts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "src/support/task.h"

namespace korvel::app {

// A day of the local calendar.
struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
  // "2026-02-01".
  std::string iso() const;
  static std::optional<CivilDate> fromIso(const std::string& text);
};

// Today in the local time zone.
CivilDate LocalToday();
int DaysInMonth(int year, int month);
// The first day of the budget period holding `today`: the reset day of this
// month once it has come (a short month's last day standing in for a later
// day), else the previous month's.
CivilDate BudgetPeriodStart(CivilDate today, int resetDay);
// The first day of the next period.
CivilDate NextBudgetReset(CivilDate today, int resetDay);

inline constexpr uint64_t kBytesPerGb = 1'000'000'000;
uint64_t BudgetBytes(double gigabytes);

struct SharingBudgetRecord {
  CivilDate periodStart;
  uint64_t sharedBytes = 0;
  bool operator==(const SharingBudgetRecord&) const = default;
};

class SharingBudgetStore {
 public:
  virtual ~SharingBudgetStore() = default;
  // Nothing when there is no usable record; never fails.
  virtual Task<std::optional<SharingBudgetRecord>> read() = 0;
  // Fails on file errors.
  virtual Task<void> write(SharingBudgetRecord record) = 0;
};

// root (or the current directory) + "/KorvelProxy/sharing-usage.json",
// replaced in one step on each write.
class FileSharingBudgetStore : public SharingBudgetStore {
 public:
  explicit FileSharingBudgetStore(std::optional<std::string> root) : root_(std::move(root)) {}
  std::string path() const;
  Task<std::optional<SharingBudgetRecord>> read() override;
  Task<void> write(SharingBudgetRecord record) override;

 private:
  std::optional<std::string> root_;
};

}  // namespace korvel::app
