#include "src/services/quiet_hours.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace korvel::app {

namespace {

constexpr char kFrom[] = "from";
constexpr char kTo[] = "to";
// Without a wall-clock timer the loop's monotonic one stands in; it stops
// while the machine sleeps, so it wakes up at least this often.
constexpr int64_t kFallbackMaxWaitMs = 15 * 60 * 1000;

using DateTimePtr = std::unique_ptr<GDateTime, decltype(&g_date_time_unref)>;

struct LocalDate {
  int year;
  int month;
  int day;
};

LocalDate DateAt(int64_t unixSeconds, GTimeZone* tz) {
  DateTimePtr utc(g_date_time_new_from_unix_utc(unixSeconds), g_date_time_unref);
  DateTimePtr local(g_date_time_to_timezone(utc.get(), tz), g_date_time_unref);
  return {g_date_time_get_year(local.get()), g_date_time_get_month(local.get()),
          g_date_time_get_day_of_month(local.get())};
}

// The first instant at which the clock of tz shows `at` on the day `days`
// after `date`: a time the clock skips is reached when it jumps past it, and
// a time it shows twice counts at its first showing.
int64_t InstantOf(LocalDate date, int days, ClockTime at, GTimeZone* tz) {
  DateTimePtr midnight(g_date_time_new_utc(date.year, date.month, date.day, 0, 0, 0), g_date_time_unref);
  DateTimePtr day(g_date_time_add_days(midnight.get(), days), g_date_time_unref);
  const int64_t wall = g_date_time_to_unix(day.get()) + int64_t{at.minutes()} * 60;
  int64_t earliest = INT64_MAX;
  for (GTimeType type : {G_TIME_TYPE_STANDARD, G_TIME_TYPE_DAYLIGHT}) {
    gint64 local = wall;
    // Moves a skipped time to the end of the gap.
    const int interval = g_time_zone_adjust_time(tz, type, &local);
    earliest = std::min<int64_t>(earliest, local - g_time_zone_get_offset(tz, interval));
  }
  return earliest;
}

struct Window {
  int64_t start;
  int64_t end;
};

// The window that starts on the day `days` after `date`.
Window WindowOn(const QuietHours& hours, LocalDate date, int days, GTimeZone* tz) {
  return {InstantOf(date, days, hours.from, tz),
          InstantOf(date, days + (hours.crossesMidnight() ? 1 : 0), hours.to, tz)};
}

}  // namespace

std::string ClockTime::text() const {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  return text;
}

std::optional<ClockTime> ClockTime::parse(std::string_view text) {
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  ClockTime t{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

std::optional<QuietHours> QuietHours::parse(std::string_view from, std::string_view to) {
  auto f = ClockTime::parse(from);
  auto t = ClockTime::parse(to);
  if (!f || !t || *f == *t) return std::nullopt;
  return QuietHours{*f, *t};
}

std::optional<QuietHours> QuietHours::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto from = value.find(kFrom);
  auto to = value.find(kTo);
  if (from == value.end() || to == value.end() || !from->is_string() || !to->is_string()) return std::nullopt;
  return parse(from->get_ref<const std::string&>(), to->get_ref<const std::string&>());
}

OrderedJson QuietHours::toJson() const {
  OrderedJson j = OrderedJson::object();
  j[kFrom] = from.text();
  j[kTo] = to.text();
  return j;
}

bool IsQuietAt(const QuietHours& hours, int64_t unixSeconds, GTimeZone* tz) {
  if (hours.from == hours.to) return false;
  const LocalDate today = DateAt(unixSeconds, tz);
  // A window ends on the day it starts or the next, so only yesterday's and
  // today's can hold the instant.
  for (int days : {-1, 0}) {
    const Window w = WindowOn(hours, today, days, tz);
    if (w.start <= unixSeconds && unixSeconds < w.end) return true;
  }
  return false;
}

std::optional<int64_t> NextQuietBoundary(const QuietHours& hours, int64_t unixSeconds, GTimeZone* tz) {
  if (hours.from == hours.to) return std::nullopt;
  const LocalDate today = DateAt(unixSeconds, tz);
  std::optional<int64_t> next;
  for (int days = -1; days <= 2; ++days) {
    const Window w = WindowOn(hours, today, days, tz);
    for (int64_t at : {w.start, w.end}) {
      if (at > unixSeconds && (!next || at < *next)) next = at;
    }
  }
  return next;
}

QuietHoursScheduler::QuietHoursScheduler(Options options) : options_(std::move(options)) {
  timerFd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ >= 0) {
    fdSource_ = g_unix_fd_add(timerFd_, G_IO_IN, &QuietHoursScheduler::OnTimerFd, this);
  } else {
    g_warning("No wall-clock timer for quiet hours (%s); checking the clock every few minutes", g_strerror(errno));
  }
}

