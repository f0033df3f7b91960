/*
 * Turns the controller's state and raw numbers into the texts, enum forms and small records that
 * the screens show. The functions read an AppController by const reference or take plain values,
 * and change neither, so the caller has to ask again after the state changes. Numbers pass through
 * shared helpers: rates go through formatBytes or formatDecimal, and both take the locale's
 * decimal mark from decimalMark. Where several conditions hold at once, the order of the tests
 * decides which one is shown: a connection generally outranks a sharing pause, and a pause
 * outranks quiet sharing.
 */
#include "src/screens/screen_logic.h"

#include <glib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <regex>

#include "src/support/ascii_text.h"
#include "src/support/translation.h"

namespace korvel::app {

namespace {

// Counts UTF-8 code points by skipping continuation bytes, those of the bit form 10xxxxxx. "é" is
// two bytes and counts as one, so accented text is not taken for longer than it looks.
std::size_t CharacterCount(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A continued line loses its indent only: spaces and tabs.
std::string_view TrimStartSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// Undoes hard line wrapping: a line that follows a long one is joined to it, while blank lines,
// list items and lines after short ones keep their breaks. Text that holds nothing but white space
// comes back empty.
std::string _reflowTerms(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;  // CR LF reads as LF
    text.push_back(raw[i]);
  }

  // These views point into text, so text must stay unchanged until out has been built.
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (true) {
    std::size_t at = rest.find('\n');
    // With no further line break, at is npos and substr takes all that remains, so the last line
    // is stored before the loop ends.
    lines.push_back(TrimBlanksEnd(rest.substr(0, at)));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }

  std::string out;
  std::string_view previous;
  for (std::string_view line : lines) {
    // The paragraph break is written here in full. The next line then sees an empty previous,
    // which counts 0 characters, and is added without another break.
    if (line.empty()) {
      out += "\n\n";
    } else if (CharacterCount(previous) >= 55 && line.rfind("- ", 0) != 0) {
      // The line before has 55 characters or more, so its break is treated as wrapping: a
      // 60-character line followed by "  and more" continues as " and more". A line starting with
      // "- " never gets here and keeps its own row.
      out += ' ';
      out += TrimStartSpace(line);
    } else {
      if (!previous.empty()) out += '\n';
      out += line;
    }
    // Holds the source line alone, not the joined paragraph, so a short last line ends the joining
    // however long the paragraph has grown.
    previous = line;
  }

  // Two blank lines in a row have written four breaks by now; they shrink to the two that separate
  // paragraphs. Being static, the pattern is compiled once.
  static const std::regex kManyBreaks("\n{3,}");
  out = std::regex_replace(out, kManyBreaks, "\n\n");
  std::size_t first = out.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  std::size_t last = out.find_last_not_of(" \t\n\r");
  return out.substr(first, last - first + 1);
}

// Hours are not wrapped at a day: 90061 seconds give "25:01:01". A missing start, or one later
// than now, reads as zero.
std::string _formatElapsed(std::optional<AppController::TimePoint> since, AppController::TimePoint now) {
  if (!since) return "00:00:00";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// The tests run from least to most known: until the state is initialized, neither the offline flag
// nor availability is consulted.
RelayPillForm relayPillForm(const AppController& c) {
  if (!c.state().initialized) return RelayPillForm::kChecking;
  if (c.state().relayOffline) return RelayPillForm::kOffline;
  if (c.available()) return RelayPillForm::kAvailable;
  return RelayPillForm::kReady;
}

const char* relayPillText(RelayPillForm form) {
  switch (form) {
    case RelayPillForm::kChecking:
      return C_("relay status", "Checking");
    case RelayPillForm::kOffline:
      return C_("relay status", "Offline");
    case RelayPillForm::kAvailable:
      return C_("relay status", "Available");
    case RelayPillForm::kReady:
      return C_("relay status", "Ready");
  }
  return "";
}

// Start needs sharing to be off and Stop needs it to be on, so the two never appear together.
// While sharing and connected, neither is offered. The six fixed entries always follow.
std::vector<MenuAction> menuEntries(const AppController& c) {
  std::vector<MenuAction> entries;
  if (!c.sharing() && !c.state().contributorToken.empty() && c.supportsNativeTunnel() && c.state().exitsLoaded &&
      c.state().networkEligibility && c.state().networkEligibility->eligible &&
      c.state().sharingPause == SharingPause::kNone) {
    entries.push_back(MenuAction::kStartSharing);
  }
  if (c.sharing() && !c.connected()) entries.push_back(MenuAction::kStopSharing);
  entries.insert(entries.end(), {MenuAction::kPreferences, MenuAction::kUsage, MenuAction::kTerms, MenuAction::kPrivacy,
                                  MenuAction::kDisclaimer, MenuAction::kAbout});
  return entries;
}

const char* menuText(MenuAction action) {
  switch (action) {
    case MenuAction::kStartSharing:
      return _("Start sharing");
    case MenuAction::kStopSharing:
      return _("Stop sharing");
    case MenuAction::kPreferences:
      return _("Preferences");
    case MenuAction::kUsage:
      return _("Usage");
    case MenuAction::kTerms:
      return _("Terms of Use");
    case MenuAction::kPrivacy:
      return _("Privacy Policy");
    case MenuAction::kDisclaimer:
      return _("Disclaimer");
    case MenuAction::kAbout:
      return _("About KorvelProxy");
  }
  return "";
}

// Every action other than the privacy policy and the disclaimer gets the terms, so a new document
// needs its own case here.
LegalDocument legalDocument(MenuAction action) {
  switch (action) {
    case MenuAction::kPrivacy:
      return {"/privacy-policy/", _("Privacy Policy")};
    case MenuAction::kDisclaimer:
      return {"/disclaimer/", _("Disclaimer")};
    default:
      return {"/terms-of-use/", _("Terms of Use")};
  }
}

// While connected through a known exit address, the card describes the exit: the full record if
// there is one, otherwise a bare one with just the address. In all other cases it is the stored
// eligibility, which may be empty.
std::optional<NetworkEligibility> networkCardRecord(const AppController& c) {
  if (c.connected() && !c.state().exitAddress.empty()) {
    if (auto known = c.connectedNetwork()) return known;
    NetworkEligibility bare;
    bare.eligible = true;
    bare.publicIp = c.state().exitAddress;
    // Emptied explicitly, so that nothing the record starts out with is shown as a fact about the
    // exit.
    bare.connectionType.clear();
    bare.reason.clear();
    return bare;
  }
  return c.state().networkEligibility;
}

// The C library owns the string behind localeconv and may overwrite it later; returning a
// std::string copies it in time.
std::string decimalMark() {
  const char* mark = std::localeconv()->decimal_point;
  return mark && *mark ? mark : ".";
}

std::string formatBytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB"};
  uint64_t unitBytes = 1000;
  for (std::size_t unit = 0;; ++unit, unitBytes *= 1000) {
    // Tenths of the unit, rounded half up in integers; a value that rounds
    // to 1000 moves on to the next unit ("1.0 MB", not "1000.0 kB").
    const uint64_t tenth = unitBytes / 10;
    // With 999950 bytes in kB, tenth is 100: 9999 tenths and a remainder of 50 round up to 10000,
    // so the loop moves on. In MB the same bytes make 10 tenths, "1.0 MB".
    const uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    // The second condition is what ends the loop at the last unit, so large values stay in GB, as
    // in "1000.0 GB", and kUnits is not read past its end.
    if (tenths < 10000 || unit + 1 == std::size(kUnits)) {
      return std::to_string(tenths / 10) + decimalMark() + std::to_string(tenths % 10) + " " + kUnits[unit];
    }
  }
}

std::string formatRate(double bytesPerSecond) {
  // Written as a "greater than" test so that NaN, which fails it, becomes 0 along with negative
  // rates; neither could be converted to an unsigned count.
  const double clamped = bytesPerSecond > 0 ? bytesPerSecond : 0;
  return formatBytes(static_cast<uint64_t>(std::llround(clamped))) + "/s";
}

// The two time points serve only to measure a span; the calendar time is wallNow less that span.
// The caller keeps its reference to wallNow. No start or no wall time gives no text.
std::optional<std::string> sharingSinceText(std::optional<AppController::TimePoint> since,
                                            AppController::TimePoint now, GDateTime* wallNow) {
  if (!since || !wallNow) return std::nullopt;
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  GDateTime* at = g_date_time_add_seconds(wallNow, -static_cast<double>(std::max<int64_t>(ago, 0)));
  // The year is compared too, since the same day number comes round every year.
  const bool today = g_date_time_get_day_of_year(at) == g_date_time_get_day_of_year(wallNow) &&
                     g_date_time_get_year(at) == g_date_time_get_year(wallNow);
  // Translators: a g_date_time_format() format: day, abbreviated month and
  // time of a day other than today, such as "14 Dec, 23:50".
  gchar* text = g_date_time_format(at, today ? "%H:%M" : C_("sharing since", "%-d %b, %H:%M"));
  std::string out = text ? text : "";
  g_free(text);
  g_date_time_unref(at);
  return out;
}

std::string connectedLocationLabel(const AppController& c) {
  if (c.state().connectedLocation) return c.state().connectedLocation->label;
  if (auto selected = c.selectedLocation()) return selected->label;
  return "";
}

std::string formatDecimal(double value, int digits) {
  // Written with a point whatever the locale, so the zeros are found, then
  // shown with the locale's mark ("8,25" in German; "8,000" read as eight
  // thousand there).
  char format[16];
  // For 3 digits this builds "%.3f". The clamp keeps the precision to one figure, so the format
  // fits its buffer.
  std::snprintf(format, sizeof format, "%%.%df", std::clamp(digits, 0, 9));
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  std::string s = g_ascii_formatd(text, sizeof text, format, value);
  // Without a point, as with 0 digits, the text is returned before any zeros are stripped;
  // otherwise "10" would become "1".
  const std::size_t point = s.find('.');
  if (point == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  // "8.000" has been stripped to "8." here and loses the point as well, while "8.250" has become
  // "8.25" and only has its mark replaced.
  if (s.back() == '.') return s.substr(0, s.size() - 1);
  return s.replace(point, 1, decimalMark());
}

// Every kbit/s shows: a limit of 1 kbit/s is not "0 Mbit/s".
std::string formatMbps(int64_t kbps) { return formatDecimal(static_cast<double>(kbps) / 1000.0, 3); }

std::string formatDayAndMonth(CivilDate date) {
  // The catalogue's month names, so the date reads in the language of the
  // sentence around it.
  static constexpr const char* kMonths[] = {
      NC_("month name", "January"), NC_("month name", "February"), NC_("month name", "March"),
      NC_("month name", "April"),   NC_("month name", "May"),      NC_("month name", "June"),
      NC_("month name", "July"),    NC_("month name", "August"),   NC_("month name", "September"),
      NC_("month name", "October"), NC_("month name", "November"), NC_("month name", "December")};
  // Also guards the table index below: a month outside 1 to 12 leaves just the day number.
  if (date.month < 1 || date.month > 12) return std::to_string(date.day);
  // NC_ only marks the names for the catalogue, so the translation is looked up here, under the
  // same context.
  const char* month = g_dpgettext2(GETTEXT_PACKAGE, "month name", kMonths[date.month - 1]);
  // Translators: a day of the month and a month's name, "1 February".
  return FormatText(C_("day and month", "%d %s"), date.day, month);
}

std::string sharingLimitText(const AppController& c) {
  const auto& s = c.state();
  switch (s.sharingPause) {
    case SharingPause::kMetered:
      return _("Paused: metered connection");
    case SharingPause::kBudget:
      // Translators: the day sharing resumes, "1 February".
      return s.sharingResumesOn ? FormatText(_("Paused until %s (monthly budget used)"),
                                             formatDayAndMonth(*s.sharingResumesOn).c_str())
                                : _("Paused (monthly budget used)");
    case SharingPause::kNone:
      break;
  }
  // While quiet: the rate the agent runs with now.
  const int64_t rate = c.sharingLimits().maxRateKbps;
  // A rate of 0 means no limit, which is what the preferences dialog stores when the limit is
  // switched off. A rate of 8250 kbit/s reads "Limited to 8.25 Mbit/s".
  if (rate > 0) return FormatText(_("Limited to %s Mbit/s"), formatMbps(rate).c_str());
  return "";
}

namespace {

// "07:00" on the clock of tz (the local zone when null).
std::string ClockText(int64_t unixSeconds, GTimeZone* tz) {
  GDateTime* utc = g_date_time_new_from_unix_utc(unixSeconds);
  if (!utc) return "";
  // Either branch yields a reference held by this function, so the single unref below is right for
  // a caller's zone and for the local one.
  GTimeZone* zone = tz ? g_time_zone_ref(tz) : g_time_zone_new_local();
  GDateTime* local = g_date_time_to_timezone(utc, zone);
  gchar* text = local ? g_date_time_format(local, "%H:%M") : nullptr;
  std::string out = text ? text : "";
  g_free(text);
  if (local) g_date_time_unref(local);
  g_time_zone_unref(zone);
  g_date_time_unref(utc);
  return out;
}

}  // namespace

std::string sharingQuietText(const AppController& c, GTimeZone* tz) {
  const auto& s = c.state();
  // A pause outranks quiet sharing: nothing is shared slowly while nothing is shared, and
  // sharingLimitText already tells of the pause.
  if (s.sharingPause != SharingPause::kNone) return "";
  switch (s.sharingQuiet) {
    case SharingQuiet::kQuietHours:
      // Translators: the time the quiet hours end, "07:00".
      return s.quietUntil ? FormatText(_("Sharing slowly until %s (quiet hours)"), ClockText(*s.quietUntil, tz).c_str())
                          : _("Sharing slowly (quiet hours)");
    case SharingQuiet::kBattery:
      return _("Sharing slowly: on battery power");
    case SharingQuiet::kNone:
      break;
  }
  return "";
}

UsageChartInput usageChartInput(const AppController& c, CivilDate today) {
  UsageChartInput input;
  input.days = c.usageHistory();
  input.today = today;
  const SharingSettings& s = c.state().preferences.sharing;
  const uint64_t budget = BudgetBytes(s.monthlyBudgetGb);
  // A budget of 0 means none is set, and input.budget then stays unset rather than describing a
  // limit of zero bytes.
  if (budget > 0) {
    input.budget = UsageChartInput::Budget{budget, c.state().budgetPeriodStart,
                                           NextBudgetReset(today, s.budgetResetDay), c.state().sharedThisPeriod};
  }
  return input;
}

// Precedence runs from the connection to a connection attempt, then a sharing pause, then
// readiness. The pause matters here because connecting depends on sharing.
std::string connectionCardTitle(const AppController& c) {
  if (c.connected()) {
    std::string title = connectedLocationLabel(c);
    return title.empty() ? std::string(_("Connected")) : title;
  }
  switch (c.connectionPhase()) {
    case ConnectionPhase::kConnecting:
      return _("Connecting…");
    case ConnectionPhase::kReconnecting:
      return _("Reconnecting…");
    default:
      break;
  }
  const auto& s = c.state();
  switch (s.sharingPause) {
    case SharingPause::kMetered:
      return _("Connecting is paused: metered connection");
    case SharingPause::kBudget:
      // Translators: the day sharing, and so connecting, resumes, "1 February".
      return s.sharingResumesOn ? FormatText(_("Connecting is paused until %s"),
                                             formatDayAndMonth(*s.sharingResumesOn).c_str())
                                : _("Connecting is paused (monthly budget used)");
    case SharingPause::kNone:
      break;
  }
  return _("Ready to connect");
}

// A first attempt to connect still counts as not connected; only the card's title and the button
// announce it.
ConnectionPillForm connectionPillForm(const AppController& c) {
  if (c.connected()) return ConnectionPillForm::kConnected;
  if (c.connectionPhase() == ConnectionPhase::kReconnecting) return ConnectionPillForm::kReconnecting;
  return ConnectionPillForm::kNotConnected;
}

const char* connectionPillText(ConnectionPillForm form) {
  switch (form) {
    case ConnectionPillForm::kConnected:
      return _("Connected");
    case ConnectionPillForm::kReconnecting:
      return _("Reconnecting…");
    case ConnectionPillForm::kNotConnected:
      break;
  }
  return _("Not connected");
}

ConnectionToggle connectionToggle(const AppController& c) {
  const bool connected = c.connected();
  switch (c.connectionPhase()) {
    case ConnectionPhase::kConnecting:
      return {_("Connecting…"), connected};
    case ConnectionPhase::kDisconnecting:
      return {_("Disconnecting…"), connected};
    case ConnectionPhase::kReconnecting:
      // The title and the pill say what goes on; the button is the way out.
      return {_("Disconnect"), true};
    case ConnectionPhase::kConnected:
    case ConnectionPhase::kDisconnected:
      break;
  }
  // The two settled phases are decided by connected(), not by the phase, so the label and the flag
  // always agree.
  return connected ? ConnectionToggle{_("Disconnect"), true} : ConnectionToggle{_("Connect"), false};
}

std::string sharingPauseWayOut(const AppController& c) {
  if (c.connected()) return "";
  switch (c.state().sharingPause) {
    case SharingPause::kMetered:
      return _("Allow sharing on metered connections in Preferences");
    case SharingPause::kBudget:
      return _("Raise the monthly budget in Preferences to connect before then");
    case SharingPause::kNone:
      break;
  }
  return "";
}

std::optional<std::string> budgetUsageText(const AppController& c) {
  const auto& s = c.state();
  const uint64_t budget = BudgetBytes(s.preferences.sharing.monthlyBudgetGb);
  if (budget == 0) return std::nullopt;
  // Translators: shared this month of the monthly budget, "3.2 GB of 10.0 GB".
  return FormatText(C_("budget use", "%s of %s"), formatBytes(s.sharedThisPeriod).c_str(),
                    formatBytes(budget).c_str());
}

// The first field is a fixed, untranslated state word; the location label and the sharing note
// beside it are texts for display.
TrayConnection trayConnection(const AppController& c, GTimeZone* tz) {
  std::string pause;
  switch (c.state().sharingPause) {
    case SharingPause::kMetered:
      pause = _("Sharing paused: metered connection");
      break;
    case SharingPause::kBudget:
      // Translators: the day sharing resumes, "1 February".
      pause = c.state().sharingResumesOn ? FormatText(_("Sharing paused until %s"),
                                                      formatDayAndMonth(*c.state().sharingResumesOn).c_str())
                                         : _("Sharing paused");
      break;
    case SharingPause::kNone:
      if (c.state().sharingQuiet == SharingQuiet::kQuietHours && c.state().quietUntil) {
        // Translators: the time the quiet hours end, "07:00".
        pause = FormatText(_("Sharing slowly until %s"), ClockText(*c.state().quietUntil, tz).c_str());
      } else if (c.state().sharingQuiet != SharingQuiet::kNone) {
        // Reached on battery power, and in quiet hours whose end is not known; the longer wording
        // from sharingQuietText serves for both.
        pause = sharingQuietText(c, tz);
      }
      break;
  }
  switch (c.connectionPhase()) {
    case ConnectionPhase::kConnected:
    // Still reported as connected, with its location, until the disconnection is complete.
    case ConnectionPhase::kDisconnecting:
      return {"connected", connectedLocationLabel(c), pause};
    case ConnectionPhase::kConnecting:
      return {"connecting", "", pause};
    case ConnectionPhase::kReconnecting:
      return {"reconnecting", "", pause};
    case ConnectionPhase::kDisconnected:
      break;
  }
  return {"disconnected", "", pause};
}

}  // namespace korvel::app
