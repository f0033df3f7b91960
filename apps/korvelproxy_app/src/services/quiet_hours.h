// Quiet hours: a daily window of the local clock ("22:00" to "07:00") in
// which the agent shares at a lower rate. The window may cross midnight;
// equal times mean no window. Boundaries are instants, worked out in the
// given time zone so that DST days are right: a time the clock skips starts
// or ends the window when the clock jumps past it, and a time the clock
// shows twice counts at its first showing.
#pragma once

#include <glib.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/support/change_stream.h"
#include "src/support/json_decode.h"

namespace korvel::app {

// A time of day on the local clock, to the minute.
struct ClockTime {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  auto operator<=>(const ClockTime&) const = default;
  int minutes() const { return hour * 60 + minute; }
  // "07:05".
  std::string text() const;
  // Exactly "HH:MM", 00:00 to 23:59; anything else is nothing.
  static std::optional<ClockTime> parse(std::string_view text);
};

struct QuietHours {
  ClockTime from;
  ClockTime to;
  bool operator==(const QuietHours&) const = default;
  bool crossesMidnight() const { return to < from; }

  // Both texts valid and different, else nothing.
  static std::optional<QuietHours> parse(std::string_view from, std::string_view to);
  // {"from": "HH:MM", "to": "HH:MM"}; any other value, a bad or missing
  // time, or equal times is nothing (no quiet hours).
  static std::optional<QuietHours> fromJson(const Json& value);
  OrderedJson toJson() const;
};

// Whether the instant (seconds since 1970, UTC) lies in a window of the
// quiet hours, on the clock of tz.
bool IsQuietAt(const QuietHours& hours, int64_t unixSeconds, GTimeZone* tz);

// The first instant after unixSeconds at which a window starts or ends.
// Nothing only for a time zone whose calendar runs backwards over days.
std::optional<int64_t> NextQuietBoundary(const QuietHours& hours, int64_t unixSeconds, GTimeZone* tz);

// Follows the quiet hours with one timer for the next boundary. The timer
// runs on the wall clock, so it fires on time after a suspend too, and it
// notices when the clock is set; rearm() covers what it cannot see (a new
// time zone) and is cheap to call after a resume.
class QuietHoursScheduler {
 public:
  struct Options {
    // Microseconds since 1970 (g_get_real_time): the wall clock.
    std::function<int64_t()> nowMicros = &g_get_real_time;
    // Asked on every evaluation, so a changed zone counts from the next one.
    std::function<GTimeZone*()> timeZone = &g_time_zone_new_local;  // a new reference
  };

  explicit QuietHoursScheduler(Options options);
  QuietHoursScheduler() : QuietHoursScheduler(Options{}) {}
  ~QuietHoursScheduler();
  QuietHoursScheduler(const QuietHoursScheduler&) = delete;
  QuietHoursScheduler& operator=(const QuietHoursScheduler&) = delete;

  // Nothing: no quiet hours. Takes the clock at once and re-arms.
  void setHours(std::optional<QuietHours> hours);
  const std::optional<QuietHours>& hours() const { return hours_; }
  // Inside a window at the last evaluation.
  bool quiet() const { return quiet_; }
  // The next boundary (seconds since 1970); nothing without quiet hours.
  std::optional<int64_t> nextBoundary() const { return next_; }
  // Takes the clock again and arms the timer for the boundary after now.
  void rearm();
  // An event whenever quiet() changed.
  ChangeStream& changes() { return changes_; }

 private:
  void _evaluate();
  void _arm(int64_t boundarySeconds, int64_t nowMicros);
  void _disarm();
  static gboolean OnTimerFd(gint fd, GIOCondition condition, gpointer self);
  static gboolean OnTimeout(gpointer self);

  Options options_;
  std::optional<QuietHours> hours_;
  bool quiet_ = false;
  std::optional<int64_t> next_;
  int timerFd_ = -1;
  guint fdSource_ = 0;
  guint timeout_ = 0;
  ChangeStream changes_;
};

}  // namespace korvel::app
