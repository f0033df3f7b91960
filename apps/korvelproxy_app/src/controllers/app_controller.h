// The app's single state holder. It drives every service (relay API,
// credential and preference stores, tunnel runtime, update service, connection
// notices) and tells the views, through its change notifier, when to read its
// state again. Everything runs on the GLib main loop; operations interleave
// only where they wait, and re-entry is prevented by flags that are tested and
// set before the first wait.
//
// The class is split by concern over several files:
//   app_controller.cc             state, start-up, activation, errors, disposal
//   app_controller_connection.cc  exits, refresh, connect, recovery, exit
//   app_controller_sharing.cc     community sharing
//   app_controller_update.cc      update checks and installation
//   app_controller_usage.cc       traffic and sharing figures
//   app_controller_limits.cc      sharing limits: settings, budget, pauses
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/controllers/usage_figures.h"
#include "src/models/exit_node.h"
#include "src/services/app_preferences.h"
#include "src/services/app_update_service.h"
#include "src/services/battery_monitor.h"
#include "src/services/connection_notifier.h"
#include "src/services/credential_store.h"
#include "src/services/exit_api.h"
#include "src/services/metered_monitor.h"
#include "src/services/network_eligibility.h"
#include "src/services/path_watcher.h"
#include "src/services/quiet_hours.h"
#include "src/services/sharing_budget.h"
#include "src/services/sharing_history.h"
#include "src/services/tunnel_runtime.h"
#include "src/support/async_mutex.h"
#include "src/support/async_signal.h"
#include "src/support/change_notifier.h"
#include "src/support/task.h"
#include "src/support/translation.h"

namespace korvel::app {

// The screens' view of the controller, first matching row wins.
enum class AppState { kStarting, kTerms, kRelayOffline, kUpdateRequired, kBlockedNetwork, kReady, kActivation };
const char* AppStateName(AppState state);

// "name=address" for every address of every interface except loopback and
// link-local ones, sorted and joined with ","; nothing when the interfaces
// cannot be listed.
std::optional<std::string> localNetworkSignature();

// Seams for tests; the defaults are the product's.
struct AppControllerOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock = &std::chrono::steady_clock::now;
  // Unset: an unseeded (randomly seeded) generator.
  std::optional<uint32_t> randomSeed;
  std::function<std::optional<std::string>()> networkSignature = &localNetworkSignature;
  // The machine's host name when empty.
  std::string deviceName;
  std::chrono::milliseconds refreshPeriod = std::chrono::seconds(15);
  std::chrono::milliseconds exitAddressRetryDelay = std::chrono::seconds(1);
  // One step of the relay-retry countdown.
  std::chrono::milliseconds relayRetryTick = std::chrono::seconds(1);
  // Today in the local calendar, for the monthly budget.
  std::function<CivilDate()> today = &LocalToday;
  // Null: GIO's network monitor.
  std::shared_ptr<MeteredMonitor> meteredMonitor;
  // Null: the period's figure lives in memory only.
  std::shared_ptr<SharingBudgetStore> budgetStore;
  // Null: UPower on the system bus.
  std::shared_ptr<BatteryMonitor> batteryMonitor;
  // The wall clock and time zone the quiet hours are followed on.
  QuietHoursScheduler::Options quietClock;
  // Null: no per-day figures are kept.
  std::shared_ptr<SharingHistory> sharingHistory;
  // The budget's figure goes to disk at most this often while it grows.
  std::chrono::milliseconds budgetSaveInterval = std::chrono::seconds(30);
  // Quiet time after a settings change before a running agent is restarted
  // with new limits, so a spin button's steps restart it once.
  std::chrono::milliseconds limitsSettleDelay = std::chrono::milliseconds(800);
  // The longest wait between two looks at the calendar (after a suspend the
  // reset day may have passed unnoticed).
  std::chrono::milliseconds calendarCheckPeriod = std::chrono::hours(1);
  // Writes the desktop's proxy exceptions again from the saved preferences
  // while connected; does nothing otherwise.
  std::function<Task<void>()> rewriteProxyExceptions = &LinuxSystemProxy::rewriteExceptions;
  // Null: the network monitor, logind and the clocks (NewSystemPathWatcher).
  std::shared_ptr<PathWatcher> pathWatcher;
  // A client that ends again within this long of the last recovery is a
  // program that keeps ending: its next recovery waits for the rest.
  std::chrono::milliseconds dropRecoveryInterval = std::chrono::seconds(30);
  // Attempts of one reconnect before the disconnected view; the pause after
  // the n-th failed one is n times reconnectRetryDelay.
  int reconnectAttempts = 3;
  std::chrono::milliseconds reconnectRetryDelay = std::chrono::seconds(2);
  // A lookup that gave no address is tried again on its own, after this,
  // doubling up to lookupRetryMax.
  std::chrono::milliseconds lookupRetryFirst = std::chrono::seconds(5);
  std::chrono::milliseconds lookupRetryMax = std::chrono::seconds(60);
};

