// The home screen's decisions that need no widgets: text shaping, which pill,
// which menu entries, whether Connect may be pressed, which network record the
// card shows. Kept apart so they are tested as plain functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/controllers/app_controller.h"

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

enum class MenuAction { kStartSharing, kStopSharing, kTerms, kPrivacy, kDisclaimer, kAbout };
// The entries in menu order; a divider goes before kAbout.
std::vector<MenuAction> menuEntries(const AppController& c);
const char* menuText(MenuAction action);

// Whether the Connect / Disconnect button may be pressed.
bool connectButtonEnabled(const AppController& c);

// The record the network card shows, or nothing.
std::optional<NetworkEligibility> networkCardRecord(const AppController& c);

// The legal documents: web address path and title.
struct LegalDocument {
  const char* path;
  const char* title;
};
LegalDocument legalDocument(MenuAction action);

}  // namespace korvel::app
