#include "internal/upstream/http_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/net.h"
#include "internal/base/strings.h"
#include "internal/testing/async_test.h"
#include "internal/upstream/test_fixtures.h"

namespace korvel::upstream {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test;
using namespace std::chrono_literals;

// The agent's policy with a table resolver: names map to fixed answers.
policy::Policy TestPolicy(std::map<std::string, std::vector<std::string>> answers = {}) {
  auto p = policy::New("80,443,8080");
  EXPECT_TRUE(p.ok());
  // The table is captured by value, because the policy goes on using this lookup after TestPolicy
  // has returned.
  p->SetLookupForTest([answers](std::string host) -> awaitable<Result<policy::AddressList>> {
    // Names are looked up as they come; DNS ignores their letter case.
    host = base::ToLower(host);
    auto it = answers.find(host);
    // A name missing from the table fails like an unknown DNS name. With the default table that is
    // every name, which suits the tests that dial plain addresses.
    if (it == answers.end()) co_return base::LookupError(host, base::NoSuchHost());
    policy::AddressList out;
    for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
    co_return out;
  });
  return *p;
}

// Uses EXPECT because the fatal ASSERT macros need a void function. Callers use the result without
// a check, so a list that does not parse shows up here first.
std::shared_ptr<HTTPPool> MustPool(const std::string& text, policy::Policy p = TestPolicy()) {
  auto pool = NewHTTPPool(text, std::move(p));
  EXPECT_TRUE(pool.ok()) << pool.error();
  return pool.ok() ? *pool : nullptr;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  // The separator is left out while out is still empty. The result has the form parseAddresses
  // reads, so it can also serve as a pool's text.
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Seventeen or sixteen full /24 ranges over distinct prefixes.
std::string Ranges(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}10.{}.0.0-255:8080", i ? "," : "", i);
  return out;
}

TEST(ParseAddresses, Lists) {
  struct Case {
    std::string text;
    std::string want;  // joined addresses, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.1-3:8080, proxyhost:8080, 10.0.0.2:8080",
       "10.0.0.1:8080,10.0.0.2:8080,10.0.0.3:8080,proxyhost:8080", true},
      {" b:2 ,, a:1,b:2 , ", "b:2,a:1", true},
      {"[2001:db8::1]:3128,10.1.2.20-23:80", "[2001:db8::1]:3128,10.1.2.20:80,10.1.2.21:80,10.1.2.22:80,10.1.2.23:80",
       true},
      {"10.0.0.7-7:1,10.0.0.7:1", "10.0.0.7:1", true},
      {"10.0.0.1-300:8080", "invalid HTTP proxy \"10.0.0.1-300:8080\": IPv4 range bounds must be between 0 and 255",
       false},
      {"10.0.0.5-3:8080", "invalid HTTP proxy \"10.0.0.5-3:8080\": IPv4 range bounds must be between 0 and 255", false},
      {"proxy.my-host:8080", "invalid HTTP proxy \"proxy.my-host:8080\": IPv4 range bounds must be between 0 and 255",
       false},
      {"10.0.0.1-2-3:8080", "invalid HTTP proxy \"10.0.0.1-2-3:8080\": IPv4 range must contain one hyphen", false},
      {"10.0.1-3:8080", "invalid HTTP proxy \"10.0.1-3:8080\": range is not a valid IPv4 address", false},
      {"10.0.0.1:0", "invalid HTTP proxy port in \"10.0.0.1:0\"", false},
      {"10.0.0.1:65536", "invalid HTTP proxy port in \"10.0.0.1:65536\"", false},
      {"10.0.0.1:+80", "invalid HTTP proxy port in \"10.0.0.1:+80\"", false},
      {"a:1,10.0.0.1", "invalid HTTP proxy \"10.0.0.1\": address 10.0.0.1: missing port in address", false},
      {":8080", "invalid HTTP proxy \":8080\": missing host", false},
      {" , ,", "at least one HTTP proxy endpoint is required", false},
      {Ranges(17), "HTTP proxy pool exceeds 4096 endpoints", false},
  };
  for (const auto& c : cases) {
    auto got = parseAddresses(c.text);
    // Fatal, since the next line chooses between the value and the error by c.ok and would
    // otherwise read the side that is not there.
    ASSERT_EQ(got.ok(), c.ok) << c.text << ": " << got.error();
    EXPECT_EQ(c.ok ? Join(*got) : got.error().message(), c.want) << c.text;
  }
}

TEST(ParseAddresses, SixteenFullRangesFitAndRepeatsDoNotCount) {
  // The two extra entries come when the list already holds 4096 addresses, and both only repeat
  // earlier ones. They pass because parseAddresses looks for repeats before it checks the size.
  auto got = parseAddresses(Ranges(16) + ",10.3.0.9:8080,10.0.0.0-255:8080");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 4096u);
  EXPECT_EQ(got->front(), "10.0.0.0:8080");
  EXPECT_EQ(got->back(), "10.15.0.255:8080");
}

