// AppController: state, derived getters, start-up, activation, terms,
// restoring the previous state, preferences, periodic refresh, lost
// authorization, error wording and disposal.
#include "src/controllers/app_controller.h"

#include <glib.h>

#include <algorithm>
#include <map>

#include "src/support/ascii_text.h"

namespace korvel::app {

namespace {

// N_ only marks the text for the translation catalogue; _activationFailure looks up the
// translation with _() when it needs the sentence.
constexpr const char* kActivationPlain =
    N_("KorvelProxy could not reach the relay to activate this device. Check your connection and try again.");
// Translators: the reason is one of the two below or the system's own words
// for a network failure, such as "Connection refused".
constexpr const char* kActivationDetailed =
    N_("KorvelProxy could not reach the relay to activate this device (%s). Check your connection or firewall and "
       "try again.");
// This and the timeout text below fill the %s of kActivationDetailed, so they are clauses without
// a capital or full stop.
constexpr const char* kTlsDetail =
    N_("the secure connection was rejected; a firewall or antivirus may be inspecting HTTPS traffic");
constexpr const char* kTimeoutDetail = N_("the relay did not answer in time");

}  // namespace

// The names are fixed English and are not translated. A value without a case falls out of the
// switch and gives an empty string.
const char* AppStateName(AppState state) {
  switch (state) {
    case AppState::kStarting:
      return "starting";
    case AppState::kTerms:
      return "terms";
    case AppState::kRelayOffline:
      return "relay offline";
    case AppState::kUpdateRequired:
      return "update required";
    case AppState::kBlockedNetwork:
      return "blocked network";
    case AppState::kReady:
      return "ready";
    case AppState::kActivation:
      return "activation";
  }
  return "";
}

// Works out one tick without touching the controller. With period 3 the countdown goes 3, 2, 1,
// and the third tick returns {3, true}: retry now and start over. While the relay is reachable or
// a refresh is running, the countdown goes back to the full period and no retry is asked for.
RelayRetryStep nextRelayRetryStep(int countdown, bool relayOffline, bool refreshing, int period) {
  if (!relayOffline || refreshing) return {period, false};
  if (countdown > 1) return {countdown - 1, false};
  return {period, true};
}

// random_ reads the member options_, not the moved-from parameter. Members are initialised in the
// order the class declares them, so options_ must stay declared before random_.
AppController::AppController(std::shared_ptr<ExitApi> api, std::shared_ptr<CredentialStore> credentials,
                             std::shared_ptr<ConnectionNotifier> notifier,
                             std::shared_ptr<AppPreferenceStore> preferenceStore,
                             std::shared_ptr<TunnelRuntime> runtime, std::shared_ptr<AppUpdateService> updates,
                             Options options)
    : api_(std::move(api)),
      credentials_(std::move(credentials)),
      connectionNotifier_(std::move(notifier)),
      preferenceStore_(std::move(preferenceStore)),
      runtime_(std::move(runtime)),
      updates_(std::move(updates)),
      options_(std::move(options)),
      random_(options_.randomSeed ? *options_.randomSeed : std::random_device{}()) {}

// The GLib timers hold a raw pointer to this object, so they must be gone before its memory is.
// The retry timer is removed directly because _syncRelayRetry would keep it while the relay is
// offline and dispose() has not run.
AppController::~AppController() {
  _cancelRefreshTimer();
  _cancelLookupRetry();
  if (_pathWatcher) _pathWatcher->setListener(nullptr);
  if (_relayRetryTimer != 0) g_source_remove(_relayRetryTimer);
  _runtimeSubscription.cancel();
  _stopLimitWatch();
}

// --- Derived getters ---

bool AppController::connected() const { return runtime_->clientRunning(); }
bool AppController::sharing() const { return runtime_->contributorRunning(); }
// The order is the priority: a transition under way hides a reconnect, and a reconnect hides what
// the runtime says about the client.
ConnectionPhase AppController::connectionPhase() const {
  // A person's own connect or disconnect says what it does.
  if (_clientTransition) return *_clientTransition;
  if (_reconnecting) return ConnectionPhase::kReconnecting;
  return connected() ? ConnectionPhase::kConnected : ConnectionPhase::kDisconnected;
}

// Covers both uses of the button. The early answers deal with stopping, and only the last
// expression holds the conditions for a new connection.
bool AppController::connectAllowed() const {
  // While reconnecting the button is a Disconnect: waiting out the attempts
  // (up to about 40 s) is no way to browse directly.
  if (_stoppingRecovery) return false;
  if (connectionPhase() == ConnectionPhase::kReconnecting) return !_exiting;
  // Checked before the sharing pause, so that a pause blocks new connections but never the way out
  // of a current one.
  if (connected()) return true;
  if (sharingPause != SharingPause::kNone) return false;
  return exitsLoaded && networkEligibility && networkEligibility->eligible && supportsNativeTunnel() &&
         !contributorToken.empty() && !locations().empty() && !refreshing && !busy;
}

bool AppController::canShare() const { return !contributorToken.empty() && supportsNativeTunnel(); }

// Needs both sides to agree: the local contributor is running and the last community status
// reports sharing as active.
bool AppController::available() const {
  return exitsLoaded && networkEligibility && networkEligibility->eligible && runtime_->contributorRunning() &&
         communityStatus.sharingActive;
}

// The NUL between the parts keeps pairs apart that would join to the same text: "A" with "BC" and
// "AB" with "C" get different keys. It is added with push_back because appending it as a C string
// would add nothing.
std::string AppController::LocationKey(const std::string& country, const std::string& city) {
  std::string key = country;
  key.push_back('\0');
  key += city;
  return key;
}

// Lists each country and city pair once, however many exits share it; the first exit of a pair
// decides the label. Without a locationLabel, country "DE" named "Germany" with city "Berlin"
// becomes "Germany — Berlin", and just "Germany" when the city is empty. A missing country name
// falls back to the country code.
std::vector<ExitLocation> AppController::BuildLocations(const std::vector<ExitNode>& exits) {
  std::vector<ExitLocation> result;
  std::map<std::string, bool> seen;
  for (const auto& node : exits) {
    std::string key = LocationKey(node.country, node.city);
    if (!seen.emplace(key, true).second) continue;
    std::string name = node.countryName.empty() ? node.country : node.countryName;
    std::string label;
    if (!node.locationLabel.empty()) {
      label = node.locationLabel;
    } else if (!node.city.empty()) {
      label = name + " \u2014 " + node.city;
    } else {
      label = name;
    }
    result.push_back(ExitLocation{node.country, node.city, label});
  }
  // Compares bytes, not the user's collation order. Being stable, it leaves equal labels in the
  // order of the exits.
  std::stable_sort(result.begin(), result.end(),
                   [](const ExitLocation& a, const ExitLocation& b) { return a.label < b.label; });
  return result;
}

std::vector<ExitLocation> AppController::locations() const { return BuildLocations(exits); }

// Gives nullopt when no current exit has the selected key, for example after a refresh dropped
// that location. Callers ask randomLocationSelected() separately.
std::optional<ExitLocation> AppController::selectedLocation() const {
  for (auto& location : locations()) {
    if (LocationKey(location) == selectedLocationKey) return location;
  }
  return std::nullopt;
}

// exitNetwork may describe another address than the one in use, so it is returned only when its
// public IP equals exitAddress.
std::optional<NetworkEligibility> AppController::connectedNetwork() const {
  if (connected() && !exitAddress.empty() && exitNetwork && exitNetwork->publicIp == exitAddress) return exitNetwork;
  return std::nullopt;
}

bool AppController::versionBlocking() const { return updateRequired || (availableUpdate && availableUpdate->required); }

// The first match wins, so the order is the priority of the screens: with a consumer token, an
// offline relay hides a required update. Without a token neither of these two applies, and the
// result is the blocked network or activation.
AppState AppController::appState() const {
  if (!initialized) return AppState::kStarting;
  if (needsTerms) return AppState::kTerms;
  if (!consumerToken.empty() && relayOffline) return AppState::kRelayOffline;
  if (!consumerToken.empty() && versionBlocking()) return AppState::kUpdateRequired;
  if (networkEligibility && !networkEligibility->eligible) return AppState::kBlockedNetwork;
  if (!consumerToken.empty()) return AppState::kReady;
  return AppState::kActivation;
}

// --- Start-up ---

Task<void> AppController::initialize() {
  // Holding a shared pointer in the coroutine frame keeps the controller alive while the task is
  // suspended. The other tasks here do the same.
  auto self = shared_from_this();
  if (!_initialization) {
    // The first caller starts the work and later callers wait for the same run. The controller is
    // passed as a parameter, not captured: parameters are copied into the coroutine frame, whereas
    // captures would die with the temporary lambda at the first suspension.
    _initialization = Shared<bool>::Start([](std::shared_ptr<AppController> c) -> Task<bool> {
      co_await c->_initialize();
      co_return true;
    }(self));
  }
  Shared<bool> pending = *_initialization;
  co_await pending;
}

// Failures end up in errorMessage instead of reaching the caller, and initialized still becomes
// true, so the app leaves the starting screen with an error to show. After most awaits disposed_
// is looked at again, because dispose() may have run in the meantime.
Task<void> AppController::_initialize() {
  auto self = shared_from_this();
  if (initialized || disposed_) co_return;
  _runtimeSubscription = runtime_->changes().listen([this] { _handleRuntimeChange(); });
  // A client that ends by itself keeps the desktop on the local port until
  // the controller has decided: reconnect, or give the settings back.
  runtime_->setFailClosed(true);
  _startUsageTracking();
  _pathWatcher = options_.pathWatcher ? options_.pathWatcher : NewSystemPathWatcher();
  {
    // The listener holds a weak pointer, so the watcher does not keep the controller alive.
    std::weak_ptr<AppController> weak = self;
    _pathWatcher->setListener([weak](PathChange change) {
      auto c = weak.lock();
      if (!c) return;
      // After a resume or a clock jump the next quiet boundary is worked
      // out again from the new clock.
      if (change != PathChange::kNetwork && c->_quietHours) {
        c->_quietHours->rearm();
        c->_evaluateSharingQuiet();
      }
      c->_followPathChange(change, false);
    });
  }

  // Has its own try block so that a failure to prepare the runtime does not stop the tokens and
  // preferences from being read.
  try {
    co_await runtime_->prepare();
    _takeRuntimeNotice();
  } catch (...) {
    errorMessage = _friendlyError(std::current_exception());
  }
  if (disposed_) co_return;

  try {
    std::optional<std::string> consumer = co_await credentials_->readConsumerToken();
    std::optional<std::string> contributor = co_await credentials_->readContributorToken();
    // A missing token and a blank one both become empty, which the rest of the controller takes as
    // "not registered".
    consumerToken = TrimBlanks(consumer.value_or(""));
    contributorToken = TrimBlanks(contributor.value_or(""));

    AppPreferences stored = co_await preferenceStore_->read();
    preferences = stored;
    selectedLocationKey = stored.selectedLocationKey.empty() ? kRandomLocation : stored.selectedLocationKey;
    co_await _loadSharingBudget();
    if (disposed_) co_return;
    if (options_.sharingHistory) co_await options_.sharingHistory->load();
    if (disposed_) co_return;
    _startLimitWatch();

    _networkChanged();

    bool accepted = co_await credentials_->readTermsAccepted();
    needsTerms = !accepted;
    // Until the terms are accepted the device is neither registered nor started; acceptTerms()
    // then takes the same two branches.
    if (!needsTerms) {
      if (!consumerToken.empty()) {
        co_await _startWithDevice();
      } else {
        co_await _activate("");
      }
    }
    // Starts even while the terms are pending; its ticks do nothing as long as there is no
    // consumer token.
    if (!disposed_) _startRefreshTimer();
  } catch (...) {
    errorMessage = _friendlyError(std::current_exception());
  }
  if (disposed_) co_return;
  // Set last, as appState() answers kStarting until then and would otherwise show a half-loaded
  // state.
  initialized = true;
  _takeRuntimeNotice();
  _notify();
}

void AppController::_startRefreshTimer() {
  _cancelRefreshTimer();
  // At least 1, since a zero interval would fire on every pass of the main loop.
  auto period = static_cast<guint>(std::max<int64_t>(1, options_.refreshPeriod.count()));
  _refreshTimer = g_timeout_add(period, &AppController::_onRefreshTimer, this);
}

// 0 stands for "no timer", so calling this twice is harmless; g_source_remove must not be given 0.
void AppController::_cancelRefreshTimer() {
  if (_refreshTimer != 0) g_source_remove(_refreshTimer);
  _refreshTimer = 0;
}

gboolean AppController::_onRefreshTimer(gpointer data) {
  auto* self = static_cast<AppController*>(data);
  if (!self->consumerToken.empty() && !self->disposed_) Spawn(self->_refreshState());
  return G_SOURCE_CONTINUE;
}

// State changes are announced through here so that the relay retry timer follows relayOffline
// without each caller having to think of it.
void AppController::_notify() {
  _syncRelayRetry();
  notifier_.notify();
}

// Starts the countdown timer when the relay goes offline, leaves a running one alone and removes
// it once the relay is back or the controller is disposed. It can be called any number of times.
void AppController::_syncRelayRetry() {
  if (relayOffline && !disposed_) {
    if (_relayRetryTimer == 0) {
      relayRetryCountdown = kRelayRetrySeconds;
      auto tick = static_cast<guint>(std::max<int64_t>(1, options_.relayRetryTick.count()));
      _relayRetryTimer = g_timeout_add(tick, &AppController::_onRelayRetryTick, this);
    }
    // A refresh is itself an attempt, so the wait starts again from the full period.
    if (refreshing) relayRetryCountdown = kRelayRetrySeconds;
    return;
  }
  if (_relayRetryTimer != 0) g_source_remove(_relayRetryTimer);
  _relayRetryTimer = 0;
  relayRetryCountdown = kRelayRetrySeconds;
}

gboolean AppController::_onRelayRetryTick(gpointer data) {
  auto* self = static_cast<AppController*>(data);
  RelayRetryStep step =
      nextRelayRetryStep(self->relayRetryCountdown, self->relayOffline, self->refreshing, kRelayRetrySeconds);
  // Stored before the retry is spawned, so that the retry already sees the restarted countdown.
  self->relayRetryCountdown = step.countdown;
  if (step.retryNow) Spawn(self->retryRelay());
  // Goes straight to the listeners: only the countdown moved, so the timer needs no syncing.
  self->notifier_.notify();
  return G_SOURCE_CONTINUE;
}

std::string AppController::_deviceName() const {
  if (!options_.deviceName.empty()) return options_.deviceName;
  return g_get_host_name();
}

// --- Activation and terms ---

Task<void> AppController::_activate(std::string inviteCode) {
  auto self = shared_from_this();
  if (activating || disposed_) co_return;
  activating = true;
  errorMessage.reset();
  deviceBanned = false;
  _notify();

  std::exception_ptr failure;
  DeviceRegistration registration;
  bool blocked = false;
  try {
    NetworkEligibility local = co_await api_->lookupNetwork();
    // Only an ineligible verdict that comes with a public address blocks. Without an address,
    // registration goes ahead.
    if (!local.eligible && !local.publicIp.empty()) {
      networkEligibility = local;
      blocked = true;
    } else {
      networkEligibility.reset();
      std::string name = _deviceName();
      std::string code = TrimBlanks(inviteCode);
      registration = co_await api_->registerDevice(name, code);
      // The tokens are stored before the members take them, so a failed write counts as a failed
      // activation and leaves consumerToken as it was.
      co_await credentials_->writeTokens(registration.consumerToken, registration.contributorToken);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  if (blocked) {
    activating = false;
    _notify();
    co_return;
  }
  if (failure) {
    try {
      // Rethrown only to sort it by type: an answer from the relay is shown in the relay's own
      // words, and anything else becomes a sentence about not reaching it.
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      deviceBanned = e.code() == "device_banned";
      errorMessage = e.message();
    } catch (...) {
      errorMessage = _activationFailure(failure);
    }
    activating = false;
    _notify();
    co_return;
  }

  consumerToken = registration.consumerToken;
  contributorToken = registration.contributorToken;
  activating = false;
  _notify();

  // The device is registered by now, so a failure here is worded by _friendlyError and not as a
  // failed activation.
  try {
    co_await _startWithDevice();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !disposed_) {
    errorMessage = _friendlyError(failure);
    _notify();
  }
}

Task<void> AppController::acceptTerms() {
  auto self = shared_from_this();
  if (!needsTerms || disposed_) co_return;
  // needsTerms is cleared only after this write returns. If it throws, the terms stay on screen
  // and the exception goes to the caller.
  co_await credentials_->acceptTerms(kConsentVersion);
  needsTerms = false;
  _notify();
  if (!consumerToken.empty()) {
    co_await _startWithDevice();
  } else {
    co_await _activate("");
  }
}

// The steps build on each other: the exits come first, as that refresh can find the relay offline
// or lose the tokens, and then nothing more is asked. The community status must be known before
// consent is judged, and consent before sharing is restored.
Task<void> AppController::_startWithDevice() {
  auto self = shared_from_this();
  co_await refreshExits(false);
  if (disposed_ || relayOffline || consumerToken.empty()) co_return;
  co_await refreshCommunityStatus();
  co_await _acceptProvisionedConsent();
  co_await _restorePreviousState();
}

Task<void> AppController::_acceptProvisionedConsent() {
  auto self = shared_from_this();
  std::string version = co_await credentials_->readProvisionedConsentVersion();
  if (disposed_) co_return;
  // Sends the version that was read, not the newest one, so a consent to the first version is
  // passed on as just that. Other versions are ignored.
  if ((version == kConsentVersionV1 || version == kConsentVersion) && !contributorToken.empty() &&
      !communityStatus.consentAccepted) {
    CommunityStatus answer = co_await api_->acceptCommunityConsent(version, consumerToken, contributorToken);
    if (!disposed_) communityStatus = answer;
  }
}

// Brings back sharing and then the connection, each only if its own conditions hold. The order
// matters: the connection is resumed only when the contributor is running and sharing is active.
// _restoring keeps a second call from overlapping.
Task<void> AppController::_restorePreviousState() {
  auto self = shared_from_this();
  if (_restoring || disposed_ || _exiting || relayOffline || !networkEligibility || !networkEligibility->eligible ||
      versionBlocking() || sharingPause != SharingPause::kNone) {
    co_return;
  }
  _restoring = true;
  std::exception_ptr failure;
  try {
    if (!_sharingPausedByUser && !runtime_->contributorRunning() && !contributorToken.empty() &&
        communityStatus.consentAccepted) {
      co_await startSharing();
    }
    // A place to connect to: any location for the random choice, otherwise the selected one, which
    // must still be on offer.
    bool somewhere = randomLocationSelected() ? !locations().empty() : selectedLocation().has_value();
    // Conditions tested at the top are partly tested again, because startSharing() may have
    // suspended and the state may have changed.
    if (!disposed_ && preferences.resumeConnection && !relayOffline && !runtime_->clientRunning() &&
        runtime_->contributorRunning() && communityStatus.sharingActive && somewhere) {
      co_await toggleConnection();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is held back until the flag is cleared; otherwise one exception would block each
  // later restore.
  _restoring = false;
  if (failure) std::rethrow_exception(failure);
}

// Without an argument, the saved resumeConnection stays as it is. The members change before the
// write, so after a failed write the new choice holds in memory and only the error message tells
// of it.
Task<void> AppController::_rememberState(std::optional<bool> connectionEnabled) {
  auto self = shared_from_this();
  // From the current preferences: the members this step does not own stay.
  AppPreferences next = preferences;
  next.selectedLocationKey = selectedLocationKey;
  next.resumeConnection = connectionEnabled.value_or(preferences.resumeConnection);
  preferences = next;
  bool failed = false;
  try {
    co_await preferenceStore_->write(next);
  } catch (...) {
    failed = true;
  }
  if (failed && !disposed_) {
    errorMessage = _(kSaveFailed);
    _notify();
  }
}

// A changed network is handed to _followPathChange instead of the plain refresh, so a tick does
// one or the other.
Task<void> AppController::_refreshState() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (_networkChanged()) {
    // Seen by the periodic look before any monitor said so: the same event.
    _followPathChange(PathChange::kNetwork, true);
  } else {
    co_await refreshExits(true);
  }
}

// Stops both tunnels while the tokens are still stored, then clears the stored tokens and last the
// copies in memory.
Task<void> AppController::_forgetDevice() {
  auto self = shared_from_this();
  exitAddress.clear();
  connectedAt.reset();
  co_await runtime_->stopClient();
  co_await runtime_->stopContributor();
  co_await credentials_->clearTokens();
  if (disposed_) co_return;
  consumerToken.clear();
  contributorToken.clear();
  exits.clear();
  networkEligibility.reset();
  _lastRealVerdict.reset();
  communityStatus = CommunityStatus{};
  // Cleared a second time, since other tasks may have set these during the awaits above.
  exitAddress.clear();
  connectedAt.reset();
  errorMessage = _(kNoLongerAuthorized);
  if (!_reactivationScheduled) {
    // Keeps further calls from queueing another activation beside this one.
    _reactivationScheduled = true;
    // A separate task after the current one: the refresh that called us
    // finishes (and notifies) first.
    auto* weak = new std::weak_ptr<AppController>(self);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<std::weak_ptr<AppController>*>(data);
          if (auto c = w->lock(); c && !c->disposed_) Spawn(c->_activate(""));
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppController>*>(data); });
  }
}

// --- Errors ---

namespace {

// The display text of any failure, with its kind prefix.
std::string DisplayTextOf(std::exception_ptr failure) {
  // Handlers are tried from top to bottom, so the general std::exception one must stay below the
  // specific types.
  try {
    std::rethrow_exception(failure);
  } catch (const RelayApiException& e) {
    const std::string& message = e.message();
    // Text that is empty or starts with "Relay returned " says nothing useful to a user, so it is
    // replaced by a sentence with the status code, such as "HTTP 502".
    if (!message.empty() && message.rfind("Relay returned ", 0) != 0) return message;
    return FormatText(_("The relay answered with an error (HTTP %d). Please try again later."), e.statusCode());
  } catch (const AppError& e) {
    return e.DisplayText();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: unknown failure";
  }
}

}  // namespace

// Each prefix is tried once, in list order. "Exception: Bad state: closed" loses both and becomes
// "closed", while "Bad state: Exception: closed" keeps "Exception: closed".
std::string AppController::_friendlyError(std::exception_ptr failure) {
  std::string text = DisplayTextOf(failure);
  for (const char* prefix : {"HttpException: ", "Exception: ", "Bad state: ", "Unsupported operation: "}) {
    std::string_view p(prefix);
    if (text.rfind(p, 0) == 0) text.erase(0, p.size());
  }
  return text;
}

// Only a few kinds of AppError give a reason. For the rest, and for exceptions of other types,
// detail stays empty and the plain sentence is used.
std::string AppController::_activationFailure(std::exception_ptr failure) {
  std::string detail;
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& e) {
    switch (e.kind()) {
      case ErrorKind::kTls:
        detail = _(kTlsDetail);
        break;
      case ErrorKind::kTimeout:
        detail = _(kTimeoutDetail);
        break;
      case ErrorKind::kSocket:
      case ErrorKind::kResolver:
        // The system's own words come first, and the error's message stands in when they are
        // blank.
        detail = TrimBlanks(e.osMessage());
        if (detail.empty()) detail = TrimBlanks(e.message());
        break;
      default:
        break;
    }
  } catch (...) {
  }
  if (detail.empty()) return _(kActivationPlain);
  return FormatText(_(kActivationDetailed), detail.c_str());
}

void AppController::clearError() {
  if (disposed_) return;
  errorMessage.reset();
  _notify();
}

void AppController::reportError(std::string sentence) {
  if (disposed_) return;
  errorMessage = std::move(sentence);
  _notify();
}

// Can be called more than once; only the first call does anything. disposed_ is set before the
// rest, so that suspended tasks which check it stop when they resume.
void AppController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  _cancelRefreshTimer();
  _cancelLookupRetry();
  if (_pathWatcher) _pathWatcher->setListener(nullptr);
  // With disposed_ set this takes the removing branch, even if the relay is still offline.
  _syncRelayRetry();
  _runtimeSubscription.cancel();
  _stopLimitWatch();
  Spawn(_saveBudget());
  if (options_.sharingHistory) Spawn(options_.sharingHistory->flush());
  // The tasks hold their services, so they finish even when we are gone.
  Spawn([](std::shared_ptr<TunnelRuntime> runtime) -> Task<void> { co_await runtime->dispose(); }(runtime_));
  Spawn([](std::shared_ptr<ExitApi> api) -> Task<void> { co_await api->close(); }(api_));
  // Comes last, after the timers, watcher and runtime subscription that lead to notifications have
  // been cut off.
  notifier_.end();
}

}  // namespace korvel::app
