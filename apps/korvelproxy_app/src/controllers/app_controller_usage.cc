// AppController: the traffic of the current connection and what this device
// carried for others, from the tunnel programs' usage reports; both also go
// into the per-day history.
#include "src/controllers/app_controller.h"

#include "internal/status/status_lines.h"

namespace korvel::app {

void AppController::_startUsageTracking() {
  _usageSubscription = runtime_->usageChanges().listen([this] { _handleUsageChange(); });
}

void AppController::_handleUsageChange() {
  if (_disposed()) return;
  const TunnelUsage usage = runtime_->usage();
  bool changed = false;
  auto growth = [](uint64_t now, uint64_t before) { return now > before ? now - before : 0; };
  // What the person used since the last report: a new client session
  // counts from 0.
  uint64_t used = 0;
  {
    const bool sameSession = usage.clientSession == _clientUsageSession;
    const uint64_t received = sameSession ? connectionUsage.bytesReceived : 0;
    const uint64_t sent = sameSession ? connectionUsage.bytesSent : 0;
    used = growth(usage.bytesReceived, received);
    const uint64_t more = growth(usage.bytesSent, sent);
    used = status::SaturatingAdd(used, more);
  }
  uint64_t shared = 0;

  // A new client is a new connection: its figures start again.
  if (usage.clientSession != _clientUsageSession) {
    _clientUsageSession = usage.clientSession;
    _lastUsageSample.reset();
    _previousUsageSample.reset();
    connectionUsage = ConnectionUsage();
    changed = true;
  }
  if (usage.bytesReceived != connectionUsage.bytesReceived || usage.bytesSent != connectionUsage.bytesSent ||
      usage.streams != connectionUsage.streams) {
    connectionUsage = {usage.bytesReceived, usage.bytesSent, usage.streams};
    _previousUsageSample = _lastUsageSample;
    _lastUsageSample = _UsageSample{now(), usage.bytesReceived, usage.bytesSent};
    changed = true;
  }

  // The agent's totals restart with each relay session, so the run's sum
  // grows by what each report adds to its own session's totals.
  if (usage.sharingSession != _sharingUsageSession) {
    _sharingUsageSession = usage.sharingSession;
    _sharedCurrentSession = SharedUsage();
    sharingSince = now();
    changed = true;
  }
  const SharedUsage current{usage.bytesToInternet, usage.bytesFromInternet};
  if (current.toInternet != _sharedCurrentSession.toInternet ||
      current.fromInternet != _sharedCurrentSession.fromInternet) {
    const uint64_t toInternet = growth(current.toInternet, _sharedCurrentSession.toInternet);
    const uint64_t fromInternet = growth(current.fromInternet, _sharedCurrentSession.fromInternet);
    // Saturating: figures near the top (forged or damaged) must not wrap a
    // sum to a small one.
    sharedThisRun.toInternet = status::SaturatingAdd(sharedThisRun.toInternet, toInternet);
    sharedThisRun.fromInternet = status::SaturatingAdd(sharedThisRun.fromInternet, fromInternet);
    _sharedCurrentSession = current;
    shared = status::SaturatingAdd(toInternet, fromInternet);
    _countShared(shared);
    changed = true;
  }
  if (options_.sharingHistory && (shared > 0 || used > 0)) options_.sharingHistory->add(shared, used);
  if (changed) _notify();
}

std::vector<DayUsage> AppController::usageHistory() const {
  if (!options_.sharingHistory) return {};
  return options_.sharingHistory->days();
}

std::optional<UsageRate> AppController::connectionRate() const {
  if (!_lastUsageSample || !_previousUsageSample) return std::nullopt;
  const auto gap = _lastUsageSample->at - _previousUsageSample->at;
  if (gap <= TimePoint::duration::zero() || gap > kUsageRateGap) return std::nullopt;
  if (now() - _lastUsageSample->at > kUsageRateGap) return std::nullopt;
  const double seconds = std::chrono::duration<double>(gap).count();
  auto perSecond = [seconds](uint64_t last, uint64_t previous) {
    return last >= previous ? static_cast<double>(last - previous) / seconds : 0.0;
  };
  return UsageRate{perSecond(_lastUsageSample->received, _previousUsageSample->received),
                   perSecond(_lastUsageSample->sent, _previousUsageSample->sent)};
}

}  // namespace korvel::app
