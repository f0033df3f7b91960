// Runs the two tunnel programs as child processes: korvel-client while the
// user is connected, korvel-agent while community sharing is on. Finds them
// and the relay CA on disk, starts them with the device token in their
// environment, judges readiness from their behaviour, supervises them, stops
// them (SIGTERM, then SIGKILL), and clears copies left by an earlier app.
// The desktop proxy settings follow the client. The sweep for orphans is in
// tunnel_runtime_orphans.cc, the exit-address check in exit_address.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/services/relay_endpoints.h"
#include "src/services/system_proxy.h"
#include "src/support/change_stream.h"
#include "src/support/gio_await.h"
#include "src/support/task.h"

typedef struct _GTlsDatabase GTlsDatabase;

namespace korvel::app {

// Figures of the programs' usage lines, as last read. A session number
// changes whenever the figures start again from 0: each client start, and
// each relay session the agent reports as accepted.
struct TunnelUsage {
  std::uint64_t clientSession = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t streams = 0;
  std::uint64_t sharingSession = 0;
  std::uint64_t bytesToInternet = 0;
  std::uint64_t bytesFromInternet = 0;
  bool operator==(const TunnelUsage&) const = default;
};

// What korvel-agent is started with; 0 means no limit.
struct ContributorLimits {
  // Both directions of all shared streams together, in kbit/s.
  std::int64_t maxRateKbps = 0;
  int maxConnections = 0;
  // How often the agent reports its usage; 0 leaves its own default.
  std::chrono::seconds usageInterval{0};
  // The home network's own public addresses, which the agent refuses as
  // destinations (from inside they reach the router). Entries that are not
  // IP addresses are left out of the command line.
  std::vector<std::string> refusedAddresses;
  bool operator==(const ContributorLimits&) const = default;
};

// The runtime as the controller uses it; the controller's tests replace it.
class TunnelRuntime {
 public:
  virtual ~TunnelRuntime() = default;
  // The limits of agents started from now on; a running one keeps its own.
  void setContributorLimits(ContributorLimits limits) { contributorLimits_ = limits; }
  const ContributorLimits& contributorLimits() const { return contributorLimits_; }
  // The usage figures; usageChanges has an event after each change. Doubles
  // that know nothing of usage report zeros and no events.
  virtual TunnelUsage usage() const { return {}; }
  ChangeStream& usageChanges() { return usageChanges_; }
  // Once at start-up: repairs desktop proxy settings and stops orphans.
  virtual Task<void> prepare() = 0;
  // Returns once the client's local HTTP proxy accepts connections.
  virtual Task<void> startClient(std::string consumerToken, std::string countryCode, std::string city) = 0;
  // The public address seen through the running client.
  virtual Task<std::string> detectExitAddress() = 0;
  // Points the desktop proxy at the client; then clientRunning is true.
  virtual Task<void> activateClient() = 0;
  // Stops the client (if any) and restores the desktop proxy settings.
  virtual Task<void> stopClient() = 0;
  // Stops the client but leaves the desktop proxy on the local port, for a
  // client that takes its place at once (the desktop's traffic waits for it
  // instead of going around the tunnel). stopClient restores later.
  virtual Task<void> stopClientForReplacement() { co_await stopClient(); }
  // While set, a client that ends by itself also leaves the desktop proxy on
  // the local port: whoever set it reconnects, or calls stopClient.
  void setFailClosed(bool failClosed) { failClosed_ = failClosed; }
  bool failClosed() const { return failClosed_; }
  // Returns once the agent reports that sharing is active; with an agent
  // process that is between relay sessions, once it reports its next one.
  virtual Task<void> startContributor(std::string contributorToken) = 0;
  virtual Task<void> stopContributor() = 0;
  // Stops both programs and restores the desktop proxy settings, for the
  // app's exit: starts that were under way, or come later, fail instead of
  // leaving a program (and the desktop's proxy) behind the ending app. The runtime's own version stops them side by side within one
  // SIGTERM-then-SIGKILL limit; this default, for test doubles, stops the
  // client, then the agent. Fails with the first failure, after both stops.
  virtual Task<void> stopAll() {
    std::exception_ptr failure;
    try {
      co_await stopClient();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await stopContributor();
    if (failure) std::rethrow_exception(failure);
  }
  virtual Task<void> dispose() = 0;
  // A sentence the person should read once, left by the last step (a
  // damaged settings backup that was repaired), then ""; doubles have none.
  virtual std::string takeNotice() { return {}; }
  virtual bool clientRunning() const = 0;
  virtual bool contributorRunning() const = 0;
  // An agent process exists, with or without an active relay session.
  virtual bool contributorProcessExists() const { return contributorRunning(); }
  virtual ChangeStream& changes() = 0;

 protected:
  ChangeStream usageChanges_;
  ContributorLimits contributorLimits_;
  bool failClosed_ = false;
};

// Seams for tests; the defaults are the product's.
struct ProcessTunnelRuntimeOptions {
  // The relay's host and tunnel ports; the app entry passes the build's.
  RelayEndpoints relay;
  int socksPort = 1080;
  int httpPort = 1081;
  std::string exitIpUrl;  // empty: the build's what-is-my-address URL
  // Null: the platform's default trust.
  GTlsDatabase* exitIpTrust = nullptr;
  // A PEM file whose CAs the exit address check trusts on top of
  // exitIpTrust. Unset: the build decides; a development-relay build adds
  // the app's own CA (its what-is-my-address service is signed by it), a
  // release build adds nothing. Empty: nothing.
  std::optional<std::string> exitIpAppCa;
  // Null: the desktop's settings through LinuxSystemProxy.
  std::unique_ptr<SystemProxyController> systemProxy;
  std::chrono::milliseconds clientReadyLimit = std::chrono::seconds(8);
  std::chrono::milliseconds contributorReadyLimit = std::chrono::seconds(12);
  std::chrono::milliseconds termWait = std::chrono::seconds(3);
  std::chrono::milliseconds killWait = std::chrono::seconds(2);
};

class ProcessTunnelRuntime : public TunnelRuntime {
 public:
  using Options = ProcessTunnelRuntimeOptions;

