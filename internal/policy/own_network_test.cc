// The owner's own network as the kernel reports it: a veth pair in the
// test's private network namespace stands for the home network, with a
// gateway on it that leads elsewhere.
#include "internal/policy/own_network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/policy/policy.h"
#include "internal/testing/async_test.h"
#include "internal/testing/netns.h"

namespace korvel::policy {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// kv0 (192.0.2.1/24, 2001:db8:5::1/64) is this machine's side of the home
// network; 203.0.113.0/25 lies behind the home router 192.0.2.254.
class OwnNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Sh("ip link add kv0 type veth peer name kv1");
    Sh("ip addr add 192.0.2.1/24 dev kv0");
    Sh("ip -6 addr add 2001:db8:5::1/64 dev kv0 nodad");
    Sh("ip link set kv0 up");
    Sh("ip link set kv1 up");
    Sh("ip route add 203.0.113.0/25 via 192.0.2.254");
  }

  void SetUp() override {
    auto p = New("80,443");
    ASSERT_TRUE(p.ok());
    policy_ = *p;
    policy_.SetLookupForTest([this](std::string host) -> awaitable<Result<AddressList>> {
      AddressList out;
      for (auto& a : answers_[host]) out.push_back(make_address(a));
      co_return out;
    });
    ASSERT_FALSE(own().Watch(io_.get_executor()));
  }
  void TearDown() override { own().Stop(); }

  OwnNetwork& own() { return policy_.OwnNetworkOf(); }
  bool Own(const char* a) { return own().Contains(make_address(a)); }

  Result<std::vector<std::string>> Resolve(std::string host) {
    return testing::RunAsync(io_, policy_.ResolveAllowedAddresses(base::Context::Background(io_.get_executor()),
                                                                  host, 443));
  }

  // Runs the loop until the kernel's reports have made pred true.
  bool Until(std::function<bool()> pred) {
    auto until = Clock::now() + 10s;
    while (!pred() && Clock::now() < until) {
      io_.restart();
      io_.run_for(20ms);
    }
    return pred();
  }

  asio::io_context io_;
  Policy policy_;
  std::map<std::string, std::vector<std::string>> answers_;
};

TEST_F(OwnNetworkTest, InterfaceAddressesAndOnLinkPrefixesButNotWhatLiesBehindAGateway) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},       // the interface's own address
      {"192.0.2.77", true},      // an unused address of its prefix
      {"2001:db8:5::1", true},   {"2001:db8:5::abcd", true},
      {"64:ff9b::c000:201", true},  // NAT64 form of the own address
      {"::ffff:192.0.2.9", true},
      {"203.0.113.9", false},    // behind the gateway
      {"2001:db8:6::1", false},
      {"198.51.100.7", false},   // on lo, where test origins live
      {"2001:db8::7", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Own(text), want) << text;
  // The kernel's link-local route on kv0 counts too (the class test refuses
  // it anyway); the lo addresses do not.
  for (const auto& p : own().interfaces().on_link) {
    EXPECT_FALSE(OnPrefix(make_address("198.51.100.7"), p)) << p.address.to_string() << "/" << p.bits;
  }
}

TEST_F(OwnNetworkTest, RequestsForTheOwnNetworkAreRefusedWithItsReason) {
  answers_ = {
      {"router.test", {"192.0.2.254"}},
      {"nas.test", {"2001:db8:5::99", "192.0.2.20"}},
      {"split.test", {"192.0.2.30", "203.0.113.9", "2001:db8:5::30", "2001:db8:6::30"}},
      {"far.test", {"203.0.113.9"}},
  };
  struct Case {
    std::string host;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {"192.0.2.1", {}, std::string(kOwnNetworkReason)},
      {"192.0.2.200", {}, std::string(kOwnNetworkReason)},
      {"router.test", {}, std::string(kOwnNetworkReason)},
      {"nas.test", {}, std::string(kOwnNetworkReason)},
      {"split.test", {"203.0.113.9:443", "[2001:db8:6::30]:443"}, ""},
      {"far.test", {"203.0.113.9:443"}, ""},
      {"198.51.100.7", {"198.51.100.7:443"}, ""},
      // Private addresses keep their own reason.
      {"10.1.2.3", {}, "destination does not resolve to an allowed public address"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.host;
    } else {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().message(), c.error) << c.host;
    }
  }
}