// Why sharing is paused by the person's own settings.
enum class SharingPause { kNone, kMetered, kBudget };

// Why the agent shares at the quiet rate; sharing, and so connecting, goes on.
enum class SharingQuiet { kNone, kQuietHours, kBattery };

// Which way the client is going. Derived in one place (connectionPhase):
// the screens, the tray and the notices read it instead of guessing from
// busy flags or the connect time. Reconnecting: the client is being
// replaced without a click (it ended, or the path changed); the desktop
// proxy stays on the local port meanwhile.
enum class ConnectionPhase { kDisconnected, kConnecting, kConnected, kDisconnecting, kReconnecting };

// The location key that stands for any listed location, picked at connect.
inline constexpr char kRandomLocationKey[] = "random";

// The controller's state as the views read it: one const snapshot, changed
// only by the controller's operations.
struct AppControllerState {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::string consumerToken;
  std::string contributorToken;
  AppPreferences preferences;
  std::string selectedLocationKey = kRandomLocationKey;
  std::vector<ExitNode> exits;
  std::optional<NetworkEligibility> networkEligibility;
  CommunityStatus communityStatus;
  std::string exitAddress;
  std::optional<NetworkEligibility> exitNetwork;
  std::optional<TimePoint> connectedAt;
  std::optional<ExitLocation> connectedLocation;
  std::optional<std::string> errorMessage;
  std::optional<AppUpdate> availableUpdate;
  std::optional<double> installProgress;
  bool initialized = false;
  bool needsTerms = false;
  bool refreshing = false;
  bool busy = false;
  bool activating = false;
  bool deviceBanned = false;
  bool exitsLoaded = false;
  bool relayOffline = false;
  bool updateRequired = false;
  bool installingUpdate = false;
  // From 0 at each connect.
  ConnectionUsage connectionUsage;
  // Every sharing session of this run added up.
  SharedUsage sharedThisRun;
  // Start of the current sharing session; meaningful while sharing().
  std::optional<TimePoint> sharingSince;
  // Seconds shown until the next automatic relay retry while the relay is
  // offline; back to the full period whenever a refresh runs.
  int relayRetryCountdown = 12;
  // A pause of sharing the settings ask for; it also blocks connecting.
  SharingPause sharingPause = SharingPause::kNone;
  // The day a budget pause ends.
  std::optional<CivilDate> sharingResumesOn;
  // What this device carried for others since budgetPeriodStart.
  uint64_t sharedThisPeriod = 0;
  CivilDate budgetPeriodStart;
  bool meteredNetwork = false;
  // Quiet sharing: the quiet hours come first when both hold.
  SharingQuiet sharingQuiet = SharingQuiet::kNone;
  // While quiet by the hours: when they end (seconds since 1970).
  std::optional<int64_t> quietUntil;
  bool onBattery = false;
};

class AppController;
namespace detail {
// Test access to what the views may not touch.
struct AppControllerAccess;
}  // namespace detail

// A step of the relay-retry countdown, once a second: while the relay is
// offline and no refresh runs the countdown goes down to 1, then a retry
// starts and it begins again at the full period.
struct RelayRetryStep {
  int countdown = 0;
  bool retryNow = false;
  bool operator==(const RelayRetryStep&) const = default;
};
RelayRetryStep nextRelayRetryStep(int countdown, bool relayOffline, bool refreshing, int period);