QuietHoursScheduler::~QuietHoursScheduler() {
  changes_.close();
  if (timeout_) g_source_remove(timeout_);
  if (fdSource_) g_source_remove(fdSource_);
  if (timerFd_ >= 0) close(timerFd_);
}

void QuietHoursScheduler::setHours(std::optional<QuietHours> hours) {
  if (hours && hours->from == hours->to) hours.reset();
  hours_ = hours;
  rearm();
}

void QuietHoursScheduler::rearm() { _evaluate(); }

void QuietHoursScheduler::_evaluate() {
  _disarm();
  const bool before = quiet_;
  next_.reset();
  quiet_ = false;
  if (hours_) {
    GTimeZone* tz = options_.timeZone();
    // An unknown zone's name gives none: the clock is then read as UTC.
    if (!tz) tz = g_time_zone_new_utc();
    const int64_t nowMicros = options_.nowMicros();
    const int64_t now = nowMicros / G_USEC_PER_SEC - (nowMicros % G_USEC_PER_SEC < 0 ? 1 : 0);
    quiet_ = IsQuietAt(*hours_, now, tz);
    next_ = NextQuietBoundary(*hours_, now, tz);
    g_time_zone_unref(tz);
    if (next_) _arm(*next_, nowMicros);
  }
  if (quiet_ != before) changes_.add();
}

void QuietHoursScheduler::_arm(int64_t boundarySeconds, int64_t nowMicros) {
  // The wall clock the timer runs on is the real one; a test clock may be
  // shifted from it, and the wait is the same.
  const int64_t waitMicros = std::max<int64_t>(0, boundarySeconds * G_USEC_PER_SEC - nowMicros);
  if (timerFd_ >= 0) {
    const int64_t at = g_get_real_time() + waitMicros;
    itimerspec when{};
    when.it_value.tv_sec = at / G_USEC_PER_SEC;
    when.it_value.tv_nsec = (at % G_USEC_PER_SEC) * 1000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 disarms
    // Cancelled (ECANCELED on read) when the clock is set: the boundary is
    // then worked out again.
    if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0) return;
    g_warning("Could not arm the quiet-hours timer: %s", g_strerror(errno));
  }
  const int64_t waitMs = std::clamp<int64_t>((waitMicros + 999) / 1000, 1, kFallbackMaxWaitMs);
  timeout_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(waitMs), &QuietHoursScheduler::OnTimeout, this,
                                nullptr);
}

void QuietHoursScheduler::_disarm() {
  if (timeout_) g_source_remove(std::exchange(timeout_, 0));
  if (timerFd_ >= 0) {
    itimerspec off{};
    timerfd_settime(timerFd_, 0, &off, nullptr);
  }
}

gboolean QuietHoursScheduler::OnTimerFd(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<QuietHoursScheduler*>(data);
  uint64_t expirations = 0;
  // EAGAIN: disarmed or re-armed since the loop saw it ready; ECANCELED: the
  // clock was set. Either way the clock is taken again, except for EAGAIN
  // with the timer still pending.
  const ssize_t n = read(fd, &expirations, sizeof expirations);
  if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
  self->_evaluate();
  return G_SOURCE_CONTINUE;
}

gboolean QuietHoursScheduler::OnTimeout(gpointer data) {
  auto* self = static_cast<QuietHoursScheduler*>(data);
  self->timeout_ = 0;
  self->_evaluate();
  return G_SOURCE_REMOVE;
}

}  // namespace korvel::app
