// The app's client of the relay's HTTPS JSON API, and the network
// eligibility lookup built on it. One long-lived HTTPS client trusts only the
// relay's own CA; every non-success answer becomes a RelayApiException.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/models/exit_node.h"
#include "src/services/network_eligibility.h"
#include "src/support/asset_bundle.h"
#include "src/support/gio_await.h"
#include "src/support/gobject_ptr.h"
#include "src/support/json_decode.h"
#include "src/support/task.h"

namespace korvel::app {

class StagedCaFile;

// The relay API as the controller uses it; tests of the controller replace it.
class ExitApi {
 public:
  // Virtual, so that an implementation can be deleted through this interface.
  virtual ~ExitApi() = default;
  virtual Task<DeviceRegistration> registerDevice(std::string deviceName, std::string inviteCode) = 0;
  virtual Task<std::vector<ExitNode>> listExits(std::string consumerToken) = 0;
  virtual Task<CommunityStatus> communityStatus(std::string consumerToken) = 0;
  virtual Task<CommunityStatus> acceptCommunityConsent(std::string consentVersion, std::string consumerToken,
                                                       std::string contributorToken) = 0;
  // The only call here that is cached: it looks up, reports to the relay and keeps the verdict.
  // The two lookups below neither read nor fill that cache.
  virtual Task<NetworkEligibility> networkEligibility(std::string consumerToken) = 0;
  virtual Task<NetworkEligibility> lookupNetwork() = 0;
  virtual Task<NetworkEligibility> lookupAddress(std::string address) = 0;
  // Makes the next networkEligibility call look up and report again, whatever the age of the
  // verdict.
  virtual void clearNetworkEligibilityCache() = 0;
  virtual Task<void> close() = 0;
};

// Seams for tests; the defaults are the product's.
struct KorvelExitApiOptions {
  // A steady clock does not jump when the system time is set, so the cached verdict's age stays
  // true. Tests put in one they move by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
  // Relay requests and lookups both read the limits from these options, so a test can shorten
  // them. The limits overlap: whichever runs out first ends the call.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(8);
  std::chrono::milliseconds responseHeadTimeout = std::chrono::seconds(10);
  // The whole call, from sending to the last byte of the answer.
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(30);
};

class KorvelExitApi : public ExitApi {
 public:
  using TextSource = std::function<Task<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kConnectTimeout{8};
  // Applies to the relay's long-lived session; a lookup's session is aborted after one use.
  static constexpr std::chrono::seconds kIdleTimeout{30};
  static constexpr std::chrono::seconds kResponseHeadTimeout{10};
  // Bounds a stalled body read (inactivity, not total time).
  static constexpr std::chrono::seconds kReadInactivityTimeout{30};
  // Ten minutes, compared with "less than", so a verdict exactly 600 s old has expired.
  static constexpr std::chrono::seconds kEligibilityCacheAge{600};
  static constexpr char kCaAsset[] = "assets/ca.pem";

  using Options = KorvelExitApiOptions;

  // baseUrl: the relay API base (RelayEndpoints::apiBaseUrl); geoBaseUrl: "http://" + the
  // geolocation service's host.
  KorvelExitApi(std::string baseUrl, std::shared_ptr<AssetBundle> assetBundle, TextSource versionSource,
                TextSource machineIdSource, std::string geoBaseUrl, Options options = Options());
  // Defined in the .cc file. Calls may still be running at this point; lifeline_ is how they learn
  // of it.
  ~KorvelExitApi() override;


  Task<DeviceRegistration> registerDevice(std::string deviceName, std::string inviteCode) override;
  Task<std::vector<ExitNode>> listExits(std::string consumerToken) override;
  Task<CommunityStatus> communityStatus(std::string consumerToken) override;
  Task<CommunityStatus> acceptCommunityConsent(std::string consentVersion, std::string consumerToken,
                                               std::string contributorToken) override;
  Task<NetworkEligibility> networkEligibility(std::string consumerToken) override;
  Task<NetworkEligibility> lookupNetwork() override;
  Task<NetworkEligibility> lookupAddress(std::string address) override;
  void clearNetworkEligibilityCache() override;
  Task<void> close() override;

  const std::string& baseUrl() const { return baseUrl_; }
  // These two build the URL text and send nothing; the answers come from _lookup.
  std::string _networkLookupUri() const;
  std::string _addressLookupUri(const std::string& address) const;

 private:
  // Keeps the session and the CA file it trusts together as one unit. The cache and the running
  // requests share it, so close() does not pull the file away from a request that still holds it.
  struct RelayClient {
    // Members are destroyed in reverse order, so the session goes before the file.
    std::unique_ptr<StagedCaFile> ca;
    GRef<SoupSession> session;
    ~RelayClient();
  };
  using ClientRef = std::shared_ptr<RelayClient>;

  Task<Json> _post(std::string path, OrderedJson body, std::optional<std::string> consumerToken);
  Task<Json> _postAuthenticated(std::string path, OrderedJson body, std::string consumerToken);
  Task<Json> _getAuthenticated(std::string path, std::string consumerToken);
  // The other request helpers end here. No body means no Content-Type and no success on 201; no
  // token means no Authorization header.
  Task<Json> _request(const char* method, std::string path, std::optional<OrderedJson> body,
                      std::optional<std::string> consumerToken);
  // A failed creation is kept as well: later requests fail the same way, without loading the CA
  // again, until close() clears it.
  Shared<ClientRef> _sharedRelayClient();
  Task<ClientRef> _createRelayClient();
  Shared<std::string> _version();
  Shared<std::string> _machine();

  Task<NetworkEligibility> _lookup(std::string uri);
  Task<NetworkEligibility> _reportNetworkEligibility(NetworkEligibility local, std::string consumerToken);
  void _cacheNetworkEligibility(const NetworkEligibility& verdict);

  std::string baseUrl_;
  std::shared_ptr<AssetBundle> assetBundle_;
  TextSource versionSource_;
  TextSource machineIdSource_;
  std::string geoBaseUrl_;
  Options options_;
  // Not valid until the first relay request, then kept for the object's life. The client below is
  // an optional instead because close() has to empty it.
  Shared<std::string> _cachedVersion;
  Shared<std::string> _cachedMachine;
  // Set and cleared together with the time below; a verdict without its time is not served.
  std::optional<NetworkEligibility> _cachedEligibility;
  std::optional<std::chrono::steady_clock::time_point> _cachedEligibilityAt;
  // Empty before the first relay request and after close(); the next request fills it.
  std::optional<Shared<ClientRef>> _cachedRelayClient;
  // Gives the fetches their cancellable and lets networkEligibility see whether the object still
  // exists. Declared last, so it is destroyed first, while the other members are still there.
  Lifeline lifeline_;
};

}  // namespace korvel::app
