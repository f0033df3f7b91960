// The destination policy: which destinations the agent may open on the
// owner's connection. Only allowed TCP ports and only public addresses; a
// requested host becomes the list of addresses the contributor may dial.
// Recent name resolutions are kept in a small cache with a fixed lifetime.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/asio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/policy/own_network.h"
#include "internal/policy/resolver.h"

namespace korvel::policy {

using base::Error;
using base::Result;

inline constexpr Clock::duration kResolveTimeout = std::chrono::seconds(5);
inline constexpr Clock::duration kCacheTTL = std::chrono::seconds(60);
inline constexpr size_t kCacheMaxEntries = 4096;
// Addresses kept per family for one name, in resolver order: a name may
// carry thousands, and every open request dials one attempt per address.
inline constexpr size_t kMaxAddressesPerFamily = 16;
// What the cache may hold at worst, names and addresses together.
inline constexpr size_t kCacheMaxBytes = 16 << 20;

// A name lookup for both address families at once. Must stop promptly when
// the awaiting operation is cancelled.
using LookupFunc = std::function<awaitable<Result<AddressList>>(std::string host)>;
using NowFunc = std::function<Clock::time_point()>;


// Recent resolutions by the name asked (QueryName); never more than kCacheMaxEntries,
// each of at most kMaxAddressesPerFamily addresses per family.
// Used only on the agent's one event-loop thread (its sessions and the
// upstream pool's port-80 forwarding all run there), so it takes no lock.
class resolutionCache {
 public:
  explicit resolutionCache(NowFunc now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // A copy of the live entry's addresses; an expired entry is dropped.
  std::optional<AddressList> get(std::string_view host);
  // Stores a copy for kCacheTTL; when full, sweeps expired entries and then
  // drops one arbitrary entry if still full.
  void put(std::string_view host, const AddressList& addresses);
  size_t size() const;

 private:
  struct cachedResolution {
    AddressList addresses;
    Clock::time_point expiresAt;
  };
  NowFunc now_;
  std::unordered_map<std::string, cachedResolution> entries_;
};

// Allowed ports, resolve limit and the shared cache. Copies share the cache.
class Policy {
 public:
  const std::set<uint16_t>& AllowedPorts() const { return *ports_; }
  Clock::duration ResolveTimeout() const { return resolve_timeout_; }

  // The dialable "address:port" texts (IPv6 in brackets) for host and port,
  // in resolver order, public addresses only; or an error whose text goes
  // to the relay as it is. ctx is the caller's own limit.
  awaitable<Result<std::vector<std::string>>> ResolveAllowedAddresses(std::shared_ptr<base::Context> ctx,
                                                                      std::string host, uint16_t port) const;

  // The owner's own network, shared by every copy: destinations on it are
  // refused with kOwnNetworkReason, whatever their class.
  OwnNetwork& OwnNetworkOf() const { return *own_; }

  // Test seams: the lookup, the name servers the real lookup asks, the clock
  // of a fresh cache, the resolve limit.
  void SetLookupForTest(LookupFunc lookup) { lookup_ = std::move(lookup); }
  void SetNameServersForTest(std::string servers, std::chrono::milliseconds try_timeout);
  void SetCacheClockForTest(NowFunc now) { cache_ = std::make_shared<resolutionCache>(std::move(now)); }
  void SetResolveTimeoutForTest(Clock::duration d) { resolve_timeout_ = d; }
  resolutionCache& CacheForTest() { return *cache_; }

 private:
  friend Result<Policy> New(std::string_view allowed_ports);
  std::shared_ptr<const std::set<uint16_t>> ports_;
  Clock::duration resolve_timeout_ = kResolveTimeout;
  std::shared_ptr<resolutionCache> cache_;
  std::shared_ptr<OwnNetwork> own_;
  LookupFunc lookup_;
};

// Builds the policy from a comma-separated list of ports (1..65535).
Result<Policy> New(std::string_view allowed_ports);

// True for a host the resolver can ask for as it stands: an IP address, or
// dot-separated non-empty labels of letters, digits, hyphens and
// underscores. Anything else (NUL, control bytes, blanks, a backslash that
// c-ares reads as an escape) would be asked for as some other name, or not
// at all.
bool ValidHostName(std::string_view host);

// False for invalid, private, loopback, link-local, multicast and
// unspecified addresses; true for every other address.
bool isPublic(const asio::ip::address& address);

}  // namespace korvel::policy