// The network's public addresses come from the app: the device cannot see
// them, since the home router's NAT hides them.
TEST_F(OwnNetworkTest, RefusedAddressesFromTheCommandLine) {
  auto refused = ParseRefusedAddresses(" 198.51.100.9 ,,2001:db8:9::1");
  ASSERT_TRUE(refused.ok()) << refused.error();
  own().SetRefused(*refused);
  for (const char* host : {"198.51.100.9", "::ffff:198.51.100.9", "64:ff9b::c633:6409", "2001:db8:9::1"}) {
    auto r = Resolve(host);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().message(), kOwnNetworkReason) << host;
  }
  EXPECT_TRUE(Resolve("198.51.100.10").ok());

  const std::pair<const char*, const char*> bad[] = {
      {"198.51.100.9,router", "invalid refused address \"router\""},
      {"198.51.100.0/24", "invalid refused address \"198.51.100.0/24\""},
      {"fe80::1%kv0", "invalid refused address \"fe80::1%kv0\""},
      {"198.51.100.300", "invalid refused address \"198.51.100.300\""},
  };
  for (const auto& [text, error] : bad) {
    auto r = ParseRefusedAddresses(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), error);
  }
  auto none = ParseRefusedAddresses(" , ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// An address that appears later is refused from then on, also for a name
// whose answer was cached before; one that goes is allowed again.
TEST_F(OwnNetworkTest, InterfaceChangesAreFollowed) {
  answers_ = {{"later.test", {"203.0.113.140"}}};
  ASSERT_TRUE(Resolve("later.test").ok());
  ASSERT_FALSE(Own("203.0.113.131"));

  Sh("ip addr add 203.0.113.130/25 dev kv0");
  EXPECT_TRUE(Until([&] { return Own("203.0.113.131"); }));
  auto r = Resolve("later.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kOwnNetworkReason);

  Sh("ip addr del 203.0.113.130/25 dev kv0");
  EXPECT_TRUE(Until([&] { return !Own("203.0.113.131"); }));
  EXPECT_TRUE(Resolve("later.test").ok());

  // A new link with its own prefix, and its removal.
  Sh("ip link add kv2 type veth peer name kv2p");
  Sh("ip link set kv2p up");
  Sh("ip -6 addr add 2001:db8:7::1/64 dev kv2 nodad");
  Sh("ip link set kv2 up");
  EXPECT_TRUE(Until([&] { return Own("2001:db8:7::42"); }));
  Sh("ip link del kv2");
  EXPECT_TRUE(Until([&] { return !Own("2001:db8:7::42") && !Own("2001:db8:7::1"); }));
}

// A default route without a gateway (mobile broadband, PPPoE) is how the
// machine reaches the internet, not its own network.
TEST_F(OwnNetworkTest, PointToPointDefaultRoutesDoNotMakeEverythingOwn) {
  Sh("ip link add kv3 type veth peer name kv3p");
  Sh("ip link set kv3p up");
  Sh("ip link set kv3 up");
  Sh("ip route add default dev kv3 table 100");
  Sh("ip route add 128.0.0.0/1 dev kv3");
  Sh("ip -6 route add ::/1 dev kv3");
  uint64_t seen = own().generation();
  EXPECT_TRUE(Until([&] { return own().generation() > seen; }));
  EXPECT_FALSE(Own("203.0.113.9"));
  EXPECT_FALSE(Own("198.51.100.9"));
  EXPECT_FALSE(Own("2001:db8:6::1"));
  Sh("ip link del kv3");
}

}  // namespace
}  // namespace korvel::policy
