// Name lookups against a scripted DNS server on a TEST-NET address in a
// private network namespace: a slow name must not hold up other names, and a
// lookup given up at the limit must not go on asking.
#include "internal/policy/resolver.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <map>

#include "internal/policy/policy.h"
#include "internal/base/quote.h"
#include "internal/testing/async_test.h"

namespace korvel::policy {
namespace {

using testing::RunAsync;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* kDnsIP = "192.0.2.53";

// The tests run in a private network namespace; the name server's address
// goes on its lo.
class NameServerAddress : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(std::system((std::string("ip addr add ") + kDnsIP + "/32 dev lo").c_str()), 0)
        << "cannot add the name server's address";
  }
};
const auto* const kNameServerAddress = ::testing::AddGlobalTestEnvironment(new NameServerAddress);
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Answers A and AAAA questions from a table, each after its delay; unknown
// names get NXDOMAIN. Counts the questions per name.
class DnsServer {
 public:
  struct Answer {
    std::vector<std::string> addresses;
    Clock::duration delay{};
  };
  DnsServer(Executor ex, std::map<std::string, Answer> table)
      : sock_(ex, udp::endpoint(asio::ip::make_address(kDnsIP), 53)), table_(std::move(table)) {
    base::Spawn(ex, Serve());
  }
  int asked(const std::string& name) const {
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  awaitable<void> Serve() {
    for (;;) {
      std::array<uint8_t, 512> buf;
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      std::vector<uint8_t> q(buf.begin(), buf.begin() + n);
      base::Spawn(sock_.get_executor(), Answer1(std::move(q), from));
    }
  }

  awaitable<void> Answer1(std::vector<uint8_t> q, udp::endpoint from) {
    if (q.size() < 12) co_return;
    // The question: labels, then type and class.
    size_t p = 12;
    std::string name;
    while (p < q.size() && q[p] != 0) {
      size_t len = q[p];
      if (p + 1 + len > q.size()) co_return;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
      p += 1 + len;
    }
    if (p + 5 > q.size()) co_return;
    size_t qend = p + 5;
    uint16_t type = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
    ++asked_[name];
    auto it = table_.find(name);
    std::vector<asio::ip::address> answers;
    if (it != table_.end()) {
      if (it->second.delay > Clock::duration::zero()) co_await base::Sleep(it->second.delay);
      for (const auto& a : it->second.addresses) {
        auto addr = asio::ip::make_address(a);
        if ((type == kTypeA && addr.is_v4()) || (type == kTypeAAAA && addr.is_v6())) answers.push_back(addr);
      }
    }
    std::vector<uint8_t> r(q.begin(), q.begin() + qend);
    r[2] = 0x81;                                      // response, recursion desired
    r[3] = it == table_.end() ? 0x83 : 0x80;          // recursion available; NXDOMAIN when unknown
    r[6] = 0, r[7] = static_cast<uint8_t>(answers.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& a : answers) {
      std::vector<uint8_t> rdata;
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        rdata.assign(b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        rdata.assign(b.begin(), b.end());
      }
      uint8_t rr[] = {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 0,
                      0, static_cast<uint8_t>(rdata.size())};
      r.insert(r.end(), std::begin(rr), std::end(rr));
      r.insert(r.end(), rdata.begin(), rdata.end());
    }
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(r), from, use_nothrow);
    (void)ec;
  }

  udp::socket sock_;
  std::map<std::string, Answer> table_;
  std::map<std::string, int> asked_;
};

constexpr int kStalledNames = 1100;
constexpr int kOrdinaryNames = 8;

std::map<std::string, DnsServer::Answer> Table() {
  std::map<std::string, DnsServer::Answer> t = {{"fast.test", {{"198.51.100.7", "2001:db8::7"}}},
                                                {"slow.test", {{"198.51.100.8"}, 9s}},
                                                {"slow2.test", {{"198.51.100.8"}, 9s}},
                                                {"slow3.test", {{"198.51.100.8"}, 9s}}};
  // Names whose server never answers, and ordinary ones that take 100 ms.
  for (int i = 0; i < kStalledNames; ++i) t["stalled-" + std::to_string(i) + ".test"] = {{"198.51.100.9"}, 24h};
  for (int i = 0; i < kOrdinaryNames; ++i) t["ordinary-" + std::to_string(i) + ".test"] = {{"198.51.100.10"}, 100ms};
  return t;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : dns(io.get_executor(), Table()) {
    auto p = New("80");
    EXPECT_TRUE(p.ok());
    policy = *p;
    // Queries go out again after 1, 3 and 7 s unless the lookup is gone.
    policy.SetNameServersForTest(std::string(kDnsIP) + ":53", 1000ms);
  }
  awaitable<Result<std::vector<std::string>>> Resolve(std::string host) {
    co_return co_await policy.ResolveAllowedAddresses(base::Context::Background(io.get_executor()), host, 80);
  }

  asio::io_context io;
  DnsServer dns;
  Policy policy;
};