// Fixed reference values. Multiplying before the xor would give the older FNV-1 and fail here, as
// would a change to either constant.
TEST(Affinity, IsFNV1a64) {
  EXPECT_EQ(affinityHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(affinityHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(affinityHash("foobar"), 0x85944171f73967e8ull);
}

// Three proxies that are never dialled, and a pool clock tied to now_. markUnavailable reads that
// clock, while candidates takes its time as an argument, so a test can ask about a later moment
// without moving now_.
class Candidates : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = MustPool("p0:1,p1:1,p2:1");
    pool_->SetClockForTest([this] { return now_; }, [] { return int64_t{0}; });
  }
  std::shared_ptr<HTTPPool> pool_;
  // Well away from the zero time, which stands for "available" in an endpoint.
  Clock::time_point now_ = Clock::time_point{} + 1000h;
};

// The turn counter runs 0, 1, 2, 3 over the four calls; 3 % 3 is 0, so the fourth order equals the
// first.
TEST_F(Candidates, RoundRobinWithoutKey) {
  EXPECT_EQ(Join(pool_->candidates(now_, "")), "p0:1,p1:1,p2:1");
  EXPECT_EQ(Join(pool_->candidates(now_, "")), "p1:1,p2:1,p0:1");
  EXPECT_EQ(Join(pool_->candidates(now_, "")), "p2:1,p0:1,p1:1");
  EXPECT_EQ(Join(pool_->candidates(now_, "")), "p0:1,p1:1,p2:1");
}

TEST_F(Candidates, AffinityStaysWhileAvailableSetIsUnchanged) {
  const std::string key = "session-42";
  auto first = pool_->candidates(now_, key);
  // Computed the way candidates does it, with 3 as the number of available proxies, so the test
  // does not depend on where this key happens to fall.
  size_t start = affinityHash(key) % 3;
  EXPECT_EQ(first.front(), fmt::format("p{}:1", start));
  for (int i = 0; i < 5; ++i) {
    pool_->candidates(now_, "");  // turns of keyless requests do not move a key
    EXPECT_EQ(pool_->candidates(now_, key), first);
  }
  // Its proxy fails: the key moves to the others for the rest period.
  pool_->markUnavailable(first.front());
  // One second before the rest of 45 s is over. The key now falls on hash % 2 among the two that
  // are left.
  auto moved = pool_->candidates(now_ + 44s, key);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_THAT(Join(moved), ::testing::Not(HasSubstr(first.front())));
  // At exactly 45 s the proxy counts as available again, and with three available the key returns
  // to its old order.
  EXPECT_EQ(pool_->candidates(now_ + 45s, key), first);
  // A success clears a rest period at once.
  pool_->markUnavailable(first.front());
  pool_->markAvailable(first.front());
  // Still at now_, so only markAvailable can have ended the rest.
  EXPECT_EQ(pool_->candidates(now_, key), first);
}

TEST_F(Candidates, RestingOnlyWhenNoneAvailable) {
  pool_->markUnavailable("p0:1");
  pool_->markUnavailable("p2:1");
  // With a single candidate the turn counter does not move, as there is nothing to rotate.
  EXPECT_EQ(Join(pool_->candidates(now_, "")), "p1:1");
  pool_->markUnavailable("p1:1");
  auto all = pool_->candidates(now_, "");
  // Sorted because the starting point depends on the turn counter; what matters here is that all
  // three come back.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Join(all), "p0:1,p1:1,p2:1");
  pool_->markUnavailable("gone:1");  // no longer in the pool: ignored
  EXPECT_EQ(pool_->Len(), 3u);
}

