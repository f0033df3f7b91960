#include "internal/policy/own_network.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace korvel::policy {
namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;
using base::Error;

// On-link routes shorter than these cover most of a family: a default or
// half-default route over a point-to-point link (mobile broadband, PPPoE)
// has no gateway either, and would make every destination "own".
constexpr int kMinOnLinkBitsV4 = 8;
constexpr int kMinOnLinkBitsV6 = 16;
// A dump answer is read in pieces of this size.
constexpr size_t kDumpBuffer = 64 * 1024;

Error Errno(const char* what) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
}

// A netlink socket that closes itself.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<address> AddressOf(int family, const void* data, size_t len) {
  if (family == AF_INET && len == 4) {
    address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return address(address_v4(b));
  }
  if (family == AF_INET6 && len == 16) {
    address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    return address(address_v6(b));
  }
  return std::nullopt;
}

// Runs one dump request and hands each answer message to on_message.
template <class OnMessage>
Error Dump(int fd, uint16_t type, uint32_t seq, OnMessage on_message) {
  struct {
    nlmsghdr nh;
    rtgenmsg g;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.nh.nlmsg_type = type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq;
  req.g.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errno("netlink request");
  }
  auto buf = std::make_unique<uint8_t[]>(kDumpBuffer);
  for (;;) {
    ssize_t n = ::recv(fd, buf.get(), kDumpBuffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("netlink answer");
    }
    size_t left = static_cast<size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_seq != seq) continue;
      if (nh->nlmsg_type == NLMSG_DONE) return Error();
      if (nh->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        errno = -e->error;
        return Errno("netlink dump");
      }
      on_message(nh);
    }
    // A dump cut short by a change under way says so; it is read again.
    if (n == 0) return Error::New("netlink dump ended early");
  }
}

}  // namespace

bool OnPrefix(const address& a, const Prefix& p) {
  if (a.is_v4() != p.address.is_v4()) return false;
  auto bit_of = [](const auto& bytes, int i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; };
  if (a.is_v4()) {
    auto x = a.to_v4().to_bytes(), y = p.address.to_v4().to_bytes();
    for (int i = 0; i < p.bits && i < 32; ++i) {
      if (bit_of(x, i) != bit_of(y, i)) return false;
    }
    return true;
  }
  auto x = a.to_v6().to_bytes(), y = p.address.to_v6().to_bytes();
  for (int i = 0; i < p.bits && i < 128; ++i) {
    if (bit_of(x, i) != bit_of(y, i)) return false;
  }
  return true;
}

base::Result<InterfaceNetworks> ReadInterfaceNetworks() {
  Socket s;
  s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s.fd < 0) return Errno("netlink socket");
  // Which interfaces are loopback devices: addresses put there (test
  // origins, 127/8 and ::1, which the class test refuses) stay as they are.
  std::map<int, bool> loopback;
  Error e = Dump(s.fd, RTM_GETLINK, 1, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
    loopback[ifi->ifi_index] = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  });
  if (e) return e;
  auto is_loopback = [&](int index) {
    auto it = loopback.find(index);
    return it == loopback.end() || it->second;  // unknown: a link that just went
  };

  InterfaceNetworks out;
  e = Dump(s.fd, RTM_GETADDR, 2, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
    if (is_loopback(static_cast<int>(ifa->ifa_index))) return;
    std::optional<address> local, peer;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == IFA_LOCAL) local = AddressOf(ifa->ifa_family, RTA_DATA(rta), RTA_PAYLOAD(rta));
      if (rta->rta_type == IFA_ADDRESS) peer = AddressOf(ifa->ifa_family, RTA_DATA(rta), RTA_PAYLOAD(rta));
    }
    // IFA_LOCAL is this side of a point-to-point link; IPv6 has only
    // IFA_ADDRESS.
    if (local) {
      out.addresses.push_back(*local);
    } else if (peer) {
      out.addresses.push_back(*peer);
    }
  });
  if (e) return e;

  e = Dump(s.fd, RTM_GETROUTE, 3, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    auto* rtm = static_cast<rtmsg*>(NLMSG_DATA(nh));
    if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6)) return;
    if (rtm->rtm_dst_len < (rtm->rtm_family == AF_INET ? kMinOnLinkBitsV4 : kMinOnLinkBitsV6)) return;
    std::optional<address> dst;
    int oif = 0;
    bool via = false;
    int len = static_cast<int>(RTM_PAYLOAD(nh));
    for (auto* rta = RTM_RTA(rtm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      switch (rta->rta_type) {
        case RTA_DST:
          dst = AddressOf(rtm->rtm_family, RTA_DATA(rta), RTA_PAYLOAD(rta));
          break;
        case RTA_OIF:
          if (RTA_PAYLOAD(rta) >= sizeof(int)) std::memcpy(&oif, RTA_DATA(rta), sizeof(int));
          break;
        case RTA_GATEWAY:
        case RTA_VIA:
        case RTA_MULTIPATH:
          via = true;
          break;
        default:
          break;
      }
    }
    if (via || !dst || oif == 0 || is_loopback(oif)) return;
    out.on_link.push_back(Prefix{*dst, rtm->rtm_dst_len});
  });
  if (e) return e;
  return out;
}