TEST_F(ResolverTest, BothFamiliesInOneLookup) {
  auto r = RunAsync(io, Resolve("fast.test"));
  ASSERT_TRUE(r.ok()) << r.error();
  std::sort(r->begin(), r->end());
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7:80", "[2001:db8::7]:80"}));
  // Unknown names fail at once; nothing is cached for them.
  auto missing = RunAsync(io, Resolve("missing.test"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "resolve destination: lookup missing.test: no such host");
}

// Three names whose server takes 9 s: a fast name and an /etc/hosts name
// still resolve at once; each slow one fails at the 5 s limit and is never
// asked again once given up.
TEST_F(ResolverTest, SlowNamesDelayOnlyThemselvesAndAreAbandonedAtTheLimit) {
  RunAsync(
      io,
      [&]() -> awaitable<void> {
        auto start = Clock::now();
        struct Slow {
          bool done = false;
          Result<std::vector<std::string>> result;
          Clock::duration took{};
        };
        std::vector<std::shared_ptr<Slow>> slows;
        for (std::string name : {"slow.test", "slow2.test", "slow3.test"}) {
          auto s = std::make_shared<Slow>();
          slows.push_back(s);
          base::Spawn(io.get_executor(), [this, s, name, start]() -> awaitable<void> {
            s->result = co_await Resolve(name);
            s->took = Clock::now() - start;
            s->done = true;
          });
        }
        co_await base::Sleep(200ms);
        EXPECT_GE(dns.asked("slow.test"), 1);

        auto t0 = Clock::now();
        auto fast = co_await Resolve("fast.test");
        EXPECT_TRUE(fast.ok()) << fast.error();
        auto hosts = co_await Resolver::New(std::string(kDnsIP) + ":53")->Lookup("localhost");
        EXPECT_TRUE(hosts.ok()) << hosts.error();
        EXPECT_LT(Clock::now() - t0, 1s);
        for (auto& s : slows) EXPECT_FALSE(s->done);

        while (!std::all_of(slows.begin(), slows.end(), [](auto& s) { return s->done; })) co_await base::Sleep(10ms);
        for (auto& s : slows) {
          EXPECT_FALSE(s->result.ok());
          if (s->result.ok()) continue;
          EXPECT_EQ(s->result.error().message().rfind("resolve destination: lookup slow", 0), 0u);
          EXPECT_NE(s->result.error().message().find(": i/o timeout"), std::string::npos) << s->result.error();
          EXPECT_GE(s->took, 4900ms);
          EXPECT_LT(s->took, 6s);
        }
        // Asked again while pending, never after being given up: past the
        // 7 s retry and the server's late answer.
        int asked = dns.asked("slow.test");
        EXPECT_GT(asked, 2);
        co_await base::Sleep(6s);
        EXPECT_EQ(dns.asked("slow.test"), asked);
      }(),
      std::chrono::seconds(30));
}

// Names that never answer, arriving one every 2 ms as any consumer can send
// them, take no turn from anybody: each ordinary name asked meanwhile
// resolves in well under a second. Pending lookups stay bounded, and a
// lookup past the bound fails at once with a clear error.
TEST_F(ResolverTest, AStreamOfStalledNamesStarvesNoOtherName) {
  // Each pending lookup holds a socket.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GT(files.rlim_cur, kMaxPendingLookups + 200) << "too few descriptors for this test";
  RunAsync(
      io,
      [&]() -> awaitable<void> {
        auto ctx = base::Context::Background(io.get_executor());
        int refused = 0;
        Clock::duration slowest_refusal{};
        auto stalled = [&](std::string name) -> awaitable<void> {
          auto t0 = Clock::now();
          auto r = co_await policy.ResolveAllowedAddresses(ctx, name, 80);
          if (!r.ok() && r.error().message().find("too many pending lookups") != std::string::npos) {
            ++refused;
            slowest_refusal = std::max(slowest_refusal, Clock::now() - t0);
          }
        };
        int ordinary = 0;
        for (int i = 0; i < kStalledNames; ++i) {
          base::Spawn(io.get_executor(), stalled("stalled-" + std::to_string(i) + ".test"));
          co_await base::Sleep(2ms);
          // Ordinary names while the bound is not yet reached.
          if (i % 128 == 64 && ordinary < kOrdinaryNames - 1) {
            std::string name = "ordinary-" + std::to_string(ordinary++) + ".test";
            auto t0 = Clock::now();
            auto r = co_await policy.ResolveAllowedAddresses(ctx, name, 80);
            EXPECT_TRUE(r.ok()) << name << " after " << i << " stalled names: " << r.error();
            EXPECT_LT(Clock::now() - t0, 1s) << name << " after " << i << " stalled names";
          }
        }
        EXPECT_EQ(ordinary, kOrdinaryNames - 1);
        // Past the bound, lookups are refused at once.
        EXPECT_GT(refused, 0);
        EXPECT_LE(refused, kStalledNames - static_cast<int>(kMaxPendingLookups));
        EXPECT_LT(slowest_refusal, 100ms);
        auto t0 = Clock::now();
        auto r = co_await policy.ResolveAllowedAddresses(ctx, "ordinary-7.test", 80);
        EXPECT_LT(Clock::now() - t0, 100ms);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
          EXPECT_EQ(r.error().message(), "resolve destination: lookup ordinary-7.test: too many pending lookups");
        }
      }(),
      std::chrono::seconds(60));
}

