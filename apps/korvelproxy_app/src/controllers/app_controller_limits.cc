// AppController: the person's limits on sharing. The rate and connection
// caps go to korvel-agent's command line; the monthly budget and the pause on
// metered networks are kept here, and while either holds, sharing (and so
// connecting) stays off. Quiet sharing (the quiet hours, or on battery power)
// only lowers the agent's rate: connecting stays allowed.
#include <glib.h>

#include <algorithm>

#include "src/controllers/app_controller.h"

namespace korvel::app {

namespace {
constexpr std::chrono::seconds kBudgetUsageInterval{5};
}  // namespace

Task<void> AppController::_loadSharingBudget() {
  auto self = shared_from_this();
  const CivilDate start = BudgetPeriodStart(options_.today(), preferences.sharing.budgetResetDay);
  budgetPeriodStart = start;
  sharedThisPeriod = 0;
  if (!options_.budgetStore) co_return;
  std::optional<SharingBudgetRecord> record = co_await options_.budgetStore->read();
  if (disposed_) co_return;
  // A record of an earlier period is an old month's: this period starts
  // from 0. One of a later period was written before the clock went back:
  // that period is the one under way (its bytes were shared all the same),
  // so the clock's correction does not open it afresh.
  if (record && record->periodStart >= start) {
    budgetPeriodStart = record->periodStart;
    sharedThisPeriod = record->sharedBytes;
  }
}

void AppController::_startLimitWatch() {
  _meteredMonitor = options_.meteredMonitor ? options_.meteredMonitor : NewGioMeteredMonitor();
  // Every report counts, not only changes: the monitor may have been wrong
  // before.
  _meteredSubscription = _meteredMonitor->changes().listen([this] {
    if (disposed_) return;
    meteredNetwork = _meteredMonitor->metered();
    _evaluateSharingPause();
  });
  meteredNetwork = _meteredMonitor->metered();

  _batteryMonitor = options_.batteryMonitor ? options_.batteryMonitor : NewUPowerBatteryMonitor();
  _batterySubscription = _batteryMonitor->changes().listen([this] {
    if (disposed_) return;
    onBattery = _batteryMonitor->onBattery();
    _evaluateSharingQuiet();
  });
  onBattery = _batteryMonitor->onBattery();
  _quietHours = std::make_unique<QuietHoursScheduler>(options_.quietClock);
  _quietSubscription = _quietHours->changes().listen([this] { _evaluateSharingQuiet(); });
  _quietHours->setHours(preferences.sharing.quietHours);
  // The first values before anything starts the agent, so it starts quiet
  // when it should instead of being restarted at once.
  _evaluateSharingQuiet();

  runtime_->setContributorLimits(_contributorLimits());
  _evaluateSharingPause();
  _scheduleCalendarCheck();
}

void AppController::_stopLimitWatch() {
  _meteredSubscription.cancel();
  _batterySubscription.cancel();
  _quietSubscription.cancel();
  _quietHours.reset();
  for (guint* timer : {&_budgetSaveTimer, &_calendarTimer, &_agentRestartTimer}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
}

ContributorLimits AppController::_contributorLimits() const {
  const SharingSettings& s = preferences.sharing;
  int64_t rate = s.maxRateKbps;
  if (sharingQuiet != SharingQuiet::kNone) rate = rate > 0 ? std::min(rate, s.quietRateKbps) : s.quietRateKbps;
  ContributorLimits limits{rate, s.maxConnections};
  // With a budget the agent reports more often, so that a spent budget
  // pauses it soon after, not up to the agent's own interval later.
  if (BudgetBytes(s.monthlyBudgetGb) > 0) limits.usageInterval = kBudgetUsageInterval;
  // The network's own public address: from inside it reaches the router.
  if (_lastRealVerdict && !_lastRealVerdict->publicIp.empty()) limits.refusedAddresses = {_lastRealVerdict->publicIp};
  return limits;
}

void AppController::_evaluateSharingQuiet() {
  if (disposed_ || !_quietHours) return;
  SharingQuiet want = SharingQuiet::kNone;
  std::optional<int64_t> until;
  if (_quietHours->quiet()) {
    want = SharingQuiet::kQuietHours;
    until = _quietHours->nextBoundary();
  } else if (preferences.sharing.quietOnBattery && onBattery) {
    want = SharingQuiet::kBattery;
  }
  if (want == sharingQuiet && until == quietUntil) return;
  const ContributorLimits before = _contributorLimits();
  sharingQuiet = want;
  quietUntil = until;
  runtime_->setContributorLimits(_contributorLimits());
  // The settle rule: one restart after the delay, none when the rate came
  // back to what the agent runs with (quiet began and ended meanwhile).
  if (_contributorLimits() != before) _scheduleAgentRestart();
  _notify();
}

bool AppController::_rollBudgetPeriod() {
  const CivilDate start = BudgetPeriodStart(options_.today(), preferences.sharing.budgetResetDay);
  // Periods only move forward: a clock that goes back and returns must not
  // open the same month twice.
  if (start <= budgetPeriodStart) return false;
  sharedThisPeriod = 0;
  budgetPeriodStart = start;
  _budgetDirty = true;
  _scheduleBudgetSave();
  return true;
}

void AppController::_countShared(uint64_t bytes) {
  _rollBudgetPeriod();
  if (bytes == 0) return;
  // Saturates: a figure near the top (a damaged record) must not wrap to a
  // small one and undo the pause.
  sharedThisPeriod = bytes > UINT64_MAX - sharedThisPeriod ? UINT64_MAX : sharedThisPeriod + bytes;
  _budgetDirty = true;
  _scheduleBudgetSave();
  _evaluateSharingPause();
}

void AppController::_evaluateSharingPause() {
  if (disposed_) return;
  bool changed = _rollBudgetPeriod();
  const SharingSettings& s = preferences.sharing;
  SharingPause want = SharingPause::kNone;
  std::optional<CivilDate> resumes;
  const uint64_t budget = BudgetBytes(s.monthlyBudgetGb);
  if (budget > 0 && sharedThisPeriod >= budget) {
    want = SharingPause::kBudget;
    resumes = NextBudgetReset(options_.today(), s.budgetResetDay);
  } else if (s.pauseOnMetered && meteredNetwork) {
    want = SharingPause::kMetered;
  }
  const SharingPause before = sharingPause;
  changed = changed || want != sharingPause || resumes != sharingResumesOn;
  sharingPause = want;
  sharingResumesOn = resumes;
  if (want != SharingPause::kNone) {
    Spawn(_applySharingPause());
  } else if (before != SharingPause::kNone) {
    // Back to what was running before the pause (sharing, and the
    // connection when it is to resume), unless the person stopped it.
    Spawn(_restorePreviousState());
  }
  if (changed) _notify();
}

Task<void> AppController::_applySharingPause() {
  auto self = shared_from_this();
  if (_pauseRunning || disposed_ || _exiting || sharingPause == SharingPause::kNone) co_return;
  // Any agent process: one between relay sessions shares again the moment
  // its next session is accepted.
  if (!runtime_->contributorProcessExists() && !runtime_->clientRunning()) co_return;
  // The running operation ends in _endBusy, which comes back here.
  if (busy) co_return;
  _pauseRunning = true;
  busy = true;
  if (runtime_->clientRunning()) _clientTransition = ConnectionPhase::kDisconnecting;
  _notify();
  std::exception_ptr failure;
  try {
    co_await _stopSharingAndClient();
  } catch (...) {
    failure = std::current_exception();
  }
  _pauseRunning = false;
  if (disposed_) co_return;
  _clientTransition.reset();
  _endBusy(failure);
  // The pause ended while this stop ran: the restore it asked for found us
  // busy and did nothing, so it runs now.
  if (sharingPause == SharingPause::kNone) Spawn(_restorePreviousState());
}

void AppController::_startOneShot(guint& timer, std::chrono::milliseconds delay, std::function<void()> fire) {
  struct Shot {
    guint* timer;
    std::function<void()> fire;
  };
  timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(1, delay.count())),
      [](gpointer data) -> gboolean {
        auto* shot = static_cast<Shot*>(data);
        *shot->timer = 0;
        shot->fire();
        return G_SOURCE_REMOVE;
      },
      new Shot{&timer, std::move(fire)}, [](gpointer data) { delete static_cast<Shot*>(data); });
}

