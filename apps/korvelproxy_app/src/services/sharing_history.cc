/*
 * Keeps per-day byte counts in one date-ordered list and mirrors that list to a JSON file. Figures
 * from add() merge into the list, and the first unsaved one sets dirtySince_, which decides when a
 * timer writes. Until load() has joined the stored days with those counted meanwhile, nothing is
 * written, so early figures cannot replace the file. Timed writes and flush() share one locked
 * write path, and a failed write sets dirtySince_ again so the timer retries.
 */
#include "src/services/sharing_history.h"
#include "internal/status/status_lines.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/services/app_preferences.h"
#include "src/support/file_util.h"
#include "src/support/json_decode.h"

namespace korvel::app {

namespace {

constexpr char kFileName[] = "sharing-history.json";
constexpr char kVersion[] = "version";
constexpr char kDays[] = "days";
constexpr char kDay[] = "day";
constexpr char kShared[] = "shared";
constexpr char kUsed[] = "used";
constexpr int kFormatVersion = 1;

void KeepNewest(std::vector<DayUsage>& days) {
  // Dropping from the front removes the oldest days only because the list is in ascending date
  // order.
  if (days.size() > kHistoryDays) days.erase(days.begin(), days.end() - kHistoryDays);
}

// Adds a day's figures in date order.
void Merge(std::vector<DayUsage>& days, const DayUsage& add) {
  auto at = std::lower_bound(days.begin(), days.end(), add.day,
                             [](const DayUsage& d, const CivilDate& day) { return d.day < day; });
  if (at != days.end() && at->day == add.day) {
    at->sharedBytes = status::SaturatingAdd(at->sharedBytes, add.sharedBytes);
    at->usedBytes = status::SaturatingAdd(at->usedBytes, add.usedBytes);
  } else {
    days.insert(at, add);
  }
  // In a full list, a day older than the rest goes in at the front and is dropped here at once.
  KeepNewest(days);
}

}  // namespace

std::optional<std::vector<DayUsage>> ParseSharingHistory(std::string_view text) {
  Json j;
  try {
    j = ParseJsonStrict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto version = j.find(kVersion);
  // A missing version counts as 1; a string or a negative number is refused before get() runs.
  if (version != j.end() && !(version->is_number_unsigned() && version->get<uint64_t>() == kFormatVersion)) {
    return std::nullopt;
  }
  auto list = j.find(kDays);
  if (list == j.end() || !list->is_array()) return std::nullopt;
  std::vector<DayUsage> days;
  // The capacity is capped at 124 entries, however long the file's list is.
  days.reserve(std::min(list->size(), kHistoryDays * 2));
  for (const Json& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    auto day = entry.find(kDay);
    auto shared = entry.find(kShared);
    auto used = entry.find(kUsed);
    if (day == entry.end() || !day->is_string() || shared == entry.end() || !shared->is_number_unsigned() ||
        used == entry.end() || !used->is_number_unsigned()) {
      return std::nullopt;
    }
    auto date = CivilDate::fromIso(day->get_ref<const std::string&>());
    // Strictly ascending days rule out duplicates too, and Merge's binary search depends on that
    // order.
    if (!date || (!days.empty() && !(days.back().day < *date))) return std::nullopt;
    days.push_back({*date, shared->get<uint64_t>(), used->get<uint64_t>()});
  }
  KeepNewest(days);
  return days;
}

std::string SharingHistoryText(const std::vector<DayUsage>& days) {
  OrderedJson j = OrderedJson::object();
  j[kVersion] = kFormatVersion;
  OrderedJson list = OrderedJson::array();
  for (const DayUsage& d : days) {
    OrderedJson entry = OrderedJson::object();
    entry[kDay] = d.day.iso();
    entry[kShared] = d.sharedBytes;
    entry[kUsed] = d.usedBytes;
    list.push_back(std::move(entry));
  }
  j[kDays] = std::move(list);
  return j.dump();
}

std::string SharingHistory::FileIn(const std::optional<std::string>& root) { return AppDataFile(root, kFileName); }

SharingHistory::SharingHistory(Options options) : options_(std::move(options)) {}

SharingHistory::~SharingHistory() { _disarm(); }

Task<void> SharingHistory::load() {
  // Later callers find loading_ set and wait for the same read, so the stored days are merged only
  // once.
  if (!loading_) loading_ = Shared<bool>::Start(_load());
  Shared<bool> loading = *loading_;
  co_await loading;
}

Task<bool> SharingHistory::_load() {
  auto self = shared_from_this();
  std::vector<DayUsage> stored;
  if (options_.file) {
    const std::string& file = *options_.file;
    bool damaged = false;
    try {
      auto text = co_await ReadFileIfExists(file, {.maxBytes = kMaxHistoryFileBytes, .ownFileOnly = true});
      if (text) {
        auto parsed = ParseSharingHistory(*text);
        if (parsed) {
          stored = std::move(*parsed);
        } else {
          damaged = true;
        }
      }
    } catch (const std::exception& e) {
      g_warning("Not using %s: %s", file.c_str(), e.what());
      damaged = true;
    }
    if (damaged) {
      g_warning("The sharing history in %s was damaged; it starts again", file.c_str());
      SetFileAside(file);
    }
  }
  // What was counted while the file was read joins it.
  for (const DayUsage& d : days_) Merge(stored, d);
  days_ = std::move(stored);
  loaded_ = true;
  // An add() before this point could not start the timer, because _arm() does nothing until
  // loaded_ is true.
  _arm();
  co_return true;
}

void SharingHistory::add(uint64_t sharedBytes, uint64_t usedBytes) {
  if (sharedBytes == 0 && usedBytes == 0) return;
  Merge(days_, {options_.today(), sharedBytes, usedBytes});
  // Later growth leaves the mark alone, so steady traffic cannot keep pushing the write back.
  if (!dirtySince_) dirtySince_ = options_.clock();
  _arm();
}

Task<bool> SharingHistory::saveIfDue() { return _write(true); }

Task<void> SharingHistory::flush() {
  auto self = shared_from_this();
  co_await load();
  co_await _write(false);
}

Task<bool> SharingHistory::_write(bool onlyWhenDue) {
  auto self = shared_from_this();
  // One write at a time; a flush that comes during a timed write waits and
  // then writes what came meanwhile.
  AsyncMutex::Guard guard = co_await writing_.lock();
  if (!loaded_ || !dirtySince_) co_return false;
  if (onlyWhenDue && options_.clock() < *dirtySince_ + options_.saveInterval) {
    // Not due yet, so the timer is set for the time that remains.
    _arm();
    co_return false;
  }
  _disarm();
  if (!options_.file) {
    dirtySince_.reset();
    co_return true;
  }
  const std::string file = *options_.file;
  // Cleared before the write suspends: an add() during it sets a new mark, and those bytes go out
  // with the next write.
  dirtySince_.reset();
  bool wrote = false;
  try {
    MakeParentFolders(file, 0700);
    co_await WriteFileDurably(file, SharingHistoryText(days_), 0600);
    wrote = true;
    if (warned_) g_message("The sharing history is saved again");
    warned_ = false;
  } catch (const std::exception& e) {
    // The figures stay in memory; the next interval tries again.
    if (!warned_) g_warning("Saving the sharing history failed: %s", e.what());
    warned_ = true;
    // The retry waits a full interval from now, unless an add() during the write has already set
    // an earlier mark.
    if (!dirtySince_) dirtySince_ = options_.clock();
  }
  _arm();
  co_return wrote;
}

void SharingHistory::_arm() {
  if (timer_ != 0 || !loaded_ || !dirtySince_) return;
  const auto wait = *dirtySince_ + options_.saveInterval - options_.clock();
  // Rounding up keeps the timer from firing early: 29,999.4 ms left becomes 30,000. An overdue
  // write gives a negative wait, which the clamp below turns into 1 ms.
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // A weak pointer lets the history be destroyed while a timer is pending; GLib runs the deleter
  // when the source goes away.
  auto* weak = new std::weak_ptr<SharingHistory>(weak_from_this());
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<int64_t>(ms, 1, G_MAXINT32)),
                              &SharingHistory::OnTimer, weak,
                              [](gpointer data) { delete static_cast<std::weak_ptr<SharingHistory>*>(data); });
}

void SharingHistory::_disarm() {
  if (timer_ != 0) g_source_remove(std::exchange(timer_, 0));
}

gboolean SharingHistory::OnTimer(gpointer data) {
  auto self = static_cast<std::weak_ptr<SharingHistory>*>(data)->lock();
  if (!self) return G_SOURCE_REMOVE;
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise _arm()
  // would take it for a pending timer and _disarm() would remove it again.
  self->timer_ = 0;
  Spawn(self->saveIfDue());
  return G_SOURCE_REMOVE;
}

}  // namespace korvel::app
