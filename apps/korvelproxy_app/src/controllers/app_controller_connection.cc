// AppController: the exit list and network eligibility, connect and
// disconnect, location choice, recovery after drops and network changes, and
// the orderly stop before the app quits.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "src/controllers/app_controller.h"
#include "src/support/gio_await.h"

namespace korvel::app {

namespace {

// Expects AF_INET or AF_INET6 only: whatever is not AF_INET is read as a sockaddr_in6, so the
// caller filters families first.
bool IsLinkLocal(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 16) == 0xA9FE;  // 169.254.0.0/16
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

}  // namespace

std::optional<std::string> localNetworkSignature() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> entries;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    const sockaddr* address = it->ifa_addr;
    // An interface without an address has a null ifa_addr, and the list also carries other
    // families. Both must be gone before the helpers cast the pointer.
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || IsLoopback(address) || IsLinkLocal(address)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) continue;
    entries.push_back(std::string(it->ifa_name ? it->ifa_name : "") + "=" + text);
  }
  // The entries hold copies of the names and addresses, so the list can go before they are sorted
  // and joined.
  freeifaddrs(list);
  // Makes the text independent of the order in which the system lists interfaces; otherwise a mere
  // reordering would look like a network change.
  std::sort(entries.begin(), entries.end());
  std::string signature;
  for (const auto& entry : entries) {
    if (!signature.empty()) signature += ",";
    signature += entry;
  }
  return signature;
}

// --- Refreshing ---

Task<void> AppController::refreshExits(bool silent) {
  auto self = shared_from_this();
  if (consumerToken.empty() || refreshing || disposed_) co_return;
  if (!silent) {
    refreshing = true;
    _notify();
  }
  const std::string token = consumerToken;
  const bool wasOffline = relayOffline;
  std::exception_ptr failure;
  try {
    NetworkEligibility verdict = co_await api_->networkEligibility(token);
    std::optional<std::string> here;
    try {
      here = _localNetworkSignature();
    } catch (...) {
    }
    if (verdict.publicIp.empty()) {
      // The lookup gave nothing usable: no verdict. It is tried again soon
      // and never kept for the cache's ten minutes; on the same network the
      // last real verdict stands, so a blip stops nothing. Without one (the
      // first activation, a new network) the default verdict applies.
      api_->clearNetworkEligibilityCache();
      _scheduleLookupRetry();
      if (_lastRealVerdict && here && _lastRealVerdictSignature == here) verdict = *_lastRealVerdict;
    } else {
      _lastRealVerdict = verdict;
      _lastRealVerdictSignature = here;
      _cancelLookupRetry();
      _lookupRetryDelay = std::chrono::milliseconds(0);
    }
    networkEligibility = verdict;
    if (_agentLimits && _agentLimits->refusedAddresses != _contributorLimits().refusedAddresses) {
      runtime_->setContributorLimits(_contributorLimits());  // a new own address: the agent refuses it too
      _scheduleAgentRestart();
    }
    relayOffline = false;
    Spawn(_checkForUpdateOnce());
    if (verdict.eligible) {
      std::vector<ExitNode> listed = co_await api_->listExits(token);
      exits = std::move(listed);
      exitsLoaded = true;
      relayOffline = false;
      if (!randomLocationSelected()) {
        auto fresh = locations();
        if (!fresh.empty() && !selectedLocation()) selectedLocationKey = kRandomLocation;
      }
      errorMessage.reset();
    } else {
      exitsLoaded = true;
      exits.clear();
      exitAddress.clear();
      connectedAt.reset();
      co_await runtime_->stopClient();  // also a client still connecting
      if (runtime_->contributorRunning()) co_await runtime_->stopContributor();
      errorMessage.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure && !disposed_) {
    int status = 0;
    std::string sentence = _friendlyError(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      status = e.statusCode();
    } catch (...) {
    }
    std::exception_ptr followUp;
    try {
      if (status == 0) {
        exitsLoaded = false;
        relayOffline = true;
        networkEligibility.reset();
        exits.clear();
        if (!silent) errorMessage = sentence;
      } else if (status == 401) {
        // Only for the token that was refused: a re-activation may have
        // replaced it while this refresh waited.
        if (token == consumerToken) co_await _forgetDevice();
      } else if (status == 426) {
        updateRequired = true;
        exitsLoaded = true;
        relayOffline = false;
        exits.clear();
        co_await _stopForRequiredUpdate();
        if (!availableUpdate) Spawn(_refreshUpdate());
      } else {
        exitsLoaded = true;
        relayOffline = false;
        networkEligibility.reset();
        exits.clear();
        if (!silent) errorMessage = sentence;
      }
    } catch (...) {
      followUp = std::current_exception();
    }
    if (followUp) errorMessage = _friendlyError(followUp);
  }
  // Only the refresh that set the flag clears it: a silent refresh ending
  // must not hide a non-silent one that started meanwhile.
  if (!silent) refreshing = false;
  if (disposed_) co_return;
  _notify();
  // The relay is back: the connection the person wants comes back with it.
  if (wasOffline && !relayOffline) _resumeWantedConnection();
}

void AppController::_scheduleLookupRetry() {
  if (_lookupRetryTimer != 0 || disposed_) return;
  _lookupRetryDelay = _lookupRetryDelay.count() == 0 ? options_.lookupRetryFirst
                                                     : std::min(_lookupRetryDelay * 2, options_.lookupRetryMax);
  _startOneShot(_lookupRetryTimer, _lookupRetryDelay, [this] {
    if (!disposed_ && !consumerToken.empty()) Spawn(_recheckNetwork(true));
  });
}

void AppController::_cancelLookupRetry() {
  if (_lookupRetryTimer != 0) g_source_remove(_lookupRetryTimer);
  _lookupRetryTimer = 0;
}

// refreshExits keeps its failures to itself, so the outcome is read from relayOffline and not from
// an exception.
Task<void> AppController::retryRelay() {
  auto self = shared_from_this();
  if (refreshing || consumerToken.empty() || disposed_) co_return;
  co_await refreshExits(false);
  if (!relayOffline && !disposed_) co_await refreshCommunityStatus();
}

Task<void> AppController::checkNetworkAgain() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (!consumerToken.empty()) {
    co_await _recheckNetwork(false);
  } else {
    co_await _activate("");
  }
}