void AppController::_scheduleBudgetSave() {
  if (_budgetSaveTimer != 0 || !_budgetDirty || !options_.budgetStore || disposed_) return;
  _startOneShot(_budgetSaveTimer, options_.budgetSaveInterval, [this] { Spawn(_saveBudget()); });
}

Task<void> AppController::_saveBudget() {
  auto self = shared_from_this();
  if (!options_.budgetStore) co_return;
  // One write at a time; a call made during a write waits for it and then
  // writes its own figure, so the save at exit never returns early.
  AsyncMutex::Guard writing = co_await _budgetSaveLock.lock();
  if (!_budgetDirty) co_return;
  _budgetDirty = false;
  try {
    co_await options_.budgetStore->write({budgetPeriodStart, sharedThisPeriod});
  } catch (const std::exception& e) {
    // The figure stays in memory; the next save tries again.
    g_warning("Saving the sharing figure failed: %s", e.what());
    _budgetDirty = true;
  }
  if (_budgetDirty) _scheduleBudgetSave();
}

void AppController::_scheduleCalendarCheck() {
  if (_calendarTimer != 0 || disposed_) return;
  // Just after the next local midnight, or sooner: a suspended machine
  // wakes with its timers late.
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  const int64_t intoDay = (g_date_time_get_hour(now) * 3600 + g_date_time_get_minute(now) * 60 +
                           g_date_time_get_second(now)) * 1000;
  const int64_t toMidnight = 24 * 3600 * 1000 - intoDay + 1000;
  const int64_t delay = std::clamp<int64_t>(toMidnight, 1000, options_.calendarCheckPeriod.count());
  _startOneShot(_calendarTimer, std::chrono::milliseconds(delay), [this] {
    // The same look covers a changed time zone, which the quiet hours'
    // timer cannot notice.
    if (_quietHours) _quietHours->rearm();
    _evaluateSharingQuiet();
    _evaluateSharingPause();
    _scheduleCalendarCheck();
  });
}