class AppController : public std::enable_shared_from_this<AppController>, private AppControllerState {
 public:
  using Options = AppControllerOptions;
  using TimePoint = AppControllerState::TimePoint;

  static constexpr const char* kRandomLocation = kRandomLocationKey;
  static constexpr char kConsentVersion[] = "community-free-v2";
  static constexpr char kConsentVersionV1[] = "community-free-v1";
  static constexpr std::chrono::seconds kDropRecoveryInterval{30};
  static constexpr std::chrono::seconds kShowRefreshInterval{3};
  static constexpr int kRelayRetrySeconds = 12;
  static constexpr std::chrono::milliseconds kUsageRateGap{8000};

  // Sentences the controller raises itself, in English: marked for the
  // catalogue here and translated where they are raised.
  static constexpr const char* kUpdateBlocking = N_("Install the update to keep using KorvelProxy.");
  static constexpr const char* kNetworkRequired = N_("A home or mobile internet connection is required.");
  static constexpr const char* kSharingRequired = N_("Community sharing must be active before connecting.");
  static constexpr const char* kNoLocation = N_("No KorvelProxy location is currently online.");
  static constexpr const char* kConsentNotRecorded =
      N_("Community sharing consent was not recorded. Reinstall KorvelProxy and accept the terms to continue.");
  static constexpr const char* kSharingNotActivated = N_("The relay could not activate Community sharing.");
  static constexpr const char* kNotSetUp = N_("KorvelProxy has not been set up on this device yet.");
  static constexpr const char* kSaveFailed = N_("KorvelProxy could not save your previous configuration.");
  static constexpr const char* kNoLongerAuthorized = N_("This device is no longer authorized.");
  static constexpr const char* kPausedOnMetered =
      N_("Sharing is paused on metered connections. Allow sharing on metered connections in Preferences.");
  static constexpr const char* kRelayUnreachable = N_("KorvelProxy could not reach the relay to reconnect.");
  static constexpr const char* kKeptDropping =
      N_("The connection kept dropping, so KorvelProxy stopped reconnecting. Connect again to try once more.");
  static constexpr const char* kPausedByBudget =
      N_("Sharing is paused: this month's budget is used. Raise the monthly budget in Preferences.");

  // Build with std::make_shared: running operations keep the controller alive.
  AppController(std::shared_ptr<ExitApi> api, std::shared_ptr<CredentialStore> credentials,
                std::shared_ptr<ConnectionNotifier> notifier, std::shared_ptr<AppPreferenceStore> preferenceStore,
                std::shared_ptr<TunnelRuntime> runtime, std::shared_ptr<AppUpdateService> updates,
                Options options = Options());
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Change notification: listeners run synchronously after each change.
  ChangeNotifier::Handle addListener(ChangeNotifier::Listener listener) {
    return notifier_.add(std::move(listener));
  }
  void removeListener(const ChangeNotifier::Handle& handle) { notifier_.remove(handle); }

  // What the views read; valid for the controller's life.
  const AppControllerState& state() const { return *this; }

  // --- Derived getters ---
  bool connected() const;
  bool sharing() const;
  ConnectionPhase connectionPhase() const;
  bool supportsNativeTunnel() const { return true; }
  bool canShare() const;
  bool available() const;
  bool randomLocationSelected() const { return selectedLocationKey == kRandomLocation; }
  std::vector<ExitLocation> locations() const;
  std::optional<ExitLocation> selectedLocation() const;
  std::optional<NetworkEligibility> connectedNetwork() const;
  AppState appState() const;
  // The version is blocking: a required update, from the relay or an offer.
  bool versionBlocking() const;
  // Whether a Connect or Disconnect may be asked for now: always while
  // connected or reconnecting (a Disconnect then ends the recovery);
  // otherwise only with a usable network, exits to pick from, a device that
  // can share and nothing else running.
  bool connectAllowed() const;
  // The controller's clock, for the views' running time.
  TimePoint now() const { return options_.clock(); }
  // The rate and connections the agent runs with now: the quiet rate, when
  // quiet and lower than the person's normal limit.
  ContributorLimits sharingLimits() const { return _contributorLimits(); }
  // The kept per-day figures, oldest first; empty without a history.
  std::vector<DayUsage> usageHistory() const;
  // Bytes per second between the last two usage reports of this connection,
  // when they are close together and the last one is recent.
  std::optional<UsageRate> connectionRate() const;

