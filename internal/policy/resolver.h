// Name lookups for the policy, on the event loop through c-ares: both
// address families in one call, the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts), many lookups at once, and a lookup that is
// given up is really abandoned: its queries are dropped and its sockets
// closed. Lookups never wait for one another: each starts at once, so the
// time limit its caller sets runs from its own start, and one that would
// pass the bounds on pending lookups fails at once instead. So a slow name
// delays only the requests for that name.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/error.h"

namespace korvel::policy {

using AddressList = std::vector<asio::ip::address>;

// Lookups pending at once, in all and for one name. Each holds a socket
// while it waits for its answer.
inline constexpr size_t kMaxPendingLookups = 1024;
inline constexpr size_t kMaxPendingPerName = 8;

// The name c-ares asks for host: the text up to a NUL (it takes C
// strings), in lower case (names are not case-sensitive), without one
// trailing dot (every name is asked fully qualified). Pending lookups are
// counted under it, so spellings of one name share one bound.
std::string QueryName(std::string_view host);

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // servers: "ip:port,..." to ask instead of the system's name servers,
  // and try_timeout: the wait before a query is sent again, instead of the
  // system's (tests); empty and zero for the system configuration.
  static std::shared_ptr<Resolver> New(std::string servers = "",
                                       std::chrono::milliseconds try_timeout = std::chrono::milliseconds(0));

  // The addresses of host, IPv4 and IPv6. Starts at once, so the caller's
  // time limit is the lookup's own; fails at once when the bounds on
  // pending lookups are reached. Cancelling the awaiting operation abandons
  // the lookup at once.
  awaitable<base::Result<AddressList>> Lookup(std::string host);

  size_t in_flight() const { return in_flight_; }

 private:
  Resolver(std::string servers, std::chrono::milliseconds try_timeout)
      : servers_(std::move(servers)), try_timeout_(try_timeout) {}
  std::string servers_;
  std::chrono::milliseconds try_timeout_;
  size_t in_flight_ = 0;
  // Pending lookups by QueryName.
  std::map<std::string, size_t, std::less<>> per_name_;
};

}  // namespace korvel::policy