  static constexpr std::size_t kCaptureLimit = 4096;  // characters
  // After a stopped agent's exit, how long its last words may take to come
  // through the pipe (a descendant may hold it open).
  static constexpr std::chrono::milliseconds kAgentLastWords{1000};
  static constexpr int kSearchDepth = 6;

  explicit ProcessTunnelRuntime(Options options = Options());
  ~ProcessTunnelRuntime() override;

  Task<void> prepare() override;
  Task<void> startClient(std::string consumerToken, std::string countryCode, std::string city) override;
  Task<std::string> detectExitAddress() override;
  Task<void> activateClient() override;
  Task<void> stopClient() override;
  Task<void> stopClientForReplacement() override;
  Task<void> startContributor(std::string contributorToken) override;
  Task<void> stopContributor() override;
  // Both programs get SIGTERM at once and SIGKILL together after termWait;
  // the desktop settings are restored meanwhile. Returns within termWait +
  // killWait (and kAgentLastWords, when a descendant of the agent holds its
  // output open) even when the restore stalls (it then fails with a time-out
  // and the backup stays for the next start).
  Task<void> stopAll() override;
  Task<void> dispose() override;
  bool clientRunning() const override { return _client != nullptr && _clientActive; }
  bool contributorRunning() const override { return _contributor != nullptr && _sharingActive; }
  bool contributorProcessExists() const override { return _contributor != nullptr; }
  ChangeStream& changes() override { return _changes; }
  TunnelUsage usage() const override { return _usage; }
  std::string takeNotice() override { return _systemProxy ? _systemProxy->takeNotice() : std::string(); }

  // Search order: KORVELPROXY_BIN_DIR, beside the executable, bin/ in the
  // working directory and up to five of its ancestors.
  static std::string _findBinary(const std::string& name);
  // ca.pem beside the executable, else certs/ca.pem upward; absolute.
  static std::string _findCA();
  // The app's CA as the asset bundle holds it (data/assets/ca.pem beside the
  // executable), else _findCA's; "" when there is none.
  static std::string _findAppCA();
  // The user-facing reason of a client that ended before it was ready.
  static std::string _clientStartError(const std::string& captured);
  static std::string _contributorStartError(const std::string& captured);
  // SIGTERM, through a pidfd, to every `name` process run with `argument`
  // that an app instance started and that instance has ended (its marker
  // says so). Unmarked processes and those of a running app are left alone.
  static void _stopOrphanedLinux(const std::string& name, const std::string& argument);

  struct Child;

 private:
  std::string _clientRelayArgument() const;
  std::string _agentRelayArgument() const;
  Task<void> _prepareLocalProxyPorts();
  Task<void> _stopOrphanedKorvelClient();
  void _stopOrphanedKorvelAgent();
  Task<void> _waitForPort(std::shared_ptr<Child> process);
  Task<void> _watch(std::shared_ptr<Child> process, std::function<Task<void>()> endAction);
  Task<void> _terminateProcess(std::shared_ptr<Child> process);
  // Takes the client and ends its process; the desktop proxy is not touched.
  Task<void> _endClient();
  // Stops a taken agent and reads its output to the end (bounded), so what
  // it says as it goes still counts.
  Task<void> _terminateAgent(std::shared_ptr<Child> process);
  // Waits for the next ready line of the stored agent, or its end.
  Task<void> _awaitNextAgentSession();
  Task<void> _disableProxy();
  static Task<bool> _isPortListening(int port, std::chrono::milliseconds timeout);
  void _emitChange();
  void _emitUsage();

  Options options_;
  std::shared_ptr<Child> _client;
  std::shared_ptr<Child> _contributor;
  bool _clientActive = false;
  bool _sharingActive = false;
  bool _ended = false;  // stopAll ran: nothing starts again
  std::uint64_t _contributorStops = 0;  // a start that saw a stop begin gives up
  // The desktop proxy points at the client's port: set by an enable, cleared
  // by every restore.
  bool _proxyOn = false;
  TunnelUsage _usage;
  ChangeStream _changes;
  std::unique_ptr<SystemProxyController> _systemProxy;
  Lifeline lifeline_;
};

}  // namespace korvel::app