base::Result<std::vector<address>> ParseRefusedAddresses(std::string_view text) {
  std::vector<address> out;
  for (std::string_view piece : base::SplitList(text, ',')) {
    boost::system::error_code ec;
    // A zone names an interface, not a network's address.
    address a = asio::ip::make_address(std::string(piece), ec);
    if (ec || piece.find('%') != std::string_view::npos) {
      return Error::New("invalid refused address " + base::Quote(piece));
    }
    out.push_back(a);
  }
  return out;
}

// Kernel change reports: a netlink socket in the groups of links,
// addresses and routes, read on the event loop.
struct OwnNetwork::Watcher {
  explicit Watcher(Executor ex) : desc(ex) {}
  asio::posix::stream_descriptor desc;
  bool stopped = false;
};

OwnNetwork::~OwnNetwork() { Stop(); }

Error OwnNetwork::Watch(Executor ex) {
  Stop();
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Errno("netlink socket");
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) < 0) {
    Error e = Errno("netlink subscribe");
    ::close(fd);
    return e;
  }
  auto w = std::make_shared<Watcher>(ex);
  w->desc.assign(fd);
  // Subscribed first, read second: no change falls between the two.
  auto now = ReadInterfaceNetworks();
  if (!now.ok()) return now.error();
  interfaces_ = std::move(*now);
  ++generation_;
  watcher_ = w;
  std::weak_ptr<OwnNetwork> self = weak_from_this();
  asio::co_spawn(
      ex,
      [w, self]() -> awaitable<void> {
        std::vector<uint8_t> scratch(kDumpBuffer);
        while (!w->stopped) {
          auto [ec] = co_await w->desc.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
          if (ec || w->stopped) co_return;
          // Drain every report (an overrun, ENOBUFS, means some were lost);
          // one fresh read covers them all.
          for (;;) {
            ssize_t n = ::recv(w->desc.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != ENOBUFS)) break;
          }
          auto owner = self.lock();
          if (!owner) co_return;
          owner->Refresh();
        }
      },
      asio::detached);
  return Error();
}

void OwnNetwork::Refresh() {
  // A failed read keeps the last picture; the next report tries again.
  auto now = ReadInterfaceNetworks();
  if (!now.ok()) return;
  interfaces_ = std::move(*now);
  ++generation_;
}

void OwnNetwork::Stop() {
  if (!watcher_) return;
  watcher_->stopped = true;
  boost::system::error_code ec;
  watcher_->desc.close(ec);
  watcher_.reset();
}

bool OwnNetwork::ContainsOne(const address& a) const {
  // Zones aside: a resolver's answer may carry one, a kernel's never does.
  auto same = [&a](const address& b) { return OnPrefix(a, Prefix{b, b.is_v4() ? 32 : 128}); };
  for (const auto& p : interfaces_.on_link) {
    if (OnPrefix(a, p)) return true;
  }
  return std::any_of(interfaces_.addresses.begin(), interfaces_.addresses.end(), same) ||
         std::any_of(refused_.begin(), refused_.end(), same);
}

bool OwnNetwork::Contains(const address& a) const {
  if (ContainsOne(a)) return true;
  if (a.is_v6()) {
    for (const auto& v4 : EmbeddedIPv4(a.to_v6())) {
      if (ContainsOne(address(v4))) return true;
    }
  }
  return false;
}

}  // namespace korvel::policy