// Keeps b and c, drops a and adds d, so the removed count works out as 3 + 1 - 3 = 1.
TEST(Replace, KeepsRestPeriodsAndCountsChanges) {
  auto pool = MustPool("a:1,b:1,c:1");
  Clock::time_point now = Clock::time_point{} + 1000h;
  pool->SetClockForTest([&] { return now; }, [] { return int64_t{0}; });
  pool->markUnavailable("b:1");
  auto r = pool->Replace("b:1, c:1, d:1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(Join(pool->addresses()), "b:1,c:1,d:1");
  // b still rests; c and d are available (d new).
  std::vector<std::string> seen;
  // Four turns are enough to expose a lost rest period: with b available there would be three
  // candidates, and b would lead in one of any three turns in a row.
  for (int i = 0; i < 4; ++i) seen.push_back(pool->candidates(now, "").front());
  EXPECT_THAT(seen, ::testing::Each(::testing::AnyOf("c:1", "d:1")));
  // b's rest was set at now and lasts 45 s, so it ends on time although the list was replaced in
  // between.
  EXPECT_EQ(pool->candidates(now + 45s, "").size(), 3u);

  // The first entry is valid and the second lacks a port. The old list must stay whole; installing
  // d:1 alone would be wrong.
  auto bad = pool->Replace("d:1,nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Join(pool->addresses()), "b:1,c:1,d:1");
  // The same three addresses in another order: nothing counts as added, and 3 + 0 - 3 leaves
  // nothing removed.
  auto reorder = pool->Replace("d:1,c:1,b:1");
  ASSERT_TRUE(reorder.ok());
  EXPECT_EQ(reorder->added, 0u);
  EXPECT_EQ(reorder->removed, 0u);
}

TEST(FailureLines, AtMostOnePerTenSecondsForThePool) {
  auto pool = MustPool("a:1,b:1");
  // The pool's last-line time starts at 0, so the first failure is logged only when the clock
  // stands at least ten seconds past that. This value is far beyond it.
  int64_t wall = 1'700'000'000'000'000'000;
  pool->SetClockForTest([] { return Clock::now(); }, [&] { return wall; });
  std::vector<std::string> lines;
  pool->SetLogf([&](std::string_view m) { lines.emplace_back(m); });
  const int64_t s = 1'000'000'000;
  pool->logFailure("a:1", "198.51.100.7:443", Error::New("boom"));
  wall += 5 * s;
  // Another proxy, but still no line: the limit belongs to the pool and not to each proxy.
  pool->logFailure("b:1", "198.51.100.7:443", Error::New("boom"));
  wall += 5 * s - 1;  // 10 s minus 1 ns after the first line
  pool->logFailure("b:1", "198.51.100.7:443", Error::New("boom"));
  // Now 11 s after the first line. It is only 1 s and 1 ns after the line dropped before it, so
  // this also shows that dropped lines do not restart the period.
  wall += 1 * s + 1;
  pool->logFailure("b:1", "198.51.100.7:80", Error::New("second"));
  EXPECT_THAT(lines, ::testing::ElementsAre("upstream proxy a:1 could not open 198.51.100.7:443: boom",
                                            "upstream proxy b:1 could not open 198.51.100.7:80: second"));
}

// ---- dialling through scripted proxies ----

class Dial : public ::testing::Test {
 protected:
  // Takes the pool by value, which keeps it alive while the dial is suspended. Without a key the
  // pool goes by turns, so a new pool tries its proxies in the order listed.
  awaitable<Result<base::ConnPtr>> Open(std::shared_ptr<HTTPPool> pool, std::string dest, std::string key = "") {
    co_return co_await pool->DialContext(ctx_, "tcp", std::move(dest), std::move(key));
  }
  // Declared before ctx_, whose initializer needs the executor; being destroyed last, it also
  // outlives ctx_.
  asio::io_context io_;
  std::shared_ptr<base::Context> ctx_ = base::Context::Background(io_.get_executor());
  std::vector<std::string> lines_;
  base::LogFunc log_ = [this](std::string_view m) { lines_.emplace_back(m); };
};

TEST_F(Dial, ConnectRequestAndImmediateBytes) {
  // The reply and the first destination bytes arrive in one segment.
  ScriptProxy proxy(io_.get_executor(), ScriptProxy::Mode::kReply,
                    "HTTP/1.1 200 Connection established\r\nX-Extra: 1\r\n\r\nhello from the destination");
  // The destination goes into the request as given, including the brackets of an IPv6 address.
  // None of the ports is 80, which would be forwarded instead of tunnelled.
  for (std::string dest : {"203.0.113.7:443", "203.0.113.7:8080", "[2001:db8::1]:443"}) {
    auto pool = MustPool(proxy.address());
    RunIO(io_, [&]() -> awaitable<void> {
      auto conn = co_await Open(pool, dest);
      EXPECT_TRUE(conn.ok()) << conn.error();
      // Leaves with co_return because the ASSERT macros use a plain return, which a coroutine does
      // not allow.
      if (!conn.ok()) co_return;
      EXPECT_TRUE(co_await WaitUntil([&] { return proxy.received().find(dest + "\r\nProxy") != std::string::npos; }));
      char buf[64];
      std::string got;
      // 26 is the length of "hello from the destination". One Read may return less than that,
      // hence the loop.
      while (got.size() < 26) {
        auto n = co_await (*conn)->Read(asio::buffer(buf));
        EXPECT_TRUE(n.ok()) << n.error();
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "hello from the destination");
      (*conn)->Close();
    }());
    // Compared as a suffix, so the check holds whatever the proxy recorded in earlier rounds.
    EXPECT_THAT(proxy.received(), ::testing::EndsWith("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest +
                                                      "\r\nProxy-Connection: Keep-Alive\r\n\r\n"));
  }
}

TEST_F(Dial, RefusedRepliesFailOverAndRest) {
  struct Case {
    std::string reply;
    std::string status;
  };
  // 201 is in the table because only 200 opens a tunnel, although 201 is a success elsewhere. The
  // last reply has no reason text; the expected "Forbidden" is filled in by Beast.
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope", "407 Proxy Authentication Required"},
      {"HTTP/1.1 201 Created\r\n\r\n", "201 Created"},
      {"HTTP/1.0 403 \r\n\r\n", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    ScriptProxy bad(io_.get_executor(), ScriptProxy::Mode::kReply, c.reply);
    ScriptProxy good(io_.get_executor(), ScriptProxy::Mode::kReply, "HTTP/1.1 200 OK\r\n\r\n");
    auto pool = MustPool(bad.address() + "," + good.address());
    pool->SetLogf(log_);
    RunIO(io_, [&]() -> awaitable<void> {
      auto conn = co_await Open(pool, "203.0.113.7:443");  // first turn: the bad proxy first
      EXPECT_TRUE(conn.ok()) << conn.error();
    }());
    // The good proxy was reached within the same dial, without the caller trying again.
    EXPECT_EQ(good.accepted(), 1);
    // The address appears twice because the line is built in two places: logFailure writes the
    // front part, ReadConnectReply the part from "proxy" on.
    EXPECT_THAT(lines_, ::testing::ElementsAre("upstream proxy " + bad.address() +
                                               " could not open 203.0.113.7:443: proxy " + bad.address() +
                                               " returned " + c.status));
    // The bad proxy rests; the good one takes every turn.
    EXPECT_EQ(Join(pool->candidates(Clock::now(), "")), good.address());
  }
}

TEST_F(Dial, AttemptLimitAndFinalError) {
  RefusingAddresses closed(io_.get_executor(), 14);
  auto pool = MustPool(Join(closed.all()));
  pool->SetLogf(log_);
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(pool, "203.0.113.7:443");
    EXPECT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "no HTTP proxy opened the destination after 12 attempts: dial tcp " +
                                          closed[11] + ": connect: connection refused");
  }());
  // Twelve rest now; the two never tried are the only available ones.
  auto rest = pool->candidates(Clock::now(), "");
  std::sort(rest.begin(), rest.end());
  auto untried = std::vector<std::string>{closed[12], closed[13]};
  std::sort(untried.begin(), untried.end());
  EXPECT_EQ(rest, untried);
  EXPECT_EQ(lines_.size(), 1u);

  auto small = MustPool(closed[0] + "," + closed[1]);
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(small, "203.0.113.7:443");
    EXPECT_THAT(conn.error().message(), StartsWith("no HTTP proxy opened the destination after 2 attempts: "));
    // Every proxy rests: they are still tried rather than failing at once.
    conn = co_await Open(small, "203.0.113.7:443");
    EXPECT_THAT(conn.error().message(), StartsWith("no HTTP proxy opened the destination after 2 attempts: "));
  }());
}

