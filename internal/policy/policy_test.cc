#include "internal/policy/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "internal/base/net.h"
#include "internal/base/quote.h"
#include "internal/testing/async_test.h"

namespace korvel::policy {
namespace {

using asio::ip::make_address;
using testing::RunAsync;

// Empty pieces are skipped, spaces around a piece are trimmed and repeats merge, so " 0080 , 80 "
// gives just {80}. Signs and inner spaces fail because a piece must be digits only. The
// twenty-digit row is refused as soon as the running value passes 65535, long before 32 bits could
// overflow.
TEST(PolicyNew, PortTexts) {
  struct Case {
    std::string text;
    std::set<uint16_t> ports;
    // Empty means the text must parse; otherwise the exact message, which quotes the offending
    // piece.
    std::string error;
  };
  const Case cases[] = {
      {"80,443", {80, 443}, ""},
      {"80, 443,,8080", {80, 443, 8080}, ""},
      {" 0080 , 80 ", {80}, ""},
      {"65535", {65535}, ""},
      {"80,ssh", {}, "invalid allowed port \"ssh\""},
      {"0", {}, "invalid allowed port \"0\""},
      {"65536", {}, "invalid allowed port \"65536\""},
      {"-1", {}, "invalid allowed port \"-1\""},
      {"+80", {}, "invalid allowed port \"+80\""},
      {"8 0", {}, "invalid allowed port \"8 0\""},
      {"99999999999999999999", {}, "invalid allowed port \"99999999999999999999\""},
      {" , ,, ", {}, "at least one allowed destination port is required"},
      {"", {}, "at least one allowed destination port is required"},
  };
  for (const auto& c : cases) {
    auto p = New(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
      EXPECT_EQ(p->AllowedPorts(), c.ports) << c.text;
      EXPECT_EQ(p->ResolveTimeout(), std::chrono::seconds(5));
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error().message(), c.error) << c.text;
    }
  }
}

TEST(IsPublic, RangesOfBothFamilies) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", false},        {"10.255.255.255", false}, {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},      {"172.15.255.255", true},
      {"192.168.1.1", false},     {"192.169.0.1", true},     {"127.0.0.1", false},
      {"127.255.0.9", false},     {"169.254.1.1", false},    {"224.0.0.251", false},
      {"239.1.2.3", false},       {"0.0.0.0", false},        {"0.0.0.1", true},
      {"100.64.0.1", false},      {"192.0.2.1", true},       {"255.255.255.255", true},
      {"198.51.100.7", true},     {"8.8.8.8", true},         {"fc00::1", false},
      {"fdff::1", false},         {"fe00::1", true},         {"::1", false},
      {"fe80::1", false},         {"febf::1", false},        {"fec0::1", true},
      {"ff02::1", false},         {"ff0e::1", false},        {"::", false},
      {"2001:db8::7", true},      {"2606:4700::1", true},    {"100.63.255.255", true},
      {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isPublic(make_address(text)), want) << text;
  }
}

// IPv6 forms that deliver to an embedded IPv4 address are judged as that
// address: NAT64 (well-known and local-use prefixes), IPv4-compatible,
// IPv4-mapped and IPv4-translated.
TEST(IsPublic, EmbeddedIPv4IsJudgedAsIPv4) {
  const std::pair<const char*, bool> cases[] = {
      {"64:ff9b::7f00:1", false},        {"64:ff9b::a00:1", false},         {"64:ff9b::6440:1", false},
      {"64:ff9b::c633:6407", true},      {"64:ff9b::808:808", true},
      // Local-use NAT64, one row per RFC 6052 layout (/48, /56, /64, /96);
      // the other layouts of each row read as public addresses.
      {"64:ff9b:1:7f00:0:100:808:808", false}, {"64:ff9b:1:c0:a8:101:808:808", false},
      {"64:ff9b:1:808:8a9:fe01:108:808", false}, {"64:ff9b:1:808:808:808:a9fe:101", false},
      {"64:ff9b:1:808:808:808:808:808", true},
      {"::7f00:1", false},               {"::a9fe:101", false},
      {"::808:808", true},               {"::ffff:127.0.0.1", false},       {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},          {"::ffff:0:7f00:1", false},        {"::ffff:0:c0a8:101", false},
      {"::ffff:0:808:808", true},        {"64:ff9b:2::7f00:1", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isPublic(make_address(text)), want) << text;
  }
}