// One name asked over and over holds no more than its share of lookups;
// other names go on.
TEST_F(ResolverTest, PendingLookupsOfOneNameAreBounded) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto ctx = base::Context::Background(io.get_executor());
    int refused = 0;
    auto slow = [&](std::string name) -> awaitable<void> {
      auto r = co_await policy.ResolveAllowedAddresses(ctx, name, 80);
      if (!r.ok() && r.error().message() == "resolve destination: lookup " + name + ": too many pending lookups for this name") {
        ++refused;
      }
    };
    for (size_t i = 0; i < kMaxPendingPerName; ++i) base::Spawn(io.get_executor(), slow("slow.test"));
    co_await base::Sleep(50ms);
    // Any spelling of the name counts (the server would not know this one).
    for (int i = 0; i < 3; ++i) base::Spawn(io.get_executor(), slow("SLOW.test"));
    co_await base::Sleep(50ms);
    EXPECT_EQ(refused, 3);
    // SOCKS5 names are raw bytes, and c-ares asks "slow.test." for every one
    // of these: they never reach it.
    for (int i = 0; i < 20; ++i) {
      std::string name = std::string("slow.test\0", 10) + std::to_string(i);
      for (std::string bad : std::vector<std::string>{name, "slow.test " + std::to_string(i), "slow\\.test",
                                                      "slow\ttest", "slow..test"}) {
        auto r = co_await policy.ResolveAllowedAddresses(ctx, bad, 80);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "destination host is not a valid name") << base::Quote(bad);
      }
    }
    // The lookup's own bound is keyed the same way, whoever calls it.
    auto resolver = Resolver::New(std::string(kDnsIP) + ":53", 1000ms);
    int bounded = 0;
    for (size_t i = 0; i <= kMaxPendingPerName; ++i) {
      std::string spelling = i % 2 ? "slow.test." : std::string("slow.test\0", 10) + std::to_string(i);
      base::Spawn(io.get_executor(), [&, resolver, spelling]() -> awaitable<void> {
        auto r = co_await resolver->Lookup(spelling);
        if (!r.ok() && r.error().message().ends_with("too many pending lookups for this name")) ++bounded;
      });
    }
    co_await base::Sleep(50ms);
    EXPECT_EQ(bounded, 1);
    EXPECT_EQ(resolver->in_flight(), kMaxPendingPerName);
    auto fast = co_await policy.ResolveAllowedAddresses(ctx, "fast.test", 80);
    EXPECT_TRUE(fast.ok()) << fast.error();
    ctx->Cancel();  // the slow ones end now
    co_await base::Sleep(10ms);
  }());
}

TEST(QueryName, TheNameCAresAsks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {std::string("slow.example\0x", 14), "slow.example"},
      {std::string("slow.example.\0", 14), "slow.example"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryName(in), want) << base::Quote(in);
}

}  // namespace
}  // namespace korvel::policy