  // --- Start-up and activation ---
  Task<void> initialize();
  Task<void> acceptTerms();
  // Registers the device (the activation view's button and code field).
  Task<void> _activate(std::string inviteCode);
  void clearError();
  // A failure of work done beside the controller (the desktop's autostart
  // entry), for the same banner as its own.
  void reportError(std::string sentence);
  void dispose();

  // --- Connection ---
  // What the Connect / Disconnect button, the tray and any other entry run:
  // a connect turns community sharing on first (the terms make it the
  // condition) and goes on only when it is active. While reconnecting it is
  // a Disconnect that ends the recovery.
  Task<void> requestConnectionToggle();
  // Connects when disconnected, disconnects when connected; sharing must
  // already be active for a connect. The start-up's and a re-check's own
  // connect, so it never ends a reconnect.
  Task<void> toggleConnection();
  Task<void> selectLocation(std::string key);
  Task<void> refreshExits(bool silent = false);
  Task<void> retryRelay();
  Task<void> checkNetworkAgain();
  Task<void> refreshOnShow();
  // Stops both programs; never fails.
  Task<void> prepareExit();

  // --- Sharing ---
  // Whether sharing runs, starting it first when it does not.
  Task<bool> ensureCommunitySharing();
  Task<void> startSharing();
  Task<void> stopSharing();
  Task<void> refreshCommunityStatus();
  // Saves new sharing limits and applies them: a pause starts or ends at
  // once, and a running agent whose limits changed is restarted once.
  Task<void> changeSharingSettings(SharingSettings settings);
  // Saves new desktop settings; the shell and the screens read them back.
  Task<void> changeDesktopSettings(DesktopSettings settings);
  // Saves the person's own direct connections; while connected the desktop's
  // exceptions follow at once. A list ProxyBypassProblem refuses fails with
  // its sentence (a kFormat AppError) and changes nothing.
  Task<void> changeProxyBypassHosts(std::vector<std::string> hosts);

  // --- Updates ---
  Task<std::optional<AppUpdate>> checkForUpdateNow();
  Task<void> installAvailableUpdate();

  // The location key of an exit location: country, U+0000, city.
  static std::string LocationKey(const std::string& country, const std::string& city);
  static std::string LocationKey(const ExitLocation& location) { return LocationKey(location.country, location.city); }
  // The exit locations of a list of exit nodes, grouped and sorted.
  static std::vector<ExitLocation> BuildLocations(const std::vector<ExitNode>& exits);
  // A failure as one user-facing sentence.
  static std::string _friendlyError(std::exception_ptr failure);
  static std::string _activationFailure(std::exception_ptr failure);

 private:
  friend struct detail::AppControllerAccess;

  // Start-up and activation (app_controller.cc).
  Task<void> _initialize();
  Task<void> _startWithDevice();
  Task<void> _acceptProvisionedConsent();
  Task<void> _restorePreviousState();
  Task<void> _rememberState(std::optional<bool> connectionEnabled = std::nullopt);
  Task<void> _forgetDevice();
  Task<void> _refreshState();
  void _startRefreshTimer();
  void _cancelRefreshTimer();
  static gboolean _onRefreshTimer(gpointer self);
  // The relay-retry countdown runs only while the relay is offline.
  void _syncRelayRetry();
  static gboolean _onRelayRetryTick(gpointer self);
  std::string _deviceName() const;

