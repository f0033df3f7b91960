// What this device carried for others and what the person used through the
// tunnel, day by day, for the usage chart. Kept in a small file beside the
// budget's (sharing-history.json), bounded to the newest kHistoryDays days,
// replaced in one step on each write, and written at most once per save
// interval while the figures grow, plus at stop and exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/services/sharing_budget.h"
#include "src/support/async_mutex.h"
#include "src/support/task.h"

namespace korvel::app {

struct DayUsage {
  CivilDate day;
  // Bytes this device carried for others, both directions.
  uint64_t sharedBytes = 0;
  // Bytes the person sent and received through the tunnel.
  uint64_t usedBytes = 0;
  bool operator==(const DayUsage&) const = default;
};

// Two months of 31 days: the chart's 30 days and the month before them.
inline constexpr size_t kHistoryDays = 62;
// Far above what kHistoryDays days take (about 6 kB at the largest figures).
inline constexpr size_t kMaxHistoryFileBytes = 16 * 1024;

// The file's days, oldest first, or nothing when the text is not one the
// app wrote: not JSON, another shape, a bad date, a figure that is not a
// whole number of bytes, days out of order or twice.
std::optional<std::vector<DayUsage>> ParseSharingHistory(std::string_view text);
// {"version": 1, "days": [{"day": "2027-01-03", "shared": N, "used": N}, ...]}
std::string SharingHistoryText(const std::vector<DayUsage>& days);

class SharingHistory : public std::enable_shared_from_this<SharingHistory> {
 public:
  struct Options {
    // Nothing: the figures live in memory only.
    std::optional<std::string> file;
    // The day figures count into, in the local calendar.
    std::function<CivilDate()> today = &LocalToday;
    // For the save interval only; never goes back.
    std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
    std::chrono::milliseconds saveInterval = std::chrono::seconds(30);
  };

  // The app's file under root (or the current directory).
  static std::string FileIn(const std::optional<std::string>& root);

  // Build with std::make_shared: its writes keep it alive.
  explicit SharingHistory(Options options);
  ~SharingHistory();
  SharingHistory(const SharingHistory&) = delete;
  SharingHistory& operator=(const SharingHistory&) = delete;

  // Reads the file once; later calls wait for that read. Never fails: a
  // damaged, oversized or foreign file (a link, a FIFO, another user's) is
  // set aside as <file>.damaged and the history starts empty. Figures added
  // before it finished are kept.
  Task<void> load();
  // Counts bytes into today. A day before the newest one (the clock went
  // back) takes its own place in the order; figures saturate.
  void add(uint64_t sharedBytes, uint64_t usedBytes);
  // Oldest first, at most kHistoryDays.
  const std::vector<DayUsage>& days() const { return days_; }
  // Writes the unsaved figures once the save interval has passed since the
  // first of them; true when it wrote. The timer that add() arms calls it.
  Task<bool> saveIfDue();
  // Writes the unsaved figures now (stop, exit); after the file was read.
  // A failed write is logged and the figures stay for the next try.
  Task<void> flush();
  bool unsaved() const { return dirtySince_.has_value(); }

 private:
  Task<bool> _load();
  Task<bool> _write(bool onlyWhenDue);
  void _arm();
  void _disarm();
  static gboolean OnTimer(gpointer data);

  Options options_;
  std::vector<DayUsage> days_;
  // The first growth since the last write.
  std::optional<std::chrono::steady_clock::time_point> dirtySince_;
  std::optional<Shared<bool>> loading_;
  bool loaded_ = false;
  bool warned_ = false;
  AsyncMutex writing_;
  guint timer_ = 0;
};

}  // namespace korvel::app