std::string AppController::_pauseSentence() const {
  switch (sharingPause) {
    case SharingPause::kMetered:
      return _(kPausedOnMetered);
    case SharingPause::kBudget:
      return _(kPausedByBudget);
    case SharingPause::kNone:
      break;
  }
  return {};
}

Task<void> AppController::changeSharingSettings(SharingSettings settings) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  const SharingSettings before = preferences.sharing;
  if (settings == before) co_return;
  preferences.sharing = settings;
  if (settings.budgetResetDay != before.budgetResetDay) {
    // The same month's sharing, counted from the new reset day on.
    budgetPeriodStart = BudgetPeriodStart(options_.today(), settings.budgetResetDay);
    _budgetDirty = true;
    Spawn(_saveBudget());
  }
  if (_quietHours) _quietHours->setHours(settings.quietHours);
  _evaluateSharingQuiet();
  runtime_->setContributorLimits(_contributorLimits());
  _evaluateSharingPause();
  _notify();
  if (!before.sameAgentLimits(settings)) _scheduleAgentRestart();
  co_await _rememberState();
}

Task<void> AppController::changeDesktopSettings(DesktopSettings settings) {
  auto self = shared_from_this();
  if (disposed_ || settings == preferences.desktop) co_return;
  preferences.desktop = std::move(settings);
  _notify();
  co_await _rememberState();
}

Task<void> AppController::changeProxyBypassHosts(std::vector<std::string> hosts) {
  auto self = shared_from_this();
  if (auto problem = ProxyBypassProblem(hosts)) throw AppError(ErrorKind::kFormat, *problem);
  if (disposed_ || hosts == preferences.proxyBypassHosts) co_return;
  preferences.proxyBypassHosts = std::move(hosts);
  _notify();
  co_await _rememberState();
  if (disposed_ || !options_.rewriteProxyExceptions) co_return;
  std::exception_ptr failure;
  try {
    co_await options_.rewriteProxyExceptions();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !disposed_) {
    g_warning("Rewriting the proxy exceptions failed: %s", _friendlyError(failure).c_str());
    errorMessage = _("Your direct connections are saved, but the desktop's proxy settings could not be updated. "
                     "They apply from the next connection.");
    _notify();
  }
}

void AppController::_scheduleAgentRestart() {
  if (_agentRestartTimer != 0) g_source_remove(_agentRestartTimer);
  _startOneShot(_agentRestartTimer, options_.limitsSettleDelay, [this] { Spawn(_restartAgentWithLimits()); });
}

Task<void> AppController::_restartAgentWithLimits() {
  auto self = shared_from_this();
  _agentRestartPending = false;
  if (disposed_ || _exiting) co_return;
  // Asked first: an agent still starting does not count as running yet, and
  // may be starting with the limits from before the change.
  if (busy) {
    _agentRestartPending = true;  // _endBusy comes back
    co_return;
  }
  if (!runtime_->contributorRunning() || sharingPause != SharingPause::kNone) co_return;
  if (_agentLimits == _contributorLimits()) co_return;
  busy = true;
  _notify();
  std::exception_ptr failure;
  try {
    co_await runtime_->stopContributor();
    // The app began to exit, or a pause began, while the agent stopped:
    // it stays stopped.
    if (!disposed_ && !_exiting && sharingPause == SharingPause::kNone) {
      _agentLimits = _contributorLimits();
      co_await runtime_->startContributor(contributorToken);
      if (!runtime_->contributorRunning()) throw AppError(ErrorKind::kState, _(kSharingNotActivated));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  _endBusy(failure);
}

}  // namespace korvel::app