TEST(ValidHostName, DNSNameSyntaxOrAnAddress) {
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},         {"a-b_c.EXAMPLE.test", true},  {"localhost", true},
      {"198.51.100.7", true},        {"2001:db8::7", true},         {"xn--bcher-kva.example", true},
      {"", false},                   {std::string("a\0b", 3), false}, {"a b", false},
      {"a\tb", false},               {"a\x7f", false},              {"a..b", false},
      {".a", false},                 {"a.", false},                 {"a\\.b", false},
      {"\xc3\xa9.example", false},   {"a/b", false},                {"a:b", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(ValidHostName(host), want) << base::Quote(host);
}

// A lookup double: answers from a table, counts calls, records the names.
struct FakeResolver {
  // Keyed by the exact text passed to the lookup, case included; a name not in the table gets the
  // no such host error.
  std::map<std::string, std::vector<std::string>> answers;
  // Grows on each lookup, also for failing and hanging ones, so its length is the number of cache
  // misses that went to the resolver.
  std::vector<std::string> asked;
  bool hang = false;
  // The returned function points back at this object, so the resolver must outlive the policy
  // holding it.
  LookupFunc Func() {
    return [this](std::string host) -> awaitable<Result<AddressList>> {
      asked.push_back(host);
      if (hang) {
        // Far longer than a test runs, so the wait ends through cancellation, when the resolve
        // timer or the caller's context wins the race in ResolveAllowedAddresses.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(use_nothrow);
        co_return Error::New("cancelled");
      }
      auto it = answers.find(host);
      if (it == answers.end()) co_return base::LookupError(host, base::NoSuchHost());
      AddressList out;
      for (auto& a : it->second) out.push_back(make_address(a));
      co_return out;
    };
  }
};

// Each test gets a new fixture, and with it an empty cache and an empty record of lookups.
class PolicyResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = New("80,443");
    ASSERT_TRUE(p.ok());
    policy_ = *p;
    policy_.SetLookupForTest(resolver_.Func());
    // This installs a new cache, so doing it later in a test would discard the entries stored up
    // to then.
    policy_.SetCacheClockForTest([this] { return now_; });
  }
  // Uses a fresh context that is not cancelled, so a hanging lookup can end only by the policy's
  // own resolve timeout.
  Result<std::vector<std::string>> Resolve(std::string host, uint16_t port) {
    auto ctx = base::Context::Background(io_.get_executor());
    io_.restart();  // an earlier run may have left the context stopped
    return RunAsync(io_, policy_.ResolveAllowedAddresses(ctx, host, port));
  }
  asio::io_context io_;
  // Declared before policy_ so that it is destroyed after it; the policy's lookup keeps a pointer
  // to it.
  FakeResolver resolver_;
  Policy policy_;
  // Moves only when a test adds to it, so cache expiry does not depend on how fast the test runs.
  // The resolve timeout still follows the real clock.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(100);
};

TEST_F(PolicyResolve, Outcomes) {
  resolver_.answers = {
      {"mixed.test", {"10.0.0.5", "198.51.100.7", "fd00::1", "2001:db8::7"}},
      {"mapped.test", {"::ffff:10.1.2.3", "::ffff:198.51.100.7"}},
      {"private.test", {"192.168.0.1", "127.0.0.1", "::1"}},
  };
  struct Case {
    std::string host;
    uint16_t port;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {"mixed.test", 443, {"198.51.100.7:443", "[2001:db8::7]:443"}, ""},
      {"mapped.test", 80, {"198.51.100.7:80"}, ""},
      {"198.51.100.9", 80, {"198.51.100.9:80"}, ""},
      {"2001:db8::9", 443, {"[2001:db8::9]:443"}, ""},
      {"::ffff:198.51.100.9", 443, {"198.51.100.9:443"}, ""},
      {"mixed.test", 22, {}, "destination port 22 is not allowed"},
      {"mixed.test", 0, {}, "destination port 0 is not allowed"},
      {".", 80, {}, "destination host is empty"},
      {"   ", 80, {}, "destination host is empty"},
      {"", 80, {}, "destination host is empty"},
      {"192.168.1.1", 80, {}, "destination does not resolve to an allowed public address"},
      {"127.0.0.1", 80, {}, "destination does not resolve to an allowed public address"},
      {"::ffff:127.0.0.1", 80, {}, "destination does not resolve to an allowed public address"},
      {"private.test", 443, {}, "destination does not resolve to an allowed public address"},
      {"missing.test", 443, {}, "resolve destination: lookup missing.test: no such host"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.host, c.port);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.host;
    } else {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().message(), c.error) << c.host;
    }
  }
  // Literals and refused ports never reach the resolver.
  for (const auto& h : resolver_.asked) {
    EXPECT_TRUE(h.ends_with(".test")) << h;
  }
}

