// Name lookups against a scripted DNS server on a TEST-NET address in a
// private network namespace: a slow name must not hold up other names, and a
// lookup given up at the limit must not go on asking.
#include "internal/policy/resolver.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/policy/policy.h"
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

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest()
      : dns(io.get_executor(), {{"fast.test", {{"198.51.100.7", "2001:db8::7"}}},
                                {"slow.test", {{"198.51.100.8"}, 9s}},
                                {"slow2.test", {{"198.51.100.8"}, 9s}},
                                {"slow3.test", {{"198.51.100.8"}, 9s}}}) {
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

}  // namespace
}  // namespace korvel::policy
