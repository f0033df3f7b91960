#include "internal/policy/policy.h"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace korvel::policy {
namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;
using namespace asio::experimental::awaitable_operators;

// Digits only, leading zeros allowed, 1..65535.
std::optional<uint16_t> ParseAllowedPort(std::string_view piece) {
  if (!base::AllDigits(piece)) return std::nullopt;
  uint32_t value = 0;
  for (char c : piece) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool InV4(const address_v4& a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool InV6(const address_v6& a, std::array<uint8_t, 2> prefix, int bits) {
  auto b = a.to_bytes();
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((b[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

// An IPv4-mapped IPv6 answer stands for the plain IPv4 address.
address Unmap(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}


// Longest name the cache keeps: no DNS name is longer.
constexpr size_t kMaxHostBytes = 255;
// A cache entry at worst: its key's heap copy, its address list, and
// generous room for the map node, its bucket and the allocator.
constexpr size_t kEntryWorstBytes = kMaxHostBytes + 1 + 2 * kMaxAddressesPerFamily * sizeof(address) + 512;
static_assert(kCacheMaxEntries * kEntryWorstBytes <= kCacheMaxBytes, "the cache may outgrow its bound");

// The first kMaxAddressesPerFamily addresses of each family, in order, in
// a list of just that size.
AddressList KeepFirstPerFamily(const AddressList& list) {
  size_t v4 = 0, v6 = 0;
  AddressList out;
  out.reserve(std::min(list.size(), 2 * kMaxAddressesPerFamily));
  for (const auto& a : list) {
    if (++(a.is_v4() ? v4 : v6) <= kMaxAddressesPerFamily) out.push_back(a);
  }
  out.shrink_to_fit();
  return out;
}

LookupFunc SystemLookup(std::string servers = "", std::chrono::milliseconds try_timeout = {}) {
  return [r = Resolver::New(std::move(servers), try_timeout)](std::string host) { return r->Lookup(std::move(host)); };
}

}  // namespace

void Policy::SetNameServersForTest(std::string servers, std::chrono::milliseconds try_timeout) {
  lookup_ = SystemLookup(std::move(servers), try_timeout);
}

std::optional<AddressList> resolutionCache::get(std::string_view host) {
  auto it = entries_.find(QueryName(host));
  if (it == entries_.end()) return std::nullopt;
  if (now_() > it->second.expiresAt) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.addresses;
}

void resolutionCache::put(std::string_view host, const AddressList& addresses) {
  // Only what the byte bound was reckoned for is kept; callers trim.
  if (host.size() > kMaxHostBytes) return;
  auto now = now_();
  if (entries_.size() >= kCacheMaxEntries) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt < now; });
  }
  if (entries_.size() >= kCacheMaxEntries) entries_.erase(entries_.begin());
  entries_[QueryName(host)] = cachedResolution{KeepFirstPerFamily(addresses), now + kCacheTTL};
}

size_t resolutionCache::size() const {
  return entries_.size();
}

Result<Policy> New(std::string_view allowed_ports) {
  auto ports = std::make_shared<std::set<uint16_t>>();
  for (std::string_view piece : base::SplitList(allowed_ports, ',')) {
    auto port = ParseAllowedPort(piece);
    if (!port) return Error::New("invalid allowed port " + base::Quote(piece));
    ports->insert(*port);
  }
  if (ports->empty()) return Error::New("at least one allowed destination port is required");
  Policy p;
  p.ports_ = std::move(ports);
  p.cache_ = std::make_shared<resolutionCache>();
  p.own_ = OwnNetwork::New();
  p.lookup_ = SystemLookup();
  return p;
}

// The local-use NAT64 prefix may be split at any RFC 6052 length, so every layout counts.
std::vector<address_v4> EmbeddedIPv4(const address_v6& a) {
  auto b = a.to_bytes();
  auto v4 = [&b](int i, int j, int k, int l) { return address_v4(address_v4::bytes_type{b[i], b[j], b[k], b[l]}); };
  auto zero = [&b](int from, int to) { return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; }); };
  std::vector<address_v4> out;
  bool wkp = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  if (wkp && zero(4, 12)) out.push_back(v4(12, 13, 14, 15));  // 64:ff9b::/96
  if (wkp && b[4] == 0x00 && b[5] == 0x01) {                   // 64:ff9b:1::/48
    out.push_back(v4(6, 7, 9, 10));                            // /48
    out.push_back(v4(7, 9, 10, 11));                           // /56
    out.push_back(v4(9, 10, 11, 12));                          // /64
    out.push_back(v4(12, 13, 14, 15));                         // /96
  }
  if (zero(0, 12)) out.push_back(v4(12, 13, 14, 15));  // ::/96, IPv4-compatible
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) out.push_back(v4(12, 13, 14, 15));  // ::ffff:0:0/96, mapped
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && zero(10, 12)) out.push_back(v4(12, 13, 14, 15));  // translated
  return out;
}

bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return label > 0;
}

bool isPublic(const address& a) {
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    if (v4.is_unspecified()) return false;
    if (InV4(v4, 0x0A000000, 8) || InV4(v4, 0xAC100000, 12) || InV4(v4, 0xC0A80000, 16)) return false;  // private
    if (InV4(v4, 0x64400000, 10)) return false;  // shared address space: carrier NAT, overlay networks
    if (InV4(v4, 0x7F000000, 8)) return false;                                                           // loopback
    if (InV4(v4, 0xA9FE0000, 16)) return false;                                                          // link-local
    if (InV4(v4, 0xE0000000, 4)) return false;  // multicast, link-local multicast included
    return true;
  }
  auto v6 = a.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (InV6(v6, {0xfc, 0x00}, 7)) return false;   // unique local
  if (InV6(v6, {0xfe, 0x80}, 10)) return false;  // link-local unicast
  if (InV6(v6, {0xff, 0x00}, 8)) return false;   // multicast, ff02::/16 included
  for (const auto& v4 : EmbeddedIPv4(v6)) {
    if (!isPublic(address(v4))) return false;
  }
  return true;
}

awaitable<Result<std::vector<std::string>>> Policy::ResolveAllowedAddresses(std::shared_ptr<base::Context> ctx,
                                                                           std::string host, uint16_t port) const {
  if (!ports_->contains(port)) co_return Error::New(fmt::format("destination port {} is not allowed", port));
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  h = base::TrimSpace(h);
  if (h.empty()) co_return Error::New("destination host is empty");
  if (!ValidHostName(h)) co_return Error::New("destination host is not a valid name");
  std::string name(h);

  AddressList retained;
  if (auto hit = cache_->get(name)) {
    retained = std::move(*hit);
  } else {
    AddressList found;
    boost::system::error_code ec;
    // An IP literal is its own answer; no query goes out.
    address literal = asio::ip::make_address(name, ec);
    if (!ec) {
      found.push_back(literal);
    } else {
      auto canceled = [&] {
        return Error::Wrap("resolve destination",
                           base::LookupError(name, Error::New("operation was canceled", base::ErrorKind::kCanceled)));
      };
      if (ctx->cancelled()) co_return canceled();
      asio::steady_timer timer(co_await asio::this_coro::executor, resolve_timeout_);
      auto r = co_await (lookup_(name) || timer.async_wait(use_nothrow) || ctx->Done());
      if (r.index() == 1) co_return Error::Wrap("resolve destination", base::LookupError(name, Error::Timeout()));
      if (r.index() == 2) co_return canceled();
      auto& looked = std::get<0>(r);
      if (!looked.ok()) co_return Error::Wrap("resolve destination", looked.error());
      found = std::move(*looked);
    }
    for (const auto& a : found) {
      address plain = Unmap(a);
      if (isPublic(plain)) retained.push_back(plain);
    }
    retained = KeepFirstPerFamily(retained);
    // Empty results are not kept, so such names are asked again next time.
    if (!retained.empty()) cache_->put(name, retained);
  }
  if (retained.empty()) co_return Error::New("destination does not resolve to an allowed public address");
  // The cache keeps what the class test passed; the own network is judged
  // on every request, as it is now.
  std::vector<std::string> out;
  out.reserve(retained.size());
  for (const auto& a : retained) {
    if (!own_->Contains(a)) out.push_back(base::JoinHostPort(a.to_string(), std::to_string(port)));
  }
  if (out.empty()) co_return Error::New(std::string(kOwnNetworkReason));
  co_return out;
}

}  // namespace korvel::policy