Task<void> AppController::refreshOnShow() {
  auto self = shared_from_this();
  if (!initialized || consumerToken.empty() || runtime_->clientRunning() || busy || refreshing || disposed_) {
    co_return;
  }
  TimePoint at = now();
  if (_lastShowRefreshAt && at - *_lastShowRefreshAt < kShowRefreshInterval) co_return;
  // Set before the wait, so a refresh that fails also counts towards the interval.
  _lastShowRefreshAt = at;
  co_await _refreshState();
}

bool AppController::_networkChanged() {
  std::optional<std::string> signature;
  try {
    signature = _localNetworkSignature();
  } catch (...) {
    signature.reset();
  }
  // A failed reading keeps the last signature, so a change that happened around it is still
  // noticed at the next good reading.
  if (!signature) return false;
  if (!_lastNetworkSignature) {
    _lastNetworkSignature = signature;
    return false;
  }
  bool changed = *signature != *_lastNetworkSignature;
  _lastNetworkSignature = signature;
  return changed;
}

Task<void> AppController::_recheckNetwork(bool silent) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  api_->clearNetworkEligibilityCache();
  co_await refreshExits(silent);
  // The refresh reports through state only, and the token may have gone while it waited, so each
  // condition is read afresh before anything is restored.
  if (!disposed_ && !consumerToken.empty() && !relayOffline && networkEligibility && networkEligibility->eligible) {
    co_await _restorePreviousState();
  }
}

// --- Connecting ---

