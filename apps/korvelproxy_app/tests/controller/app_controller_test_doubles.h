// Doubles of the controller's services: scripted answers, a log of calls, and
// a real wait (a later turn of the main loop) in every operation so that
// operations interleave as they do with the real services.
#pragma once

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/controllers/app_controller.h"
#include "src/support/gio_await.h"

namespace korvel::app::testing {

// Runs the loop until nothing is pending (spawned tasks, change events).
inline void Drain() {
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// The controller's state, writable: tests set up situations the views can
// only read.
inline AppControllerState& MutableState(AppController& c) { return detail::AppControllerAccess::state(c); }
// A reconnect is under way (or waits for its guard).
inline bool Reconnecting(const AppController& c) { return detail::AppControllerAccess::reconnecting(c); }
inline std::chrono::milliseconds LookupRetryDelay(const AppController& c) {
  return detail::AppControllerAccess::lookupRetryDelay(c);
}
inline void CancelLookupRetry(AppController& c) { detail::AppControllerAccess::cancelLookupRetry(c); }

// A wait the test opens by hand.
class Gate {
 public:
  auto operator co_await() {
    struct Awaiter {
      Gate* gate;
      bool await_ready() const noexcept { return gate->open_; }
      void await_suspend(std::coroutine_handle<> h) { gate->waiters_.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }
  void Open() {
    open_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto h : waiters) h.resume();
  }
  bool waiting() const { return !waiters_.empty(); }

 private:
  bool open_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// One shared log of service calls, in order.
using CallLog = std::vector<std::string>;

inline NetworkEligibility Eligible(std::string ip = "192.0.2.10") {
  NetworkEligibility v;
  v.eligible = true;
  v.publicIp = std::move(ip);
  v.connectionType = "Residential";
  v.reason = "";
  return v;
}

inline NetworkEligibility Ineligible(std::string ip = "198.51.100.20") {
  NetworkEligibility v;
  v.publicIp = std::move(ip);
  v.connectionType = "Data center";
  return v;
}

inline ExitNode Exit(std::string country, std::string countryName, std::string city, std::string label = "") {
  return ExitNode{std::move(country), std::move(countryName), std::move(city), std::move(label)};
}

class FakeExitApi : public ExitApi {
 public:
  explicit FakeExitApi(CallLog* log) : log_(log) {}

  std::function<NetworkEligibility()> onLookupNetwork = [] { return Eligible(); };
  std::function<DeviceRegistration()> onRegister = [] { return DeviceRegistration{"consumer-1", "contributor-1"}; };
  std::function<NetworkEligibility()> onEligibility = [] { return Eligible(); };
  std::function<std::vector<ExitNode>()> onListExits = [] {
    return std::vector<ExitNode>{Exit("DE", "Germany", "Berlin")};
  };
  std::function<CommunityStatus()> onCommunityStatus = [] {
    return CommunityStatus{"community-free-v2", true, false, 0};
  };
  std::function<CommunityStatus(const std::string&)> onConsent = [](const std::string&) {
    return CommunityStatus{"community-free-v2", true, false, 0};
  };
  std::function<NetworkEligibility(const std::string&)> onLookupAddress = [](const std::string& a) {
    auto v = Eligible(a);
    v.city = "Berlin";
    v.country = "Germany";
    v.countryCode = "DE";
    return v;
  };
  // Opened by the test when set: listExits waits for it.
  Gate* listExitsGate = nullptr;

  std::vector<std::string> registeredNames, inviteCodes, consentVersions;
  int cacheClears = 0;
  int closes = 0;

  Task<DeviceRegistration> registerDevice(std::string deviceName, std::string inviteCode) override {
    log_->push_back("registerDevice");
    registeredNames.push_back(deviceName);
    inviteCodes.push_back(inviteCode);
    co_await NextTurn();
    co_return onRegister();
  }
  Task<std::vector<ExitNode>> listExits(std::string) override {
    log_->push_back("listExits");
    co_await NextTurn();
    if (listExitsGate) co_await *listExitsGate;
    co_return onListExits();
  }
  Task<CommunityStatus> communityStatus(std::string) override {
    log_->push_back("communityStatus");
    co_await NextTurn();
    co_return onCommunityStatus();
  }
  Task<CommunityStatus> acceptCommunityConsent(std::string version, std::string, std::string) override {
    log_->push_back("acceptCommunityConsent");
    consentVersions.push_back(version);
    co_await NextTurn();
    co_return onConsent(version);
  }
  Task<NetworkEligibility> networkEligibility(std::string) override {
    log_->push_back("networkEligibility");
    co_await NextTurn();
    co_return onEligibility();
  }
  Task<NetworkEligibility> lookupNetwork() override {
    log_->push_back("lookupNetwork");
    co_await NextTurn();
    co_return onLookupNetwork();
  }
  Task<NetworkEligibility> lookupAddress(std::string address) override {
    log_->push_back("lookupAddress");
    co_await NextTurn();
    co_return onLookupAddress(address);
  }
  void clearNetworkEligibilityCache() override { ++cacheClears; }
  Task<void> close() override {
    ++closes;
    co_return;
  }

 private:
  CallLog* log_;
};

class FakeCredentialStore : public CredentialStore {
 public:
  explicit FakeCredentialStore(CallLog* log) : log_(log) {}
  std::map<std::string, std::string> values;
  int clears = 0;
  std::function<void()> onReadConsumer = [] {};

  Task<std::optional<std::string>> readConsumerToken() override {
    log_->push_back("readConsumerToken");
    co_await NextTurn();
    onReadConsumer();
    co_return Get("consumer");
  }
  Task<std::optional<std::string>> readContributorToken() override {
    log_->push_back("readContributorToken");
    co_await NextTurn();
    co_return Get("contributor");
  }
  Task<void> writeTokens(std::string consumer, std::string contributor) override {
    log_->push_back("writeTokens");
    co_await NextTurn();
    values["consumer"] = consumer;
    values["contributor"] = contributor;
  }
  Task<void> clearTokens() override {
    log_->push_back("clearTokens");
    ++clears;
    co_await NextTurn();
    values.erase("consumer");
    values.erase("contributor");
  }
  Task<bool> readTermsAccepted() override {
    log_->push_back("readTermsAccepted");
    co_await NextTurn();
    co_return values.count("terms") && !values["terms"].empty();
  }
  Task<void> acceptTerms(std::string version) override {
    log_->push_back("acceptTerms");
    co_await NextTurn();
    values["terms"] = version;
    values["consent"] = version;
  }
  Task<std::string> readProvisionedConsentVersion() override {
    co_await NextTurn();
    co_return Get("consent").value_or("");
  }

 private:
  std::optional<std::string> Get(const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  CallLog* log_;
};

class FakePreferenceStore : public AppPreferenceStore {
 public:
  AppPreferences stored;
  bool failWrites = false;
  int writes = 0;
  Task<AppPreferences> read() override {
    co_await NextTurn();
    co_return stored;
  }
  Task<void> write(AppPreferences preferences) override {
    ++writes;
    co_await NextTurn();
    if (failWrites) throw AppError(ErrorKind::kFile, "disk full");
    stored = preferences;
  }
};

class FakeRuntime : public TunnelRuntime {
 public:
  explicit FakeRuntime(CallLog* log) : log_(log) {}

  std::function<void()> onPrepare = [] {};
  std::function<void()> onStartClient = [] {};
  // Answers of detectExitAddress, in order; an empty text is a failure.
  std::deque<std::string> exitAddresses;
  bool agentBecomesActive = true;
  std::vector<std::string> clientCountries;
  std::vector<std::chrono::steady_clock::time_point> detectCalls;
  Gate* stopClientGate = nullptr;
  // Holds a start before its process exists: a stop meanwhile finds none,
  // as a stop of the real runtime during its port checks does.
  Gate* startClientGate = nullptr;
  Gate* startContributorGate = nullptr;
  Gate* stopContributorGate = nullptr;
  // The limits of each agent start, in order.
  std::vector<ContributorLimits> startedLimits;
  bool failStopClient = false;

  Task<void> prepare() override {
    log_->push_back("prepare");
    co_await NextTurn();
    onPrepare();
  }
  Task<void> startClient(std::string, std::string country, std::string) override {
    log_->push_back("startClient");
    clientCountries.push_back(country);
    co_await NextTurn();
    onStartClient();
    if (startClientGate) co_await *startClientGate;
    clientProcess_ = true;
    // Like the real runtime: each client reports from 0 under a new session.
    ReportUsage([](TunnelUsage& u) {
      u.clientSession += 1;
      u.bytesSent = u.bytesReceived = u.streams = 0;
    });
  }
  Task<std::string> detectExitAddress() override {
    log_->push_back("detectExitAddress");
    detectCalls.push_back(std::chrono::steady_clock::now());
    co_await NextTurn();
    std::string next = "203.0.113.9";
    if (!exitAddresses.empty()) {
      next = exitAddresses.front();
      exitAddresses.pop_front();
    }
    if (next.empty()) throw AppError(ErrorKind::kNetwork, "no answer");
    co_return next;
  }
  Task<void> activateClient() override {
    log_->push_back("activateClient");
    co_await NextTurn();
    clientActive_ = true;
    SetProxy(true);
    changes_.add();
  }
  Task<void> stopClient() override {
    log_->push_back("stopClient");
    co_await NextTurn();
    if (stopClientGate) co_await *stopClientGate;
    if (failStopClient) throw AppError(ErrorKind::kProcess, "the client did not stop");
    bool was = clientProcess_;
    clientProcess_ = clientActive_ = false;
    SetProxy(false);
    if (was) changes_.add();
  }
  Task<void> stopClientForReplacement() override {
    log_->push_back("stopClientForReplacement");
    co_await NextTurn();
    bool was = clientProcess_;
    clientProcess_ = clientActive_ = false;
    if (was) changes_.add();
  }
  Task<void> startContributor(std::string) override {
    log_->push_back("startContributor");
    if (agentProcess_ && !agent_) {
      // Between relay sessions, like the real runtime: wait for the next.
      co_await NextTurn();
      if (!nextAgentSession()) {
        throw AppError(ErrorKind::kTimeout, "KorvelProxy sharing did not become ready in time.");
      }
      AgentSessionBegan();
      co_return;
    }
    if (agentProcess_) co_return;
    startedLimits.push_back(contributorLimits());
    co_await NextTurn();
    if (startContributorGate) co_await *startContributorGate;
    if (agentBecomesActive) {
      agentProcess_ = agent_ = true;
      changes_.add();
      AgentSessionAccepted();
    }
  }
  Task<void> stopContributor() override {
    log_->push_back("stopContributor");
    co_await NextTurn();
    if (stopContributorGate) co_await *stopContributorGate;
    bool was = agentProcess_;
    agentProcess_ = agent_ = false;
    if (was) changes_.add();
  }
  bool contributorProcessExists() const override { return agentProcess_; }
  // Whether an agent between sessions reports its next one when a start
  // waits for it (else the wait runs out).
  std::function<bool()> nextAgentSession = [] { return true; };
  // The agent's relay session ended; the process keeps trying.
  void AgentSessionEnded() {
    agent_ = false;
    changes_.add();
  }
  void AgentSessionBegan() {
    agent_ = true;
    changes_.add();
    AgentSessionAccepted();
  }
  // Whether the desktop proxy points at the client now, and how often it was
  // given back to the person's own settings.
  bool proxyOnClient = false;
  int proxyReleases = 0;
  void SetProxy(bool on) {
    if (proxyOnClient && !on) ++proxyReleases;
    proxyOnClient = on;
  }
  Task<void> dispose() override {
    ++disposals;
    co_return;
  }
  std::string takeNotice() override { return std::exchange(notice, {}); }
  std::string notice;
  bool clientRunning() const override { return clientProcess_ && clientActive_; }
  // A client process exists, pointed at or not.
  bool clientProcess() const { return clientProcess_; }
  bool contributorRunning() const override { return agent_; }
  ChangeStream& changes() override { return changes_; }
  TunnelUsage usage() const override { return usageFigures; }

  // The figures the programs' usage lines set; ReportUsage changes them and
  // announces the change.
  TunnelUsage usageFigures;
  void ReportUsage(const std::function<void(TunnelUsage&)>& change) {
    change(usageFigures);
    usageChanges_.add();
  }
  // The agent's relay accepted a new session: its totals start from 0.
  void AgentSessionAccepted() {
    ReportUsage([](TunnelUsage& u) {
      u.sharingSession += 1;
      u.bytesToInternet = u.bytesFromInternet = 0;
    });
  }

  // Sets the running states without events, for tests of what views derive.
  void SetRunning(bool client, bool agent) {
    clientProcess_ = clientActive_ = client;
    agentProcess_ = agent_ = agent;
  }
  // The client ends by itself (killed from outside).
  void KillClient() {
    clientProcess_ = clientActive_ = false;
    if (!failClosed()) SetProxy(false);
    changes_.add();
  }
  int disposals = 0;

 private:
  CallLog* log_;
  bool clientProcess_ = false;
  bool clientActive_ = false;
  bool agentProcess_ = false;
  bool agent_ = false;
  ChangeStream changes_;
};

// The path watcher, reporting when the test says so.
class FakePathWatcher : public PathWatcher {
 public:
  void Report(PathChange change) { emit(change); }
};

class FakeUpdateService : public AppUpdateService {
 public:
  explicit FakeUpdateService(CallLog* log) : log_(log) {}
  std::function<std::optional<AppUpdate>()> onCheck = [] { return std::nullopt; };
  // What downloadAndInstall does: progress values, then fail or return.
  std::vector<std::optional<double>> progress = {0.5, std::nullopt, 1.0};
  bool failInstall = true;
  bool runBeforeRestart = true;
  int checks = 0;

  Task<std::optional<AppUpdate>> checkForUpdate(std::string) override {
    log_->push_back("checkForUpdate");
    ++checks;
    co_await NextTurn();
    co_return onCheck();
  }
  Task<void> downloadAndInstall(AppUpdate, BeforeRestart beforeRestart, OnProgress onProgress) override {
    log_->push_back("downloadAndInstall");
    for (auto p : progress) {
      co_await NextTurn();
      onProgress(p);
    }
    if (runBeforeRestart) co_await beforeRestart();
    if (failInstall) throw AppError(ErrorKind::kGeneric, "The update could not be verified.");
  }

 private:
  CallLog* log_;
};

class FakeMeteredMonitor : public MeteredMonitor {
 public:
  bool value = false;
  bool metered() const override { return value; }
  // A report of the monitor; set says what it reports.
  void Report(bool set) {
    value = set;
    changes_.add();
  }
};

class FakeBudgetStore : public SharingBudgetStore {
 public:
  std::optional<SharingBudgetRecord> stored;
  int writes = 0;
  Gate* writeGate = nullptr;
  Task<std::optional<SharingBudgetRecord>> read() override {
    co_await NextTurn();
    co_return stored;
  }
  Task<void> write(SharingBudgetRecord record) override {
    ++writes;
    co_await NextTurn();
    if (writeGate) co_await *writeGate;
    stored = record;
  }
};

class FakeNotifier : public ConnectionNotifier {
 public:
  std::vector<std::string> labels;
  Task<void> connected(std::string label) override {
    labels.push_back(label);
    co_await NextTurn();
    throw AppError(ErrorKind::kGeneric, "no notification service");
  }
};

inline AppUpdate Offer(std::string version, bool required) {
  AppUpdate u;
  u.version = std::move(version);
  u.required = required;
  return u;
}

}  // namespace korvel::app::testing