TEST_F(Dial, SilentProxyTimesOutAfterTenSeconds) {
  // Accepts the connection but never answers CONNECT, so the connect limit is met and the limit on
  // the exchange is what ends the attempt.
  ScriptProxy silent(io_.get_executor(), ScriptProxy::Mode::kSilent);
  ScriptProxy good(io_.get_executor(), ScriptProxy::Mode::kReply, "HTTP/1.1 200 OK\r\n\r\n");
  auto pool = MustPool(silent.address() + "," + good.address());
  pool->SetLogf(log_);
  auto started = Clock::now();
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(pool, "203.0.113.7:443");
    EXPECT_TRUE(conn.ok()) << conn.error();
  }());
  auto took = Clock::now() - started;
  // Runs in real time. The lower bound leaves a little room below the ten seconds, and the upper
  // one shows that moving on to the good proxy adds no further wait.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 12s);
  EXPECT_THAT(lines_, ::testing::ElementsAre("upstream proxy " + silent.address() +
                                             " could not open 203.0.113.7:443: i/o timeout"));
  // A timeout rests the proxy just as a refusal does.
  EXPECT_EQ(Join(pool->candidates(Clock::now(), "")), good.address());
}

TEST_F(Dial, EndedContextStopsFurtherAttempts) {
  ScriptProxy first(io_.get_executor(), ScriptProxy::Mode::kSilent);
  ScriptProxy second(io_.get_executor(), ScriptProxy::Mode::kReply, "HTTP/1.1 200 OK\r\n\r\n");
  auto pool = MustPool(first.address() + "," + second.address());
  auto started = Clock::now();
  RunIO(io_, [&]() -> awaitable<void> {
    // The handler ignores its error code, so destroying the timer early would also cancel the
    // context. It stays in scope until Open has returned.
    asio::steady_timer t(io_, 200ms);
    t.async_wait([this](boost::system::error_code) { ctx_->Cancel(); });
    auto conn = co_await Open(pool, "203.0.113.7:443");
    EXPECT_FALSE(conn.ok());
    // The context's own error, without the "no HTTP proxy opened" text that a run of failed
    // attempts gets.
    EXPECT_EQ(conn.error().message(), "context canceled");
  }());
  // Far below the ten seconds of the exchange limit: the cancellation closed the waiting
  // connection, not the deadline.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(second.accepted(), 0);
}