std::optional<ExitLocation> AppController::_locationToConnect() {
  if (!randomLocationSelected()) return selectedLocation();
  auto all = locations();
  // Must come before the distribution: with no locations, size() - 1 would wrap round to the
  // largest size_t. Both bounds are inclusive, so three locations give 0 to 2.
  if (all.empty()) return std::nullopt;
  std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
  return all[pick(random_)];
}

Task<void> AppController::requestConnectionToggle() {
  auto self = shared_from_this();
  if (disposed_ || _exiting || _stoppingRecovery) co_return;
  if (connectionPhase() == ConnectionPhase::kReconnecting) {
    co_await _stopReconnecting();
    co_return;
  }
  if (busy) co_return;
  if (!runtime_->clientRunning()) {
    // The person asked to connect: that is what the button and the tray say
    // while sharing starts first.
    _clientTransition = ConnectionPhase::kConnecting;
    _notify();
    bool sharingActive = co_await ensureCommunitySharing();
    if (disposed_) co_return;
    if (!sharingActive || busy || _exiting) {
      _clientTransition.reset();
      _notify();
      co_return;
    }
  }
  co_await toggleConnection();
}

Task<void> AppController::toggleConnection() {
  auto self = shared_from_this();
  if (busy || disposed_ || _exiting || _stoppingRecovery) co_return;
  busy = true;
  _clientTransition = runtime_->clientRunning() ? ConnectionPhase::kDisconnecting : ConnectionPhase::kConnecting;
  errorMessage.reset();
  _notify();

  std::exception_ptr failure;
  try {
    if (runtime_->clientRunning()) {
      exitAddress.clear();
      connectedAt.reset();
      co_await runtime_->stopClient();
      co_await _rememberState(false);
    } else {
      if (versionBlocking()) throw AppError(ErrorKind::kState, _(kUpdateBlocking));
      if (!networkEligibility || !networkEligibility->eligible) {
        throw AppError(ErrorKind::kState,
                       networkEligibility ? TranslateText(networkEligibility->reason) : _(kNetworkRequired));
      }
      co_await _connectToChosenLocation();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  _clientTransition.reset();
  _endBusy(failure);
}

// Throws when sharing or a location is lacking, or when the check fails. The connection is
// remembered only once it has been verified, so a failed attempt is not recorded as one to resume.
Task<void> AppController::_connectToChosenLocation() {
  auto self = shared_from_this();
  if (!available()) throw AppError(ErrorKind::kState, _(kSharingRequired));
  std::optional<ExitLocation> location = _locationToConnect();
  if (!location) throw AppError(ErrorKind::kState, _(kNoLocation));
  co_await _connectVerified(*location);
  co_await _rememberState(true);
}

void AppController::_showOutcome(std::exception_ptr failure) {
  // An operation the exit cut short has nothing to tell a closing window.
  if (failure && !_exiting) errorMessage = _friendlyError(failure);
  if (!failure) _takeRuntimeNotice();
  _notify();
}

void AppController::_endBusy(std::exception_ptr failure) {
  busy = false;
  _showOutcome(failure);
  // What waited for the operation to end: a pause that began meanwhile, and
  // new limits for the agent.
  if (sharingPause != SharingPause::kNone) Spawn(_applySharingPause());
  if (_agentRestartPending) Spawn(_restartAgentWithLimits());
}

Task<void> AppController::_connectVerified(ExitLocation location, bool reconnect, uint64_t recoveryStops) {
  auto self = shared_from_this();
  // A Disconnect may come at any of the waits below; the runtime's stop
  // does not catch a client still being started, nor an activation under
  // way, so this attempt takes back what it did itself.
  auto stopped = [&] { return reconnect && _recoveryStopped(recoveryStops); };
  co_await runtime_->startClient(consumerToken, location.country, location.city);
  std::string address;
  bool reached = true;
  try {
    if (!stopped()) address = co_await _detectExitAddressWithRetry();
    if (!stopped()) co_await runtime_->activateClient();
  } catch (...) {
    reached = false;
  }
  if (disposed_) co_return;
  if (stopped()) {
    try {
      co_await runtime_->stopClient();
    } catch (...) {
    }
    throw AppError(ErrorKind::kCancelled, "The reconnect was stopped.");
  }
  if (!reached) {
    try {
      if (reconnect) {
        co_await runtime_->stopClientForReplacement();
      } else {
        co_await runtime_->stopClient();
      }
    } catch (...) {
    }
    throw AppError(ErrorKind::kState, FormatText(_("Could not reach the internet through %s. Please try another location."),
                                                 location.label.c_str()));
  }
  if (disposed_) co_return;
  exitAddress = address;
  connectedAt = now();
  connectedLocation = location;
  _notify();
  Spawn(_lookupExitNetwork(address));
  // A connection that healed by itself is no news worth a notice.
  if (reconnect) co_return;
  Spawn([](std::shared_ptr<ConnectionNotifier> notifier, std::string label) -> Task<void> {
    try {
      co_await notifier->connected(label);
    } catch (...) {
      // A missing notice is not worth a sentence.
    }
  }(connectionNotifier_, location.label));
}

Task<std::string> AppController::_detectExitAddressWithRetry() {
  auto self = shared_from_this();
  std::string address;
  bool found = false;
  try {
    address = co_await runtime_->detectExitAddress();
    found = true;
  } catch (...) {
  }
  if (found) co_return address;
  // One pause and one more try, outside the handler because it waits. A second failure goes to
  // _connectVerified, which gives the location up.
  co_await Sleep(options_.exitAddressRetryDelay);
  address = co_await runtime_->detectExitAddress();
  co_return address;
}

Task<void> AppController::_lookupExitNetwork(std::string address) {
  auto self = shared_from_this();
  std::optional<NetworkEligibility> answer;
  try {
    answer = co_await api_->lookupAddress(address);
  } catch (...) {
  }
  // A failed lookup, or an answer about another address, leaves exitNetwork as it was.
  if (disposed_ || !answer || answer->publicIp != address) co_return;
  exitNetwork = answer;
  _notify();
}

Task<void> AppController::selectLocation(std::string key) {
  auto self = shared_from_this();
  if (busy || disposed_ || _exiting || key == selectedLocationKey) co_return;
  bool wasConnected = runtime_->clientRunning();
  if (wasConnected) {
    // Taken before _rememberState waits, so no toggle can slip in between the new choice and the
    // reconnection. Without a running client only the choice is stored.
    busy = true;
    _clientTransition = ConnectionPhase::kConnecting;
  }
  selectedLocationKey = key;
  _notify();
  co_await _rememberState();
  if (!wasConnected || disposed_) co_return;

  errorMessage.reset();
  exitAddress.clear();
  connectedAt.reset();
  _notify();
  std::exception_ptr failure;
  try {
    co_await runtime_->stopClient();
    _notify();
    co_await _connectToChosenLocation();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  // The old client is already stopped by now, so a failed switch is recorded as disconnected.
  if (failure) co_await _rememberState(false);
  _clientTransition.reset();
  _endBusy(failure);
}

// --- Drops and network changes ---

void AppController::_takeRuntimeNotice() {
  std::string notice = runtime_->takeNotice();
  if (!notice.empty()) _pendingNotice = std::move(notice);
  // A notice waits until nothing else is under way; a newer one replaces it meanwhile.
  if (_pendingNotice && initialized && !busy && !refreshing && !activating) {
    errorMessage = std::move(_pendingNotice);
    // A moved-from optional still holds a value, so without the reset an emptied notice would be
    // shown next time.
    _pendingNotice.reset();
  }
}

void AppController::_handleRuntimeChange() {
  if (disposed_) return;
  _takeRuntimeNotice();
  const bool wasActive = communityStatus.sharingActive;
  bool active = runtime_->contributorRunning() && communityStatus.consentAccepted;
  if (active != communityStatus.sharingActive) communityStatus.sharingActive = active;
  if (!runtime_->clientRunning() && connectedAt) {
    // A connection that held for the guard's time was no program that keeps
    // ending: its recovery starts a fresh count.
    if (now() - *connectedAt >= options_.dropRecoveryInterval) _quickEnds = 0;
    connectedAt.reset();
    exitAddress.clear();
    if (!busy) {
      if (_wantsConnection()) {
        _reconnecting = true;
        Spawn(_recoverDroppedConnection());
      } else {
        Spawn(_releaseDesktopProxy());
      }
    }
  } else if (active && !wasActive) {
    _resumeWantedConnection();
  }
  if (sharingPause != SharingPause::kNone) Spawn(_applySharingPause());  // an agent that came back
  _notify();
}

bool AppController::_wantsConnection() const {
  return !disposed_ && !_exiting && !consumerToken.empty() && preferences.resumeConnection;
}

void AppController::_resumeWantedConnection() {
  if (_reconnectRunning) {
    // Sharing or the relay came back while an attempt ran: one more try
    // after it, whatever the count says.
    _resumeAgain = true;
    if (_reconnectWake) _reconnectWake->set();
    return;
  }
  if (!_wantsConnection() || busy || _restoring || runtime_->clientRunning() || connectedAt || !initialized) {
    return;
  }
  if (relayOffline || versionBlocking() || !networkEligibility || !networkEligibility->eligible) return;
  _quickEnds = 0;
  Spawn(_reconnect(false));
}

Task<void> AppController::_releaseDesktopProxy() {
  auto self = shared_from_this();
  if (runtime_->clientRunning() || busy || _reconnectRunning) co_return;
  try {
    co_await runtime_->stopClient();
  } catch (...) {
    // The backup stays; the next start repairs the settings.
  }
}

Task<void> AppController::_recoverDroppedConnection() {
  auto self = shared_from_this();
  if (!_wantsConnection()) {
    _reconnecting = false;
    co_await _releaseDesktopProxy();
    if (!disposed_) _notify();
    co_return;
  }
  const uint64_t stops = _recoveryStops;
  TimePoint at = now();
  if (_lastDropRecoveryAt && at - *_lastDropRecoveryAt < options_.dropRecoveryInterval) {
    // Ended again soon after the last recovery: a program that keeps ending
    // gets its next try only when the guard's time has passed, and a few
    // of them in a row end in the disconnected view.
    if (++_quickEnds >= options_.reconnectAttempts) {
      _reconnecting = false;
      _quickEnds = 0;
      errorMessage = _(kKeptDropping);
      co_await _releaseDesktopProxy();
      if (!disposed_) _notify();
      co_return;
    }
    co_await Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(options_.dropRecoveryInterval -
                                                                         (at - *_lastDropRecoveryAt)));
    if (disposed_) co_return;
    // Disconnected meanwhile: that stop did everything already.
    if (_recoveryStopped(stops)) co_return;
    if (_reconnectRunning) co_return;  // a path change took over meanwhile
    if (runtime_->clientRunning() || !_wantsConnection()) {
      // The person connected, or disconnected, meanwhile.
      _reconnecting = false;
      co_await _releaseDesktopProxy();
      if (!disposed_) _notify();
      co_return;
    }
  }
  _lastDropRecoveryAt = now();
  co_await _reconnect(false);
}

Task<void> AppController::_reconnect(bool replace) {
  auto self = shared_from_this();
  if (_reconnectRunning) {
    if (replace) {
      _replaceAgain = true;
      if (_reconnectWake) _reconnectWake->set();
    }
    co_return;
  }
  _reconnectRunning = true;
  _reconnecting = true;
  _resumeAgain = false;
  const uint64_t stops = _recoveryStops;
  _notify();
  std::exception_ptr last;
  bool done = false;
  int attempt = 0;  // failed ones in a row
  while (!disposed_) {
    if (_recoveryStopped(stops) || !_wantsConnection() || busy) {
      // Taken back, or a person's operation is in charge now.
      done = true;
      break;
    }
    busy = true;
    last = nullptr;
    try {
      co_await _reconnectOnce(replace, stops);
      done = true;
      // Ended again before the attempt was over (its stop came while busy
      // was set, so no recovery of its own starts): a failed attempt.
      if (!runtime_->clientRunning() && _wantsConnection() && !relayOffline && !versionBlocking() &&
          networkEligibility && networkEligibility->eligible) {
        throw AppError(ErrorKind::kState, _(kKeptDropping));
      }
    } catch (...) {
      done = false;
      last = std::current_exception();
    }
    if (disposed_) co_return;
    busy = false;
    if (_recoveryStopped(stops)) {
      // The person's Disconnect ended the series: no more attempts, and
      // what this one failed with is no news.
      done = true;
      break;
    }
    replace = false;
    if (_replaceAgain) {
      // The path changed while this attempt ran: its links may be dead too.
      _replaceAgain = false;
      replace = true;
      done = false;
      attempt = 0;
      continue;
    }
    if (done) break;
    if (_resumeAgain) {
      _resumeAgain = false;
      continue;
    }
    if (++attempt >= options_.reconnectAttempts) break;
    _notify();
    // Cut short when sharing, the relay or the path comes back meanwhile.
    auto wake = std::make_shared<Signal>();
    _reconnectWake = wake;
    co_await wake->wait(options_.reconnectRetryDelay * attempt);
    _reconnectWake.reset();
  }
  if (disposed_) co_return;
  _reconnectRunning = false;
  if (_recoveryStopped(stops)) {
    _replaceAgain = _resumeAgain = false;
    // The Disconnect's stop came before a client this series started: a
    // running client here would have the desktop on it with nobody wanting it.
    if (runtime_->clientRunning()) {
      try {
        co_await runtime_->stopClient();
      } catch (...) {
      }
      if (disposed_) co_return;
    }
  } else if (!runtime_->clientRunning()) {
    _reconnecting = false;
    if (!done && last) {
      // Three in a row: the disconnected view, with why.
      errorMessage = _friendlyError(last);
    }
    co_await _releaseDesktopProxy();
    if (disposed_) co_return;
  } else {
    _reconnecting = false;
  }
  _notify();
  if (sharingPause != SharingPause::kNone) Spawn(_applySharingPause());
  if (_agentRestartPending) Spawn(_restartAgentWithLimits());
}

Task<void> AppController::_stopReconnecting() {
  auto self = shared_from_this();
  // Everything the series checks after its waits sees these at once: no
  // attempt starts after this, and a pause ends now.
  ++_recoveryStops;
  _stoppingRecovery = true;
  _reconnecting = false;
  _quickEnds = 0;
  preferences.resumeConnection = false;
  _clientTransition = ConnectionPhase::kDisconnecting;
  if (_reconnectWake) _reconnectWake->set();
  errorMessage.reset();
  exitAddress.clear();
  connectedAt.reset();
  _notify();
  // As the Disconnect of a connection: the client goes, also one an attempt
  // is starting, and the desktop gets its own settings back.
  std::exception_ptr failure;
  try {
    co_await runtime_->stopClient();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  co_await _rememberState(false);
  if (disposed_) co_return;
  _stoppingRecovery = false;
  _clientTransition.reset();
  _showOutcome(failure);
}

Task<void> AppController::_reconnectOnce(bool replace, uint64_t recoveryStops) {
  auto self = shared_from_this();
  if (replace) {
    // Links from before the change may be dead without a word: new ones,
    // while the desktop stays on the local port.
    exitAddress.clear();
    connectedAt.reset();
    co_await runtime_->stopClientForReplacement();
    if (runtime_->contributorProcessExists()) co_await runtime_->stopContributor();
    if (disposed_ || _recoveryStopped(recoveryStops)) co_return;
    _notify();
  }
  api_->clearNetworkEligibilityCache();
  co_await refreshExits(true);
  if (disposed_ || !_wantsConnection()) co_return;
  if (relayOffline) throw AppError(ErrorKind::kState, _(kRelayUnreachable));
  // Not eligible, or the version blocks: the refresh has stopped what runs
  // and the view says why; nothing to try again.
  if (versionBlocking() || !networkEligibility || !networkEligibility->eligible) co_return;
  if (!runtime_->contributorRunning()) {
    if (_sharingPausedByUser || contributorToken.empty()) throw AppError(ErrorKind::kState, _(kSharingRequired));
    co_await _startSharingSteps();
    // The relay lists exits as their agents come back: the list read before
    // ours was back may lack the one we want.
    if (disposed_) co_return;
    co_await refreshExits(true);
    if (disposed_ || !_wantsConnection()) co_return;
    if (relayOffline) throw AppError(ErrorKind::kState, _(kRelayUnreachable));
    if (versionBlocking() || !networkEligibility || !networkEligibility->eligible) co_return;
  }
  // The path changed again meanwhile: the loop replaces what this built.
  if (runtime_->clientRunning() || _replaceAgain) co_return;
  // The agent's own word is newer than a status read while it was between
  // sessions (as on every runtime change).
  if (runtime_->contributorRunning() && communityStatus.consentAccepted) communityStatus.sharingActive = true;
  if (!available()) throw AppError(ErrorKind::kState, _(kSharingRequired));
  // The same exit as before when it is still listed and still the choice.
  std::optional<ExitLocation> location;
  if (connectedLocation) {
    for (const auto& listed : locations()) {
      if (LocationKey(listed) == LocationKey(*connectedLocation) &&
          (randomLocationSelected() || LocationKey(listed) == selectedLocationKey)) {
        location = listed;
      }
    }
  }
  if (!location) location = _locationToConnect();
  if (!location) throw AppError(ErrorKind::kState, _(kNoLocation));
  co_await _connectVerified(*location, /*reconnect=*/true, recoveryStops);
  // A Disconnect in the same turn as the success has already stopped it.
  if (disposed_ || _recoveryStopped(recoveryStops)) co_return;
  co_await _rememberState(true);
}

void AppController::_followPathChange(PathChange change, bool signatureChanged) {
  if (disposed_ || _exiting || !initialized || consumerToken.empty()) return;
  // A network change counts only when the local network's signature says
  // so (the monitor reports every route it sees); a resume or a clock jump
  // always does, and takes the new signature as it is.
  const bool changed = signatureChanged || _networkChanged();
  if (change == PathChange::kNetwork && !changed) return;
  // A new network deserves a fresh lookup at once and a short back-off.
  _lookupRetryDelay = std::chrono::milliseconds(0);
  if ((runtime_->clientRunning() || _reconnecting) && _wantsConnection()) {
    _quickEnds = 0;
    Spawn(_reconnect(true));
  } else if (runtime_->contributorProcessExists() && !busy && !_restoring) {
    Spawn(_replaceSharing());
  } else {
    Spawn(_recheckNetwork(true));
  }
}

Task<void> AppController::_replaceSharing() {
  auto self = shared_from_this();
  if (busy || disposed_) co_return;
  busy = true;
  std::exception_ptr failure;
  try {
    co_await runtime_->stopContributor();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  busy = false;
  _notify();
  // The re-check restores sharing (and a wanted connection) as before.
  co_await _recheckNetwork(true);
}

Task<void> AppController::prepareExit() {
  auto self = shared_from_this();
  // Both at once: each stop may take SIGTERM's wait plus SIGKILL's, and the
  // shell gives the whole exit a few seconds only.
  _exiting = true;
  _cancelRefreshTimer();
  exitAddress.clear();
  connectedAt.reset();
  try {
    co_await runtime_->stopAll();
  } catch (...) {
  }
  co_await _saveBudget();
  if (options_.sharingHistory) co_await options_.sharingHistory->flush();
}

Task<void> AppController::_stopClientAndForgetConnection() {
  auto self = shared_from_this();
  // Cleared ahead of the wait, so that the client's end is not taken for a drop.
  exitAddress.clear();
  connectedAt.reset();
  co_await runtime_->stopClient();  // also a client still connecting
}

}  // namespace korvel::app
