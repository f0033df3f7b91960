// The home screen's decisions that need no widgets: text shaping, which pill,
// which menu entries, which network record the
// card shows. Kept apart so they are tested as plain functions.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/controllers/app_controller.h"
#include "src/screens/usage_chart_figures.h"

namespace korvel::app {

// Undoes the hard line breaks of wrapped paragraphs; keeps short lines, list
// items ("- ") and blank-line paragraph breaks.
std::string _reflowTerms(std::string_view raw);

// "HH:MM:SS" since the connect time (hours not wrapped); "00:00:00" without one.
std::string _formatElapsed(std::optional<AppController::TimePoint> since, AppController::TimePoint now);

enum class RelayPillForm { kChecking, kOffline, kAvailable, kReady };
RelayPillForm relayPillForm(const AppController& c);
// "Checking", "Offline", "Available", "Ready".
const char* relayPillText(RelayPillForm form);

enum class MenuAction { kStartSharing, kStopSharing, kPreferences, kUsage, kTerms, kPrivacy, kDisclaimer, kAbout };
// The entries in menu order; a divider goes before kAbout.
std::vector<MenuAction> menuEntries(const AppController& c);
const char* menuText(MenuAction action);

// The label of the location the client is connected to (the one it was
// started for, else the selected one); "" when neither is known.
std::string connectedLocationLabel(const AppController& c);


// The record the network card shows, or nothing.
std::optional<NetworkEligibility> networkCardRecord(const AppController& c);

// The decimal mark of the numeric locale ("." in C, "," in German).
std::string decimalMark();
// An amount of bytes in decimal units with one decimal: "512 B", "1.5 kB",
// "20.0 MB", "1.2 GB" (with the locale's decimal mark).
std::string formatBytes(uint64_t bytes);
// A rate as an amount per second, "820.1 kB/s".
std::string formatRate(double bytesPerSecond);

// The clock time sharing started, "14:05", in the time zone of wallNow;
// with the day in front ("14 Dec, 23:50") when it was not today.
std::optional<std::string> sharingSinceText(std::optional<AppController::TimePoint> since,
                                            AppController::TimePoint now, GDateTime* wallNow);

// value with at most `digits` decimals and no needless ones: "8", "0.25"
// (with the locale's decimal mark).
std::string formatDecimal(double value, int digits);
// A rate limit in Mbit/s without needless decimals: 8000 kbit/s is "8",
// 500 is "0.5", 1250 is "1.25", 1 is "0.001".
std::string formatMbps(int64_t kbps);
// "1 February".
std::string formatDayAndMonth(CivilDate date);

// The sharing card's line on the person's limits: a pause ("Paused:
// metered connection", "Paused until 1 February (monthly budget used)"),
// else a rate limit ("Limited to 8 Mbit/s"); "" when none applies.
std::string sharingLimitText(const AppController& c);
// While the agent shares at the quiet rate (and no pause holds): why, "Sharing
// slowly until 07:00 (quiet hours)" with the end on the clock of tz (the local
// zone when null), or "Sharing slowly: on battery power"; else "".
std::string sharingQuietText(const AppController& c, GTimeZone* tz = nullptr);
// What the usage dialog draws: the kept days up to today and, with a monthly
// budget, the budget's period and what it counts so far.
UsageChartInput usageChartInput(const AppController& c, CivilDate today);
// The connection card's title: the exit while connected, the phase while
// one runs, why connecting is not possible now while a pause holds, else
// "Ready to connect".
std::string connectionCardTitle(const AppController& c);
// The pill above the button: connected, a dropped connection healing by
// itself, or not connected.
enum class ConnectionPillForm { kConnected, kReconnecting, kNotConnected };
ConnectionPillForm connectionPillForm(const AppController& c);
// "Connected", "Reconnecting…", "Not connected".
const char* connectionPillText(ConnectionPillForm form);
// The Connect / Disconnect button: its text, and whether it reads as a
// Disconnect (while connected, and while reconnecting, where it ends the
// recovery).
struct ConnectionToggle {
  std::string text;
  bool disconnects = false;
  bool operator==(const ConnectionToggle&) const = default;
};
ConnectionToggle connectionToggle(const AppController& c);
// While a pause keeps the device from connecting: the way out, in one
// sentence; else "".
std::string sharingPauseWayOut(const AppController& c);
// With a monthly budget: "3.2 GB of 10 GB"; else nothing.
std::optional<std::string> budgetUsageText(const AppController& c);

// What the tray shows: "connected", "connecting", "reconnecting" or "disconnected", the
// location's label while connected, and a pause of sharing ("Sharing
// paused: metered connection") or quiet sharing's short reason ("Sharing
// slowly until 07:00"), "" when none.
struct TrayConnection {
  std::string state;
  std::string label;
  std::string pause;
  bool operator==(const TrayConnection&) const = default;
};
TrayConnection trayConnection(const AppController& c, GTimeZone* tz = nullptr);

// The legal documents: web address path and title.
struct LegalDocument {
  const char* path;
  const char* title;
};
LegalDocument legalDocument(MenuAction action);

}  // namespace korvel::app