TEST_F(Dial, ProbeCountsTcpReachableProxies) {
  ScriptProxy live(io_.get_executor(), ScriptProxy::Mode::kSilent);
  RefusingAddresses refusing(io_.get_executor(), 1);
  const std::string& dead = refusing[0];
  auto pool = MustPool(dead + "," + live.address());
  pool->markUnavailable(live.address());
  for (int workers : {0, 1, 32}) {
    auto reachable = RunIO<size_t>(io_, pool->Probe(ctx_, workers));
    EXPECT_EQ(reachable, 1u) << workers;
    // The live proxy is available again, the dead one rests.
    EXPECT_EQ(Join(pool->candidates(Clock::now(), "")), live.address());
  }
  // Nothing is fed once the context has ended.
  auto fresh = MustPool(dead + "," + live.address());
  ctx_->Cancel();
  EXPECT_EQ(RunIO<size_t>(io_, fresh->Probe(ctx_, 32)), 0u);
  EXPECT_EQ(fresh->candidates(Clock::now(), "").size(), 2u);
}

// ---- port-80 forwarding ----

const std::string kDestination = std::string(kDestinationIP) + ":80";

// Names the policy resolves: one to the approved destination, one elsewhere,
// one to a private address only.
policy::Policy ForwardPolicy() {
  // site.test lists the destination second, so a policy that looked at the first answer alone
  // would refuse it.
  return TestPolicy({{"site.test", {"203.0.113.50", kDestinationIP}},
                     {"other.test", {"203.0.113.9"}},
                     {"private.test", {"10.0.0.5"}}});
}

// Each Send uses its own recorder and pool, so what it returns belongs to that one stream of
// bytes.
class Forward : public Dial {
 protected:
  // Writes the stream's bytes into a forwarding connection through a
  // recording proxy; returns what the proxy received. When nothing is
  // expected, waits for the forwarding connection to end instead.
  std::string Send(const std::string& bytes, size_t wantRequests) {
    ScriptProxy recorder(io_.get_executor(), ScriptProxy::Mode::kRecord);
    auto pool = MustPool(recorder.address(), ForwardPolicy());
    RunIO(io_, [&]() -> awaitable<void> {
      auto conn = co_await Open(pool, kDestination);
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (!conn.ok()) co_return;
      (void)co_await (*conn)->WriteAll(asio::buffer(bytes));
      if (wantRequests > 0) {
        // Waits for at least the wanted number of complete requests; a test that needs an exact
        // number counts again in the returned text.
        EXPECT_TRUE(co_await WaitUntil([&] { return ParseRequests(recorder.received()).size() >= wantRequests; }))
            << recorder.received();
      } else {
        // The proxy connection ends, as after a failed write.
        char buf[16];
        auto n = co_await (*conn)->Read(asio::buffer(buf));
        EXPECT_FALSE(n.ok());
        // The failed Read shows the end on the client's side; this shows that the proxy's side was
        // closed as well, so nothing more can arrive in the record.
        EXPECT_TRUE(co_await WaitUntil([&] { return recorder.ended() == 1; }));
      }
      (*conn)->Close();
    }());
    return recorder.received();
  }
};

