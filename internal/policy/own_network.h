// The device owner's own network: the addresses of this machine's
// interfaces and every destination on their directly connected prefixes,
// as the kernel reports them, plus the network's public addresses that only
// the app knows (its eligibility lookup sees them from outside). Class
// tests cannot see these: on IPv6 home networks a router's admin page, a
// NAS or this machine itself carry ordinary global addresses, and the home
// network's public IPv4 address reaches the router from inside.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/asio.h"
#include "internal/base/error.h"

namespace korvel::policy {

inline constexpr std::string_view kOwnNetworkReason = "destination is on this device's own network";

// A network prefix: the address with its first `bits` bits significant.
struct Prefix {
  asio::ip::address address;
  int bits = 0;
  bool operator==(const Prefix&) const = default;
};

// What the kernel says about this machine's non-loopback interfaces.
struct InterfaceNetworks {
  std::vector<asio::ip::address> addresses;  // assigned to an interface
  std::vector<Prefix> on_link;               // unicast routes without a gateway
};

// Reads the addresses and on-link routes of every interface that is not a
// loopback device, over rtnetlink. Routes that would cover nearly all of
// an address family (a point-to-point default route) are left out: they
// say how the machine reaches the internet, not where its network is.
base::Result<InterfaceNetworks> ReadInterfaceNetworks();

// Parses "A,B" (blanks around pieces and empty pieces ignored) into IP
// addresses; "invalid refused address %q" names a piece that is none.
base::Result<std::vector<asio::ip::address>> ParseRefusedAddresses(std::string_view text);

// The current picture, shared by every copy of a Policy. Used on the
// agent's one event-loop thread only.
class OwnNetwork : public std::enable_shared_from_this<OwnNetwork> {
 public:
  static std::shared_ptr<OwnNetwork> New() { return std::shared_ptr<OwnNetwork>(new OwnNetwork()); }
  ~OwnNetwork();

  // Reads the interfaces now and again whenever the kernel reports a
  // change of links, addresses or routes, until Stop. Fails when the kernel
  // cannot be asked; nothing is known then.
  base::Error Watch(Executor ex);
  void Stop();

  // True when a is one of the addresses, lies on one of the prefixes, or is
  // refused by name; an IPv6 form that delivers to an IPv4 address (NAT64,
  // mapped, compatible) is judged as that address too.
  bool Contains(const asio::ip::address& a) const;

  void SetRefused(std::vector<asio::ip::address> refused) { refused_ = std::move(refused); }
  void SetInterfaces(InterfaceNetworks n) { interfaces_ = std::move(n); }
  const InterfaceNetworks& interfaces() const { return interfaces_; }
  // Reads taken from the kernel so far (tests wait on it).
  uint64_t generation() const { return generation_; }

 private:
  OwnNetwork() = default;
  struct Watcher;
  void Refresh();
  bool ContainsOne(const asio::ip::address& a) const;

  InterfaceNetworks interfaces_;
  std::vector<asio::ip::address> refused_;
  std::shared_ptr<Watcher> watcher_;
  uint64_t generation_ = 0;
};

// True when a lies on p (families must agree).
bool OnPrefix(const asio::ip::address& a, const Prefix& p);

// The IPv4 addresses an IPv6 address may deliver to: NAT64 prefixes
// translate to the embedded address, and the mapped, translated and
// IPv4-compatible forms reach it on this host's own stack.
std::vector<asio::ip::address_v4> EmbeddedIPv4(const asio::ip::address_v6& a);

}  // namespace korvel::policy