  // Connection (app_controller_connection.cc).
  // reconnect: a failure leaves the desktop proxy on the local port (the
  // reconnect tries again), success posts no notice, and a Disconnect
  // pressed meanwhile (recoveryStops moved on) stops what was started.
  Task<void> _connectVerified(ExitLocation location, bool reconnect = false, uint64_t recoveryStops = 0);
  std::optional<ExitLocation> _locationToConnect();
  Task<void> _lookupExitNetwork(std::string address);
  Task<std::string> _detectExitAddressWithRetry();
  bool _networkChanged();
  Task<void> _recheckNetwork(bool silent = true);
  std::optional<std::string> _localNetworkSignature() const { return options_.networkSignature(); }
  void _handleRuntimeChange();
  // Takes a notice the runtime left and shows it in errorMessage, the one
  // banner, once nothing that clears the banner is running.
  void _takeRuntimeNotice();
  Task<void> _recoverDroppedConnection();
  // The person asked to be connected and nothing has taken that back.
  bool _wantsConnection() const;
  // Reconnects the wanted connection, at most reconnectAttempts in a row;
  // `replace` first stops the links from before a path change. Gives up
  // into the disconnected view with the last failure's sentence.
  Task<void> _reconnect(bool replace);
  Task<void> _reconnectOnce(bool replace, uint64_t recoveryStops);
  // The person's Disconnect while reconnecting: the series ends, pauses and
  // later attempts are called off, the client (also one an attempt is
  // starting) is stopped and the desktop gets its own settings back.
  Task<void> _stopReconnecting();
  // A Disconnect came since `stops` was read.
  bool _recoveryStopped(uint64_t stops) const { return _recoveryStops != stops; }
  // Starts the wanted connection again when nothing else runs and nothing
  // is held back: sharing came back, the relay came back.
  void _resumeWantedConnection();
  // The network changed, the machine woke up or the clock jumped.
  void _followPathChange(PathChange change, bool signatureChanged);
  Task<void> _replaceSharing();
  // Gives the desktop its own proxy settings back (a client that ended
  // left them on the local port) when no reconnect follows.
  Task<void> _releaseDesktopProxy();
  void _scheduleLookupRetry();
  void _cancelLookupRetry();
  Task<void> _stopClientAndForgetConnection();
  // Steps of startSharing without its busy guard: checks, consent, agent.
  Task<void> _startSharingSteps();
  // Stops the client, then the agent (a stop or a pause of sharing).
  Task<void> _stopSharingAndClient();
  // The sharing and location checks, the connect, and the saved resume flag.
  Task<void> _connectToChosenLocation();
  // Ends a busy operation: its failure's sentence, busy cleared, notified.
  void _endBusy(std::exception_ptr failure);
  // The failure's sentence, or the runtime's notice after a success.
  void _showOutcome(std::exception_ptr failure);

  // Updates (app_controller_update.cc).
  Task<void> _checkForUpdateOnce();
  Task<void> _refreshUpdate();
  Task<void> _stopForRequiredUpdate();

  // Usage (app_controller_usage.cc).
  void _startUsageTracking();
  void _handleUsageChange();

  // Limits (app_controller_limits.cc).
  Task<void> _loadSharingBudget();
  void _startLimitWatch();
  // Adds what the agent reported since the last report to the period.
  void _countShared(uint64_t bytes);
  // Starts a new period once the calendar reached it; true when it did.
  bool _rollBudgetPeriod();
  // Takes the calendar, the budget and the metered state, and starts or
  // ends a pause when they say so.
  void _evaluateSharingPause();
  // A one-shot timer whose id stays in `timer` until it fires (0 then), so
  // the limits' watch can remove whatever is pending.
  void _startOneShot(guint& timer, std::chrono::milliseconds delay, std::function<void()> fire);
  void _scheduleBudgetSave();
  Task<void> _saveBudget();
  void _scheduleCalendarCheck();
  Task<void> _applySharingPause();
  Task<void> _restartAgentWithLimits();
  // Takes the quiet hours and the battery, and restarts the agent once
  // (after the settle delay) when quiet began or ended.
  void _evaluateSharingQuiet();
  void _scheduleAgentRestart();
  ContributorLimits _contributorLimits() const;
  std::string _pauseSentence() const;
  void _stopLimitWatch();

  void _notify();
  bool _disposed() const { return disposed_; }