// The table has no lower-case key, so the second call can succeed only through the cache. It also
// asks for another port: entries hold bare addresses, and the port is added when the result is
// built.
TEST_F(PolicyResolve, CaseAndTrailingDotShareOneEntryButLookupKeepsCase) {
  resolver_.answers = {{"Example.COM", {"198.51.100.7"}}};
  auto first = Resolve("Example.COM.", 443);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = Resolve("example.com", 80);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, std::vector<std::string>{"198.51.100.7:80"});
  EXPECT_EQ(resolver_.asked, std::vector<std::string>{"Example.COM"});
}

TEST_F(PolicyResolve, EmptyAndFailedResultsAreAskedAgain) {
  resolver_.answers = {{"private.test", {"10.0.0.1"}}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Resolve("private.test", 80).ok());
    EXPECT_FALSE(Resolve("missing.test", 80).ok());
  }
  // Two names in two rounds make four lookups, so neither the all-private answer nor the failure
  // was stored.
  EXPECT_EQ(resolver_.asked.size(), 4u);
  EXPECT_EQ(policy_.CacheForTest().size(), 0u);
}

// An entry stored at time t expires at t + 60 s and is dropped only when the clock is past that,
// so it is live at 60 s and gone at 60.001 s. Had the hit at 59 s renewed it, the last call would
// not reach the resolver.
TEST_F(PolicyResolve, EntryLivesSixtySecondsAndHitsDoNotExtendIt) {
  resolver_.answers = {{"a.test", {"198.51.100.7"}}};
  ASSERT_TRUE(Resolve("a.test", 80).ok());
  now_ += std::chrono::seconds(59);
  ASSERT_TRUE(Resolve("a.test", 80).ok());
  now_ += std::chrono::seconds(1);  // exactly at expiry: still live
  ASSERT_TRUE(Resolve("a.test", 80).ok());
  EXPECT_EQ(resolver_.asked.size(), 1u);
  now_ += std::chrono::milliseconds(1);
  ASSERT_TRUE(Resolve("a.test", 80).ok());
  EXPECT_EQ(resolver_.asked.size(), 2u);
}

TEST_F(PolicyResolve, LookupIsBoundedByResolveTimeoutAndCallerContext) {
  resolver_.hang = true;
  policy_.SetResolveTimeoutForTest(std::chrono::milliseconds(50));
  auto start = Clock::now();
  auto r = Resolve("slow.test", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "resolve destination: lookup slow.test: i/o timeout");
  // Far below the default limit of 5 s, so the 50 ms set above must be what ended the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  // The caller's own limit ends the lookup first.
  policy_.SetResolveTimeoutForTest(std::chrono::seconds(5));
  auto ctx = base::Context::Background(io_.get_executor());
  // Armed on the same io_, so it fires while RunAsync drives the lookup, at 30 ms and well ahead
  // of the 5 s limit. The message must then report cancellation, not a timeout.
  asio::steady_timer cancel(io_, std::chrono::milliseconds(30));
  cancel.async_wait([ctx](auto) { ctx->Cancel(); });
  io_.restart();
  auto c = RunAsync(io_, policy_.ResolveAllowedAddresses(ctx, "slow2.test", 80));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "resolve destination: lookup slow2.test: operation was canceled");
}

