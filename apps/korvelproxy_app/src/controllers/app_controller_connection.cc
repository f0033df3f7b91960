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
  // Keeps the controller alive while the coroutine is suspended. It may still be disposed
  // meanwhile, hence the tests of disposed_ after waits.
  auto self = shared_from_this();
  if (consumerToken.empty() || refreshing || disposed_) co_return;
  if (!silent) {
    refreshing = true;
    _notify();
  }
  const std::string token = consumerToken;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and handled
  // after the try block, where the handling can wait.
  std::exception_ptr failure;
  try {
    NetworkEligibility verdict = co_await api_->networkEligibility(token);
    networkEligibility = verdict;
    relayOffline = false;
    Spawn(_checkForUpdateOnce());
    if (verdict.eligible) {
      std::vector<ExitNode> listed = co_await api_->listExits(token);
      exits = std::move(listed);
      exitsLoaded = true;
      relayOffline = false;
      if (!randomLocationSelected()) {
        // A chosen location missing from a non-empty list falls back to random. An empty list
        // leaves the choice alone, so it survives a moment without exits.
        auto fresh = locations();
        if (!fresh.empty() && !selectedLocation()) selectedLocationKey = kRandomLocation;
      }
      errorMessage.reset();
    } else {
      // An ineligible network is an answer and not a failure: the list counts as loaded but empty,
      // and both client and contributor are stopped.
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
    // Stays 0 for anything but a RelayApiException, and the first branch below then treats the
    // relay as offline.
    int status = 0;
    std::string sentence = _friendlyError(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      status = e.statusCode();
    } catch (...) {
    }
    // The branches below wait and can throw themselves. Such a second failure is shown even after
    // a silent refresh.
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
        // The relay did answer, with 503 for example, so it is not offline. Without a verdict
        // toggleConnection refuses to connect until a later refresh brings one.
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
  if (!disposed_) _notify();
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
  if (busy || disposed_ || _exiting) co_return;
  if (!runtime_->clientRunning()) {
    // The person asked to connect: that is what the button and the tray say
    // while sharing starts first.
    _clientTransition = ConnectionPhase::kConnecting;
    _notify();
    bool sharingActive = co_await ensureCommunitySharing();
    if (disposed_) co_return;
    // busy is not set during the wait for sharing, so another operation may have started.
    // toggleConnection would then return at once and leave the connecting phase showing.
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
  if (busy || disposed_ || _exiting) co_return;
  // Set before the first wait, so that a second call returns at the guard above. _endBusy clears
  // it.
  busy = true;
  _clientTransition = runtime_->clientRunning() ? ConnectionPhase::kDisconnecting : ConnectionPhase::kConnecting;
  errorMessage.reset();
  _notify();

  std::exception_ptr failure;
  try {
    if (runtime_->clientRunning()) {
      exitAddress.clear();
      // Cleared before the client stops: _handleRuntimeChange takes a stopped client with
      // connectedAt still set for a drop and would start a recovery.
      connectedAt.reset();
      co_await runtime_->stopClient();
      co_await _rememberState(false);
    } else {
      // Thrown so that a refusal takes the same way out as a failed connection: caught below, then
      // shown by _endBusy.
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

void AppController::_endBusy(std::exception_ptr failure) {
  // An operation the exit cut short has nothing to tell a closing window.
  if (failure && !_exiting) errorMessage = _friendlyError(failure);
  // Must precede _takeRuntimeNotice, which holds a notice back while busy is set. After a failure
  // the notice is not taken here, so the failure's own sentence stays.
  busy = false;
  if (!failure) _takeRuntimeNotice();
  _notify();
  // What waited for the operation to end: a pause that began meanwhile, and
  // new limits for the agent.
  if (sharingPause != SharingPause::kNone) Spawn(_applySharingPause());
  if (_agentRestartPending) Spawn(_restartAgentWithLimits());
}

// The location is taken by value because the coroutine uses it after several waits, when a
// caller's reference might be gone. A failure of startClient itself passes on unchanged.
Task<void> AppController::_connectVerified(ExitLocation location) {
  auto self = shared_from_this();
  co_await runtime_->startClient(consumerToken, location.country, location.city);
  std::string address;
  bool reached = true;
  try {
    address = co_await _detectExitAddressWithRetry();
    // Comes only after an exit address was obtained through the client; if either step fails, the
    // client is stopped again.
    co_await runtime_->activateClient();
  } catch (...) {
    reached = false;
  }
  if (!reached) {
    // A failing stop is swallowed so that the sentence about the location still reaches the
    // person.
    try {
      co_await runtime_->stopClient();
    } catch (...) {
    }
    throw AppError(ErrorKind::kState, FormatText(_("Could not reach the internet through %s. Please try another location."),
                                                 location.label.c_str()));
  }
  if (disposed_) co_return;
  exitAddress = address;
  // Set only after the check, so a client that ends during it is not mistaken for a dropped
  // connection.
  connectedAt = now();
  connectedLocation = location;
  _notify();
  Spawn(_lookupExitNetwork(address));
  // The values are passed as parameters because those live in the coroutine's frame. Captures
  // would belong to the temporary lambda, which is gone before a suspended coroutine resumes.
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
  bool active = runtime_->contributorRunning() && communityStatus.consentAccepted;
  if (active != communityStatus.sharingActive) communityStatus.sharingActive = active;
  // connectedAt marks a verified connection, and deliberate stops clear it first. Finding it set
  // here means the client ended on its own.
  if (!runtime_->clientRunning() && connectedAt) {
    connectedAt.reset();
    exitAddress.clear();
    // While busy, the running operation decides the outcome, and a recovery would interfere with
    // it.
    if (!busy) Spawn(_recoverDroppedConnection());
  }
  _notify();
}

Task<void> AppController::_recoverDroppedConnection() {
  auto self = shared_from_this();
  if (disposed_ || _exiting || consumerToken.empty() || !preferences.resumeConnection) co_return;
  TimePoint at = now();
  // The interval counts from the last attempt, not the last drop. With 30 s, drops at 0 s and 12 s
  // give one attempt, and a drop at 31 s gives another.
  if (_lastDropRecoveryAt && at - *_lastDropRecoveryAt < kDropRecoveryInterval) co_return;
  _lastDropRecoveryAt = at;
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
  // A failed stop must not keep the budget from being saved.
  try {
    co_await runtime_->stopAll();
  } catch (...) {
  }
  co_await _saveBudget();
}

Task<void> AppController::_stopClientAndForgetConnection() {
  auto self = shared_from_this();
  // Cleared ahead of the wait, so that the client's end is not taken for a drop.
  exitAddress.clear();
  connectedAt.reset();
  co_await runtime_->stopClient();  // also a client still connecting
}

}  // namespace korvel::app