  bool _restoring = false;
  bool _sharingPausedByUser = false;
  bool _updateChecked = false;
  bool _reactivationScheduled = false;
  bool _exiting = false;  // prepareExit ran: nothing starts programs again
  // Set while an operation starts or stops the client; connectionPhase
  // reads it.
  std::optional<ConnectionPhase> _clientTransition;
  std::optional<std::string> _pendingNotice;
  std::optional<std::string> _lastNetworkSignature;
  std::optional<TimePoint> _lastDropRecoveryAt;
  std::optional<TimePoint> _lastShowRefreshAt;
  // The last verdict that named an address, and the local network it was
  // given for: a failed lookup on the same network changes nothing.
  std::optional<NetworkEligibility> _lastRealVerdict;
  std::optional<std::string> _lastRealVerdictSignature;
  guint _lookupRetryTimer = 0;
  std::chrono::milliseconds _lookupRetryDelay{0};
  bool _reconnecting = false;     // the phase
  bool _reconnectRunning = false;  // guard of _reconnect
  bool _replaceAgain = false;      // a path change came while _reconnect ran
  bool _resumeAgain = false;       // sharing or the relay came back meanwhile
  std::shared_ptr<Signal> _reconnectWake;  // ends the pause between attempts
  uint64_t _recoveryStops = 0;  // Disconnects that ended a recovery
  bool _stoppingRecovery = false;  // such a Disconnect is under way
  int _quickEnds = 0;  // ends soon after a recovery, in a row
  std::shared_ptr<PathWatcher> _pathWatcher;
  struct _UsageSample {
    TimePoint at;
    uint64_t received = 0;
    uint64_t sent = 0;
  };
  std::optional<_UsageSample> _lastUsageSample;
  std::optional<_UsageSample> _previousUsageSample;
  uint64_t _clientUsageSession = 0;
  uint64_t _sharingUsageSession = 0;
  SharedUsage _sharedCurrentSession;
  ChangeStream::Subscription _usageSubscription;

  std::shared_ptr<ExitApi> api_;
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<ConnectionNotifier> connectionNotifier_;
  std::shared_ptr<AppPreferenceStore> preferenceStore_;
  std::shared_ptr<TunnelRuntime> runtime_;
  std::shared_ptr<AppUpdateService> updates_;
  Options options_;
  std::mt19937 random_;
  ChangeNotifier notifier_;
  guint _refreshTimer = 0;
  guint _relayRetryTimer = 0;
  ChangeStream::Subscription _runtimeSubscription;
  std::shared_ptr<MeteredMonitor> _meteredMonitor;
  ChangeStream::Subscription _meteredSubscription;
  std::unique_ptr<QuietHoursScheduler> _quietHours;
  std::shared_ptr<BatteryMonitor> _batteryMonitor;
  ChangeStream::Subscription _quietSubscription;
  ChangeStream::Subscription _batterySubscription;
  bool _budgetDirty = false;
  AsyncMutex _budgetSaveLock;
  guint _budgetSaveTimer = 0;
  guint _calendarTimer = 0;
  guint _agentRestartTimer = 0;
  bool _pauseRunning = false;
  bool _agentRestartPending = false;
  // The limits the running agent was started with.
  std::optional<ContributorLimits> _agentLimits;
  std::optional<Shared<bool>> _initialization;
  bool disposed_ = false;
};

namespace detail {
// For tests only: the state and the internal steps the views never reach.
struct AppControllerAccess {
  static AppControllerState& state(AppController& c) { return c; }
  static void setClientTransition(AppController& c, std::optional<ConnectionPhase> phase) {
    c._clientTransition = phase;
  }
  static std::optional<ExitLocation> locationToConnect(AppController& c) { return c._locationToConnect(); }
  static Task<void> refreshState(AppController& c) { return c._refreshState(); }
  static bool reconnecting(const AppController& c) { return c._reconnecting || c._reconnectRunning; }
  static void setReconnecting(AppController& c, bool on) { c._reconnecting = on; }
  static std::chrono::milliseconds lookupRetryDelay(const AppController& c) { return c._lookupRetryDelay; }
  static void cancelLookupRetry(AppController& c) { c._cancelLookupRetry(); }
  static std::optional<ContributorLimits> agentLimits(const AppController& c) { return c._agentLimits; }
};
}  // namespace detail

}  // namespace korvel::app