// The second number in statm is the count of resident pages; times the page size it gives the
// bytes of physical memory in use.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A name may carry thousands of addresses (a TCP answer holds ~5,000). Only
// the first 16 of each family are dialled and kept, so a cache full of
// such names stays within its byte bound.
TEST_F(PolicyResolve, NamesWithThousandsOfAddressesStayWithinTheCacheBound) {
  constexpr int kPerFamily = 1000;
  // Alternates IPv4 and IPv6, and trimming keeps that order. Index 1 is therefore the first IPv6
  // address, and the last of the 32 is the sixteenth, i = 15, written as 2001:db8::f.
  policy_.SetLookupForTest([](std::string) -> awaitable<Result<AddressList>> {
    AddressList out;
    for (int i = 0; i < kPerFamily; ++i) {
      out.push_back(asio::ip::address_v4(0xC6336400u + static_cast<uint32_t>(i)));  // from 198.51.100.0
      asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
      b[14] = static_cast<uint8_t>(i >> 8);
      b[15] = static_cast<uint8_t>(i);
      out.push_back(asio::ip::address_v6(b));
    }
    co_return out;
  });
  auto first = Resolve("many.test", 443);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 2 * kMaxAddressesPerFamily);
  // EXPECT does not stop the test, so the size is checked again before indexing.
  if (first->size() == 2 * kMaxAddressesPerFamily) {
    // The first of each family, in the resolver's order.
    EXPECT_EQ(first->front(), "198.51.100.0:443");
    EXPECT_EQ((*first)[1], "[2001:db8::]:443");
    EXPECT_EQ(first->back(), "[2001:db8::f]:443");
  }

  // Measured after the first resolution, so that memory taken on first use is not charged to the
  // cache.
  size_t before = ResidentBytes();
  for (size_t i = 0; i < kCacheMaxEntries; ++i) {
    // As long as a name gets.
    std::string name = std::to_string(i) + "." + std::string(240, 'n') + ".test";
    // At most 4 digits, a dot, 240 letters and ".test" make 250 bytes, within the 255 the cache
    // accepts; a longer name would not be stored and the size check below would fail.
    auto r = Resolve(name, 443);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // many.test already held a slot, so the last name stored found the cache full and pushed one
  // entry out.
  EXPECT_EQ(policy_.CacheForTest().size(), kCacheMaxEntries);
  size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  // The bound is 16 MiB over 4096 entries, or 4096 bytes each. Two thousand untrimmed addresses of
  // at least 16 bytes would need over 32,000 per name.
  EXPECT_LT(grown, kCacheMaxBytes) << "the cache of " << kCacheMaxEntries << " names took " << grown << " bytes";
}

TEST(ResolutionCache, BoundedAtLimitWithSweepThenOneDrop) {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  resolutionCache cache([&] { return now; });
  AddressList one{make_address("198.51.100.7")};
  // Fills the cache exactly to its limit, so the next new key is the first to need room.
  for (size_t i = 0; i < kCacheMaxEntries; ++i) cache.put("h" + std::to_string(i), one);
  EXPECT_EQ(cache.size(), kCacheMaxEntries);
  // Nothing expired: exactly one other entry goes.
  cache.put("new", one);
  EXPECT_EQ(cache.size(), kCacheMaxEntries);
  // Asked in upper case, since keys are folded to lower case on both store and lookup.
  EXPECT_TRUE(cache.get("NEW").has_value());
  size_t live = 0;
  for (size_t i = 0; i < kCacheMaxEntries; ++i) live += cache.get("h" + std::to_string(i)).has_value();
  // The new entry is present and one old one is missing, so the drop happened before the insert
  // and did not hit the new key. Which old entry goes depends on the map's order, hence a count
  // and not a name.
  EXPECT_EQ(live, kCacheMaxEntries - 1);

  // Once everything has expired, a store sweeps them all.
  now += kCacheTTL + std::chrono::seconds(1);
  // The sweep runs only when the cache is full, which it still is: expired entries stay until a
  // lookup or such a store removes them.
  cache.put("later", one);
  EXPECT_EQ(cache.size(), 1u);
}

// Clearing the returned list must leave the stored one whole, since ResolveAllowedAddresses moves
// from the list it gets.
TEST(ResolutionCache, ReturnsCopies) {
  resolutionCache cache;
  cache.put("a", {make_address("198.51.100.7")});
  auto got = cache.get("a");
  ASSERT_TRUE(got);
  got->clear();
  EXPECT_EQ(cache.get("A")->size(), 1u);
}

}  // namespace
}  // namespace korvel::policy