TEST_F(Forward, RequestsReachTheProxyInAbsoluteForm) {
  struct Case {
    std::string request;
    std::string target;  // as the proxy sees it
    std::string host;    // the Host field the proxy sees
  };
  // The request line always names the approved address, so the proxy never
  // resolves a name on its own; the Host field stays as the client sent it.
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\nHost: site.test\r\nAccept: */*\r\n\r\n",
       "http://198.51.100.7:80/index.html", "site.test"},
      {"GET /a?b=1 HTTP/1.1\r\nHost: SITE.test.:80\r\n\r\n", "http://198.51.100.7:80/a?b=1", "SITE.test.:80"},
      {"GET /x HTTP/1.1\r\nHost: 198.51.100.7\r\n\r\n", "http://198.51.100.7:80/x", "198.51.100.7"},
      {"GET http://site.test/p?q HTTP/1.1\r\nHost: virtual.example\r\n\r\n", "http://198.51.100.7:80/p?q",
       "virtual.example"},
      {"GET HTTP://site.test?q HTTP/1.1\r\nHost: site.test\r\n\r\n", "http://198.51.100.7:80/?q", "site.test"},
      // No Host field: the named host goes into one.
      {"GET http://site.test/new HTTP/1.0\r\n\r\n", "http://198.51.100.7:80/new", "site.test"},
      // No host at all: the destination address.
      {"GET /old HTTP/1.0\r\n\r\n", "http://198.51.100.7:80/old", "198.51.100.7:80"},
      {"OPTIONS * HTTP/1.1\r\nHost: site.test\r\n\r\n", "http://198.51.100.7:80", "site.test"},
  };
  for (const auto& c : cases) {
    auto reqs = ParseRequests(Send(c.request, 1));
    // Fatal, because the checks below index the first request.
    ASSERT_EQ(reqs.size(), 1u) << c.request;
    EXPECT_EQ(reqs[0].target(), c.target) << c.request;
    EXPECT_EQ(reqs[0][http::field::host], c.host) << c.request;
    // Holds for the HTTP/1.0 rows too: what goes to the proxy is always version 1.1.
    EXPECT_EQ(reqs[0].version(), 11) << c.request;
  }
}

TEST_F(Forward, RequestsNamingOtherHostsNeverReachTheProxy) {
  // Covers private and loopback addresses, a public address other than the destination, names that
  // resolve elsewhere or not at all, wrong ports and user information. The later rows try to pair
  // a good Host with a bad target, repeat the field, ask for a tunnel or are not HTTP.
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 203.0.113.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: Other.test\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: private.test\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: unknown.test\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: site.test:8080\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 198.51.100.7:443\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: user@site.test\r\n\r\n",
      "GET http://10.0.0.1/ HTTP/1.1\r\nHost: site.test\r\n\r\n",
      "GET https://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: site.test\r\nHost: 10.0.0.1\r\n\r\n",
      "CONNECT 10.0.0.1:22 HTTP/1.1\r\nHost: 10.0.0.1:22\r\n\r\n",
      "CONNECT 198.51.100.7:80 HTTP/1.1\r\nHost: 198.51.100.7:80\r\n\r\n",
      "not http at all\r\n\r\n",
  };
  for (const char* r : requests) {
    // Looks at the raw record rather than parsed requests, so even part of a header line would be
    // noticed.
    EXPECT_EQ(Send(r, 0), "") << r;
  }
}

// A name whose answers change (a zero TTL: first the destination, then
// loopback) cannot move the request: the proxy is handed the address the
// policy approved, not the name to look up again.
TEST_F(Forward, RebindingNameReachesTheProxyAsTheApprovedAddress) {
  auto p = policy::New("80,443");
  ASSERT_TRUE(p.ok());
  int lookups = 0;
  // Captures the counter by reference; it lives in the test body, longer than the pool that uses
  // the lookup.
  p->SetLookupForTest([&lookups](std::string) -> awaitable<Result<policy::AddressList>> {
    // The first lookup gives the destination and each later one loopback, so a second look at the
    // name would lead somewhere else.
    co_return policy::AddressList{asio::ip::make_address(lookups++ == 0 ? kDestinationIP : "127.0.0.1")};
  });
  ScriptProxy recorder(io_.get_executor(), ScriptProxy::Mode::kRecord);
  auto pool = MustPool(recorder.address(), *p);
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(pool, kDestination);
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (!conn.ok()) co_return;
    std::string req = "GET /secret HTTP/1.1\r\nHost: rebind.test\r\n\r\n";
    (void)co_await (*conn)->WriteAll(asio::buffer(req));
    EXPECT_TRUE(co_await WaitUntil([&] { return !ParseRequests(recorder.received()).empty(); }));
    (*conn)->Close();
  }());
  auto reqs = ParseRequests(recorder.received());
  ASSERT_EQ(reqs.size(), 1u) << recorder.received();
  // The address from the approving lookup, not whatever the name resolves to afterwards.
  EXPECT_EQ(reqs[0].target(), "http://198.51.100.7:80/secret");
  EXPECT_EQ(reqs[0][http::field::host], "rebind.test");
}

// A trailer field too large for Beast's field store ends the forwarding
// connection instead of throwing out of the parser.
TEST_F(Forward, OversizedTrailerEndsTheConnection) {
  // The value of 65600 bytes is longer than the 16-bit lengths in Beast's field container can
  // express. The request line, the Host field and the one-byte chunk before it are all valid, so
  // the failure comes late, with the request already under way.
  std::string bytes = "POST /t HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                      std::string(65600, 't') + "\r\n\r\n";
  // The start of the request may have reached the proxy by then, so only the trailer is required
  // to be absent.
  EXPECT_THAT(Send(bytes, 0), ::testing::Not(HasSubstr("X-T")));
}

TEST_F(Forward, PipelinedRequestsKeepOrderAndBodyFraming) {
  // One write carries five requests: a body with a length, a chunked body, one without a body, a
  // refused one and a good one behind it.
  std::string bytes =
      "POST /one HTTP/1.1\r\nHost: site.test\r\nContent-Length: 5\r\n\r\nhello"
      "POST /two HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: site.test\r\n\r\n"
      // Refused: it and everything after it never reach the proxy.
      "GET /four HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"
      "GET /five HTTP/1.1\r\nHost: site.test\r\n\r\n";
  // Three of the five, the number in front of the refused request.
  std::string got = Send(bytes, 3);
  auto reqs = ParseRequests(got);
  ASSERT_EQ(reqs.size(), 3u) << got;
  EXPECT_EQ(reqs[0].target(), "http://198.51.100.7:80/one");
  EXPECT_EQ(reqs[0][http::field::content_length], "5");
  EXPECT_EQ(reqs[0].body(), "hello");
  EXPECT_EQ(reqs[1].target(), "http://198.51.100.7:80/two");
  EXPECT_TRUE(reqs[1].chunked());
  // Compares the joined content, 3 + 4 bytes, and not the chunk borders, which may differ on the
  // way.
  EXPECT_EQ(reqs[1].body(), "abcdefg");
  EXPECT_EQ(reqs[2].target(), "http://198.51.100.7:80/three");
  EXPECT_THAT(got, ::testing::Not(HasSubstr("/four")));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("/five")));
}

// The stream's own connection options and any proxy credentials never
// reach the owner's proxy; the options the proxy needs are stated anew.
TEST_F(Forward, HopByHopFieldsStayHere) {
  struct Case {
    std::string request;
    std::string connection;  // the Connection field the proxy sees
    bool upgrade;            // Upgrade reaches it
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: site.test\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic c2VjcmV0\r\nTE: trailers\r\n"
       "Trailer: X-Sum\r\nUpgrade: h2c\r\nX-Hop: 1\r\nX-Kept: 2\r\n\r\n",
       "", false},
      {"GET /b HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /c HTTP/1.0\r\nHost: site.test\r\n\r\n", "close", false},
      {"GET /d HTTP/1.0\r\nHost: site.test\r\nConnection: keep-alive\r\n\r\n", "", false},
      {"GET /ws HTTP/1.1\r\nHost: site.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "Upgrade", true},
  };
  for (const auto& c : cases) {
    auto reqs = ParseRequests(Send(c.request, 1));
    ASSERT_EQ(reqs.size(), 1u) << c.request;
    const auto& r = reqs[0];
    for (auto f : {http::field::keep_alive, http::field::proxy_connection, http::field::proxy_authorization,
                   http::field::te, http::field::trailer}) {
      EXPECT_EQ(r.count(f), 0u) << c.request << ": " << f;
    }
    EXPECT_EQ(r.count("X-Hop"), 0u) << c.request;
    EXPECT_EQ(r[http::field::connection], c.connection) << c.request;
    EXPECT_EQ(r.count(http::field::upgrade), c.upgrade ? 1u : 0u) << c.request;
    if (c.request.find("X-Kept") != std::string::npos) {
      EXPECT_EQ(r["X-Kept"], "2");
    }
  }
}

// After the proxy's 101 the bytes are another protocol's and pass as they
// are; after any other answer to an upgrade request, what follows is a
// request again and is held to the destination like every other.
TEST_F(Forward, UpgradedConnectionsCarryRawBytes) {
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: site.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string frames = "\x81\x05hello not a request at all\r\n\r\n";
  struct Case {
    std::string reply;
    std::string then;
    bool raw;  // then reaches the proxy as it is
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", frames, true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", frames, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nno\n", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    ScriptProxy proxy(io_.get_executor(), ScriptProxy::Mode::kReply, c.reply);
    auto pool = MustPool(proxy.address(), ForwardPolicy());
    RunIO(io_, [&]() -> awaitable<void> {
      auto conn = co_await Open(pool, kDestination);
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (!conn.ok()) co_return;
      EXPECT_FALSE(co_await (*conn)->WriteAll(asio::buffer(upgrade)));
      std::string got;
      char buf[256];
      while (got.size() < c.reply.size()) {
        auto n = co_await (*conn)->Read(asio::buffer(buf));
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, c.reply);
      (void)co_await (*conn)->WriteAll(asio::buffer(c.then));
      if (c.raw) {
        EXPECT_TRUE(co_await WaitUntil([&] { return proxy.received().ends_with(c.then); })) << proxy.received();
        // The stream's end is the proxy connection's half-close.
        EXPECT_FALSE(co_await (*conn)->CloseWrite());
      } else {
        // A request for another host ends the connection.
        auto n = co_await (*conn)->Read(asio::buffer(buf));
        EXPECT_FALSE(n.ok());
      }
      EXPECT_TRUE(co_await WaitUntil([&] { return proxy.ended() == 1; }));
      (*conn)->Close();
    }());
    EXPECT_EQ(proxy.received().find("10.0.0.1"), std::string::npos);
  }
}

// The end of the stream's sending reaches the proxy once the requests are
// through, and the answer still comes back.
TEST_F(Forward, HalfCloseReachesTheProxyAndTheAnswerStillArrives) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
  ScriptProxy proxy(io_.get_executor(), ScriptProxy::Mode::kReply, reply);
  auto pool = MustPool(proxy.address(), ForwardPolicy());
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(pool, kDestination);
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (!conn.ok()) co_return;
    std::string req = "GET /a HTTP/1.1\r\nHost: site.test\r\n\r\n";
    EXPECT_FALSE(co_await (*conn)->WriteAll(asio::buffer(req)));
    EXPECT_FALSE(co_await (*conn)->CloseWrite());
    std::string got;
    char buf[256];
    while (got.size() < reply.size()) {
      auto n = co_await (*conn)->Read(asio::buffer(buf));
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, reply);
    EXPECT_TRUE(co_await WaitUntil([&] { return proxy.ended() == 1; }));
    (*conn)->Close();
  }());
}

TEST_F(Forward, LargeBodyStreamsThrough) {
  std::string body(300 * 1024, 'x');
  // Puts varying letters at every 997th byte: 'a' at 0, 'j' at 997, 's' at 1994, 'b' at 2991. A
  // body of nothing but x would hide pieces that were swapped or sent twice in place of others.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  std::string bytes = "PUT /big HTTP/1.1\r\nHost: site.test\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
  auto reqs = ParseRequests(Send(bytes, 1));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body(), body);
}

// ---- a real proxy ----

class RealProxy : public Dial {
 protected:
  void SetUp() override {
    // 443 is the only port this tinyproxy lets CONNECT reach; the test below relies on 8080 being
    // refused.
    tinyproxy_ = std::make_unique<Tinyproxy>(io_.get_executor(), std::vector<int>{443});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dials a proxy that
    // is not there.
    ASSERT_TRUE(RunIO<bool>(io_, tinyproxy_->Ready())) << "tinyproxy did not start";
  }
  std::unique_ptr<Tinyproxy> tinyproxy_;
};

TEST_F(RealProxy, TunnelsWithConnect) {
  EchoServer echo(io_.get_executor(), std::string(kDestinationIP) + ":443");
  auto pool = MustPool(tinyproxy_->address());
  RunIO(io_, [&]() -> awaitable<void> {
    // The key has no effect with a single proxy, since candidates has nothing to rotate.
    auto conn = co_await Open(pool, std::string(kDestinationIP) + ":443", "key");
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (!conn.ok()) co_return;
    std::string msg = "ping through the tunnel";
    // WriteAll returns an error that tests true on failure, so false means that everything was
    // written.
    EXPECT_FALSE(co_await (*conn)->WriteAll(asio::buffer(msg)));
    std::string got(msg.size(), '\0');
    // Fills the whole buffer, as the echo may come back in several pieces.
    EXPECT_FALSE(co_await base::ReadFull(**conn, asio::buffer(got)));
    EXPECT_EQ(got, msg);
  }());
  // tinyproxy refuses CONNECT to a port it does not allow.
  RunIO(io_, [&]() -> awaitable<void> {
    auto conn = co_await Open(pool, std::string(kDestinationIP) + ":8080");
    EXPECT_FALSE(conn.ok());
    // With one proxy in the pool its refusal is also the last error, so it appears at the end of
    // the dial's message.
    EXPECT_THAT(conn.error().message(), HasSubstr("proxy " + tinyproxy_->address() + " returned 403"));
  }());
}

TEST_F(RealProxy, ForwardsPlainHttp) {
  // Listens on the very address the request lines name, which lets the proxy reach it without
  // resolving anything.
  HttpOrigin origin(io_.get_executor(), kDestination);
  auto pool = MustPool(tinyproxy_->address(), ForwardPolicy());
  // The proxy has no resolver here: a named host gets through only because
  // the request line carries the approved address. It answers one request
  // per connection.
  struct Case {
    std::string request;
    std::string body;  // the origin's answer: target, Host field, body
  };
  // The origin answers with target, Host and body separated by spaces, so an answer to a request
  // without a body ends in a space. In the last row the chunks "bo" and "dy" must arrive as
  // "body".
  const Case cases[] = {
      {"GET /first HTTP/1.1\r\nHost: 198.51.100.7\r\n\r\n", "/first 198.51.100.7 "},
      // A proxy must replace Host with the request line's authority (RFC
      // 9112, 3.2.2), so the origin sees the address, not the name.
      {"GET /named HTTP/1.1\r\nHost: site.test\r\n\r\n", "/named 198.51.100.7 "},
      {"POST http://198.51.100.7/second?x=1 HTTP/1.1\r\nHost: 198.51.100.7\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nbo\r\n2\r\ndy\r\n0\r\n\r\n",
       "/second?x=1 198.51.100.7 body"},
  };
  for (const auto& c : cases) {
    RunIO(io_, [&]() -> awaitable<void> {
      auto conn = co_await Open(pool, kDestination);
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (!conn.ok()) co_return;
      EXPECT_FALSE(co_await (*conn)->WriteAll(asio::buffer(c.request)));
      // Lets Beast read the response straight from the forwarding connection, so the way back from
      // the proxy is tested as well.
      base::BeastConn stream(**conn);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(stream, buffer, res, use_nothrow);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), c.body);
      (*conn)->Close();
    }());
  }
}

}  // namespace
}  // namespace korvel::upstream
