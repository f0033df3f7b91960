#include "internal/contributor/session.h"

#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/testing/async_test.h"
#include "internal/testing/relay_fixture_agent.h"

namespace korvel::contributor {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::FrameType;
using testing::RelayPeer;

std::string Text(const protocol::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Interleave, Orders) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{}, {}},
      {{"[2001:db8::1]:80"}, {"[2001:db8::1]:80"}},
      {{"[2001:db8::a]:1", "[2001:db8::b]:1", "[2001:db8::c]:1", "192.0.2.1:1"},
       {"[2001:db8::a]:1", "192.0.2.1:1", "[2001:db8::b]:1", "[2001:db8::c]:1"}},
      {{"192.0.2.1:1", "192.0.2.2:1", "[2001:db8::a]:1"}, {"192.0.2.1:1", "[2001:db8::a]:1", "192.0.2.2:1"}},
      {{"[2001:db8::a]:1", "example.test:1", "[2001:db8::b]:1", "[::ffff:192.0.2.9]:1"},
       {"[2001:db8::a]:1", "example.test:1", "[2001:db8::b]:1", "[::ffff:192.0.2.9]:1"}},
      {{"example.test:1", "192.0.2.1:1", "[2001:db8::a]:1"}, {"example.test:1", "[2001:db8::a]:1", "192.0.2.1:1"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(interleaveAddressFamilies(in), want);
}

// Records every dial; each address behaves as its entry says.
struct FakeDialer {
  struct Plan {
    Clock::duration delay = 0ms;
    bool ok = false;
    bool stubborn = false;  // completes even after the race gave up on it
  };
  std::map<std::string, Plan> plans;
  std::vector<std::pair<std::string, Clock::duration>> calls;  // address, offset from t0
  // Filled in the order connections are handed out, which can differ from the dial order: a slow
  // first address lands after a quick second one. Holding the far ends here keeps them open, so an
  // EOF seen on one comes from the session's side.
  std::vector<std::unique_ptr<base::UnixConn>> far_ends;       // peers of handed-out conns
  Clock::time_point t0 = Clock::now();
  DialContextFunc Func() {
    // The closure holds a plain pointer to this dialer, so the dialer must stay in place as long
    // as a dial can still resume.
    return [this](std::shared_ptr<base::Context> ctx, std::string, std::string address,
                  std::string) -> awaitable<Result<base::ConnPtr>> {
      calls.emplace_back(address, Clock::now() - t0);
      // An address without a plan waits an hour, so in these tests it hangs until its context is
      // cancelled and then reports the cancellation.
      Plan plan = plans.count(address) ? plans[address] : Plan{1h, false};
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, plan.delay);
      // A stubborn dial sleeps through cancellation and, if ok is set, still hands out a
      // connection. That shows what happens to a connection that arrives after the race is
      // decided.
      if (plan.stubborn) {
        co_await t.async_wait(use_nothrow);
      } else {
        co_await (t.async_wait(use_nothrow) || ctx->Done());
      }
      if (ctx->cancelled() && !plan.stubborn) co_return Error::New("dial " + address + ": operation was canceled");
      if (!plan.ok) co_return Error::New("dial " + address + ": connection refused");
      auto [a, b] = base::ConnPair(co_await asio::this_coro::executor);
      far_ends.push_back(std::move(b));
      co_return base::ConnPtr(std::move(a));
    };
  }
};

// Everything a destination reads until its end, and how it ended.
struct ReadEnd {
  std::string got;
  Error end;
};
awaitable<ReadEnd> ReadToEnd(base::Conn& conn) {
  ReadEnd out;
  std::vector<uint8_t> b(65536);
  conn.SetReadDeadline(Clock::now() + 5s);
  for (;;) {
    auto r = co_await conn.Read(asio::buffer(b));
    if (!r.ok()) {
      out.end = r.error();
      co_return out;
    }
    out.got.append(reinterpret_cast<char*>(b.data()), *r);
  }
}

// Whether the far end of a handed-out connection sees it closed.
awaitable<bool> SeesClosed(base::Conn& far) {
  std::array<uint8_t, 16> b;
  // The deadline turns a connection left open into a false result instead of a hang. A read that
  // returns bytes also counts as not closed.
  far.SetReadDeadline(Clock::now() + 2s);
  auto r = co_await far.Read(asio::buffer(b));
  co_return !r.ok() && r.error().Is(base::ErrorKind::kEOF);
}

class SessionTest : public ::testing::Test {
 protected:
  void Start(policy::Policy pol, int64_t maxStreams, DialContextFunc dial, bool flow) {
    auto [a, b] = base::ConnPair(io_.get_executor());
    std::shared_ptr<base::Conn> agent(std::move(a)), relay(std::move(b));
    session_ = Session::NewSessionWithFlow(agent, std::make_shared<base::BufferedReader>(*agent, 8192), pol,
                                           maxStreams, std::move(dial), flow);
    // Stays empty until Serve returns, so has_value tells whether the session has ended. The
    // spawned task shares ownership of this slot and of the session, so a second Start in the same
    // test can replace both members while an earlier Serve is still unwinding.
    served_ = std::make_shared<std::optional<Error>>();
    asio::co_spawn(
        io_, [s = session_, out = served_]() -> awaitable<void> { *out = co_await s->Serve(); }, asio::detached);
    relay_ = std::make_shared<RelayPeer>(relay, std::make_shared<base::BufferedReader>(*relay, 8192));
    relay_->Start();
  }
  void Start(std::string ports, int64_t maxStreams, DialContextFunc dial, bool flow) {
    auto p = policy::New(ports);
    ASSERT_TRUE(p.ok());
    Start(*p, maxStreams, std::move(dial), flow);
  }
  // Callers create body by invoking a lambda in the argument list. That closure is a temporary
  // which lives until Run returns, so the coroutine may use its captures only because Run blocks
  // while the body runs.
  void Run(awaitable<void> body, std::chrono::seconds limit = 20s) {
    // Once an io_context has stopped, running it again returns at once, so tests that call Run in
    // a loop depend on this restart. Before the first run it changes nothing.
    io_.restart();
    testing::RunAsync(io_, std::move(body), limit);
  }
  static awaitable<void> Pause(Clock::duration d) { (void)co_await base::Sleep(d); }

  asio::io_context io_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<std::optional<Error>> served_;
  std::shared_ptr<RelayPeer> relay_;
};

TEST_F(SessionTest, RaceStartsAttemptsOnAFixedScheduleAndClosesLaterWinners) {
  FakeDialer d;
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    // Quick failures do not bring later attempts forward.
    d.t0 = Clock::now();
    auto ctx = base::Context::Background(io_.get_executor());
    d.plans = {{"192.0.2.1:80", {0ms, false}}, {"192.0.2.2:80", {0ms, false}}, {"192.0.2.3:80", {0ms, true}}};
    std::vector<std::string> three{"192.0.2.1:80", "192.0.2.2:80", "192.0.2.3:80"};
    auto r = co_await session_->dialFirst(ctx, three, "");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(d.calls.size(), 3u);
    for (size_t i = 0; i < d.calls.size(); ++i) {
      // With a 200 ms step the starts must fall at 0, 200 and 400 ms, each less than 150 ms late,
      // although the first two dials fail immediately.
      EXPECT_GE(d.calls[i].second, kRaceStep * static_cast<int>(i)) << i;
      EXPECT_LT(d.calls[i].second, kRaceStep * static_cast<int>(i) + 150ms) << i;
    }

    // A slow first family loses to the second; its late connection is closed.
    d.calls.clear();
    d.far_ends.clear();
    d.t0 = Clock::now();
    // The first dial starts at 0 and would answer at 350 ms; the second starts at 200 ms and
    // answers at about 210 ms, so it wins. Being stubborn, the first still produces its connection
    // at 350 ms, within the 300 ms pause that follows the win.
    d.plans = {{"[2001:db8::1]:80", {350ms, true, true}}, {"192.0.2.1:80", {10ms, true}}};
    std::vector<std::string> both{"[2001:db8::1]:80", "192.0.2.1:80"};
    auto w = co_await session_->dialFirst(ctx, both, "k");
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(d.far_ends.size(), 1u);  // only the winner so far
    co_await Pause(300ms);
    EXPECT_EQ(d.far_ends.size(), 2u);
    if (d.far_ends.size() == 2) {
      EXPECT_TRUE(co_await SeesClosed(*d.far_ends[1]));
    }

    // A quick first answer means the next address is never dialled.
    d.calls.clear();
    // An answer at 20 ms ends the race before the second start, due at 200 ms. The pause runs to
    // about 320 ms, past that slot, so a stray attempt would show up in calls.
    d.plans = {{"[2001:db8::1]:80", {20ms, true}}, {"192.0.2.1:80", {0ms, true}}};
    auto q = co_await session_->dialFirst(ctx, both, "");
    EXPECT_TRUE(q.ok());
    co_await Pause(300ms);
    EXPECT_EQ(d.calls.size(), 1u);
  }());
}

TEST_F(SessionTest, RaceLimitEndsItAndTheSixtyFirstAddressIsNeverDialled) {
  FakeDialer d;  // every address hangs until cancelled
  Start("80", 0, d.Func(), true);
  // Scaled down tenfold: 20 ms steps inside a 1.2 s limit.
  constexpr auto kStep = 20ms;
  session_->SetTimingForTest(1200ms, kStep);
  Run([&]() -> awaitable<void> {
    std::vector<std::string> addrs;
    // Attempt i starts at i times 20 ms, counting from zero: the 60th address at 1180 ms and the
    // 61st at 1200 ms, exactly the limit. The default timing gives the same count, since 12 s
    // divided by 200 ms is also 60.
    for (int i = 1; i <= 61; ++i) addrs.push_back("192.0.2." + std::to_string(i) + ":80");
    auto ctx = base::Context::Background(io_.get_executor());
    // No open request sets a limit here, so the test cancels the context itself. Destroying the
    // timer early completes the wait with an error, and the ec check keeps that from cancelling
    // the context.
    asio::steady_timer limit(io_, 1200ms);
    limit.async_wait([ctx](auto ec) {
      if (!ec) ctx->Cancel();
    });
    d.t0 = Clock::now();
    auto r = co_await session_->dialFirst(ctx, addrs, "");
    EXPECT_FALSE(r.ok());
    EXPECT_LT(Clock::now() - d.t0, 1500ms);
    // Under load a late timer may miss its turn; the 61st never has one.
    EXPECT_GE(d.calls.size(), 50u);
    EXPECT_LE(d.calls.size(), 60u);
    for (auto& [addr, at] : d.calls) EXPECT_NE(addr, "192.0.2.61:80");
  }());
}

TEST_F(SessionTest, ADialThatIgnoresItsContextEndsAtTheLimitAnyway) {
  FakeDialer d;
  // This dial sleeps for an hour and does not look at its context, so a result near 300 ms means
  // dialFirst returned while the attempt was still pending.
  d.plans = {{"192.0.2.1:80", {1h, true, true}}};
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    auto ctx = base::Context::Background(io_.get_executor());
    asio::steady_timer limit(io_, 300ms);
    limit.async_wait([ctx](auto ec) {
      if (!ec) ctx->Cancel();
    });
    std::vector<std::string> one{"192.0.2.1:80"};
    auto start = Clock::now();
    auto r = co_await session_->dialFirst(ctx, one, "");
    EXPECT_FALSE(r.ok());
    EXPECT_LT(Clock::now() - start, 1s);
  }());
}

TEST_F(SessionTest, PingIsAnsweredOnStreamZero) {
  FakeDialer d;
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    // The stream id of the PING must not matter: 0, 7 and the largest possible id each get an
    // empty PONG on stream 0.
    for (uint32_t id : {0u, 7u, 0xffffffffu}) {
      // Earlier PONGs stay on record, so each pass waits for the count to rise rather than
      // accepting the previous answer.
      size_t before = relay_->Count(FrameType::kPong, 0);
      co_await relay_->Send(FrameType::kPing, id);
      auto pong = co_await relay_->WaitFor(
          [&](const protocol::Frame& f) { return f.type == FrameType::kPong && relay_->Count(FrameType::kPong, 0) > before; });
      EXPECT_TRUE(pong && pong->stream == 0 && pong->payload.empty());
    }
    // Frames for unknown streams and unknown types get no answer.
    co_await relay_->Send(FrameType::kData, 99, "x");
    co_await relay_->Send(FrameType::kWindow, 99, "abc");
    co_await relay_->Send(42, 99);
    co_await Pause(100ms);
    for (const auto& f : relay_->frames()) EXPECT_EQ(f.type, FrameType::kPong);
  }());
}

TEST_F(SessionTest, RefusedOpenRequestsNeverDial) {
  FakeDialer d;
  auto p = policy::New("80,443");
  ASSERT_TRUE(p.ok());
  std::string longHost(65500, 'a');
  p->SetLookupForTest([](std::string host) -> awaitable<Result<policy::AddressList>> {
    if (host == "private.test") co_return policy::AddressList{asio::ip::make_address("10.1.1.1")};
    co_return Error::New("lookup " + host + ": no such host");
  });
  Start(*p, 0, d.Func(), true);
  struct Case {
    std::string payload;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "invalid destination request"},
      {R"({"host":"a.test","port":70000})", "invalid destination request"},
      {R"({"host":"a.test","port":65536})", "invalid destination request"},
      {R"({"host":"a.test","port":-1})", "invalid destination request"},
      {R"({"host":"a.test","port":"80"})", "invalid destination request"},
      {R"({"host":"a.test","port":80.5})", "invalid destination request"},
      {R"({"host":7,"port":80})", "invalid destination request"},
      {R"([1,2])", "invalid destination request"},
      {R"({"port":80})", "destination host is empty"},
      {R"({"host":"a.test","port":22})", "destination port 22 is not allowed"},
      {R"({"host":"a.test"})", "destination port 0 is not allowed"},
      {R"({"host":"127.0.0.1","port":80})", "destination does not resolve to an allowed public address"},
      {R"({"host":"[::1]","port":80})", "destination host is not a valid name"},
      {R"({"host":"private.test","port":443})", "destination does not resolve to an allowed public address"},
  };
  Run([&]() -> awaitable<void> {
    uint32_t id = 1;
    for (const auto& c : cases) {
      co_await relay_->Send(FrameType::kOpen, id, c.payload);
      auto f = co_await relay_->WaitFrame(FrameType::kOpenFailed, id);
      EXPECT_TRUE(f) << c.payload;
      if (f) {
        EXPECT_EQ(Text(f->payload), c.reason) << c.payload;
      }
      ++id;
    }
    // A policy text longer than a frame is cut to 65536 bytes.
    co_await relay_->SendOpen(id, longHost, 80);
    auto f = co_await relay_->WaitFrame(FrameType::kOpenFailed, id);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->payload.size(), kMaxReasonSize);
      EXPECT_TRUE(Text(f->payload).starts_with("resolve destination: lookup aaaa"));
    }
  }());
  EXPECT_TRUE(d.calls.empty());
}

TEST_F(SessionTest, OnlyPublicAnswersAreDialledAndFailuresHideTheCause) {
  FakeDialer d;
  auto p = policy::New("443");
  ASSERT_TRUE(p.ok());
  p->SetLookupForTest([](std::string) -> awaitable<Result<policy::AddressList>> {
    co_return policy::AddressList{asio::ip::make_address("10.0.0.1"), asio::ip::make_address("198.51.100.20"),
                                  asio::ip::make_address("fe80::1"), asio::ip::make_address("2001:db8::20")};
  });
  Start(*p, 0, d.Func(), true);
  d.plans = {{"198.51.100.20:443", {0ms, false}}, {"[2001:db8::20]:443", {0ms, false}}};
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "mixed.test", 443, "aff");
    auto f = co_await relay_->WaitFrame(FrameType::kOpenFailed, 1);
    EXPECT_TRUE(f);
    if (f) {
      // Both dials end in "connection refused", but the relay is told only this general text.
      EXPECT_EQ(Text(f->payload), "destination connection failed");
    }
  }());
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].first, "198.51.100.20:443");
  EXPECT_EQ(d.calls[1].first, "[2001:db8::20]:443");
}

// An open request holds its place toward the cap from its first checks
// until it becomes a stream or fails: requests to destinations that never
// answer cannot pile up dials (and sockets) beyond the cap, and a failure
// gives its place back.
TEST_F(SessionTest, PendingOpensHoldAPlaceTowardTheCap) {
  FakeDialer d;
  d.plans = {{"198.51.100.9:80", {150ms, false}}, {"198.51.100.1:80", {20ms, true}}};
  Start("80", 2, d.Func(), true);
  // The nth OPEN_FAILED for id carries reason.
  auto expectRefused = [&](uint32_t id, std::string reason, size_t nth = 1) -> awaitable<void> {
    for (int i = 0; i < 400 && relay_->Count(FrameType::kOpenFailed, id) < nth; ++i) co_await Pause(5ms);
    size_t seen = 0;
    for (const auto& f : relay_->frames()) {
      if (f.type != FrameType::kOpenFailed || f.stream != id || ++seen < nth) continue;
      EXPECT_EQ(Text(f.payload), reason) << id;
      co_return;
    }
    ADD_FAILURE() << "no OPEN_FAILED #" << nth << " for " << id;
  };
  Run([&]() -> awaitable<void> {
    // Two dials that will fail fill the cap while they run: the third
    // request is refused at once and never dials.
    co_await relay_->SendOpen(1, "198.51.100.9", 80);
    co_await relay_->SendOpen(2, "198.51.100.9", 80);
    co_await relay_->SendOpen(3, "198.51.100.1", 80);
    co_await expectRefused(3, "contributor capacity reached");
    EXPECT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(session_->PendingOpens(), 2u);
    // A pending id is as taken as a live one.
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    co_await expectRefused(1, "contributor capacity reached");
    // Failed dials and policy refusals give their places back.
    co_await expectRefused(1, "destination connection failed", 2);
    co_await expectRefused(2, "destination connection failed");
    co_await relay_->SendOpen(4, "127.0.0.1", 80);
    co_await expectRefused(4, "destination does not resolve to an allowed public address");
    EXPECT_EQ(session_->PendingOpens(), 0u);
    co_await relay_->SendOpen(5, "198.51.100.1", 80);
    co_await relay_->SendOpen(6, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 5));
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 6));
    EXPECT_EQ(session_->StreamCount(), 2u);
    EXPECT_EQ(session_->PendingOpens(), 0u);
    // Full with streams now: refused before any dial.
    size_t dials = d.calls.size();
    co_await relay_->SendOpen(7, "198.51.100.1", 80);
    co_await expectRefused(7, "contributor capacity reached");
    EXPECT_EQ(d.calls.size(), dials);
    // A second OPEN for a live id is refused and leaves the stream alone.
    co_await relay_->SendOpen(5, "198.51.100.1", 80);
    co_await expectRefused(5, "contributor capacity reached", 1);
    co_await relay_->Send(FrameType::kData, 5, "still here");
    std::array<uint8_t, 32> b;
    if (d.far_ends.empty()) {
      ADD_FAILURE() << "no destination connected";
      co_return;
    }
    auto got = co_await d.far_ends[0]->Read(asio::buffer(b));
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), *got), "still here");
    }
    // A CLOSE frees a place for the next request.
    co_await relay_->Send(FrameType::kClose, 6);
    co_await Pause(20ms);
    co_await relay_->SendOpen(8, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 8));
    EXPECT_EQ(session_->StreamCount(), 2u);
  }());
}

// A request whose dial finishes after the session ended is refused and its
// connection closed: nothing registers on a closed session.
TEST_F(SessionTest, DialThatOutlivesTheSessionIsClosed) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {100ms, true}}};
  Start("80", 1, d.Func(), true);
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    co_await Pause(20ms);
    session_->closeAll();
    for (int i = 0; i < 200 && d.far_ends.empty(); ++i) co_await Pause(5ms);
    EXPECT_EQ(d.far_ends.size(), 1u);
    if (d.far_ends.size() != 1u) co_return;
    EXPECT_TRUE(co_await SeesClosed(*d.far_ends[0]));
    EXPECT_EQ(session_->StreamCount(), 0u);
    EXPECT_EQ(session_->PendingOpens(), 0u);
  }());
}

TEST_F(SessionTest, UnlimitedWhenMaxIsZero) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {0ms, true}}};
  Start("80", 0, d.Func(), false);
  Run([&]() -> awaitable<void> {
    // The requests are sent without waiting for answers. All dials have the same zero delay, so
    // the test takes the answer for id 40 as the sign that all forty streams are in place.
    for (uint32_t id = 1; id <= 40; ++id) co_await relay_->SendOpen(id, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 40));
    EXPECT_EQ(session_->StreamCount(), 40u);
  }());
}

TEST_F(SessionTest, QueueOverflowClosesTheStream) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {0ms, true}}};
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
    // The destination never reads: kernel buffers fill, then the queue.
    std::string chunk(protocol::kMaxPayload, 'x');
    // The queue toward a destination is bounded and adding to it never waits, so a stalled
    // destination costs its own stream a CLOSE instead of holding up the frame loop. The 200 sends
    // are an upper bound; the loop stops as soon as CLOSE is seen.
    for (int i = 0; i < 200 && !relay_->Count(FrameType::kClose, 1); ++i) {
      co_await relay_->Send(FrameType::kData, 1, chunk);
    }
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kClose, 1));
    EXPECT_EQ(session_->StreamCount(), 0u);
  }());
}

TEST_F(SessionTest, WindowRulesWithAndWithoutFlowControl) {
  for (bool flow : {true, false}) {
    SCOPED_TRACE(flow ? "flow control" : "no flow control");
    FakeDialer d;
    d.plans = {{"198.51.100.1:80", {0ms, true}}};
    Start("80", 0, d.Func(), flow);
    Run([&]() -> awaitable<void> {
      co_await relay_->SendOpen(1, "198.51.100.1", 80);
      EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
      // The destination sends without pause; only credits hold it back.
      std::string chunk(kReadBufferSize, 'y');
      // The writer task can outlive this pass's dialer, so it shares ownership of the far end and
      // carries its own copy of the chunk.
      std::shared_ptr<base::UnixConn> far(std::move(d.far_ends[0]));
      asio::co_spawn(
          io_,
          [far, chunk]() -> awaitable<void> {
            // The chunks supply more than 64 DATA frames, so a count that stops at exactly 64
            // shows the credits at work, one per frame. The writer leaves early once the
            // connection is closed and WriteAll returns an error.
            for (int i = 0; i < 200; ++i) {
              if (co_await far->WriteAll(asio::buffer(chunk))) co_return;
            }
          },
          asio::detached);
      co_await Pause(300ms);
      size_t data = relay_->Count(FrameType::kData, 1);
      if (flow) {
        EXPECT_EQ(data, kInitialCredits);
        // The explicit length is needed because the text begins with NUL bytes. The four bytes are
        // a big-endian 2, so the count must go from 64 to 66 and stop there.
        const std::string two("\0\0\0\2", 4);
        co_await relay_->Send(FrameType::kWindow, 1, two);
        co_await Pause(200ms);
        EXPECT_EQ(relay_->Count(FrameType::kData, 1), kInitialCredits + 2);
      } else {
        EXPECT_GT(data, kInitialCredits);
      }
      // A malformed grant closes the stream only under flow control.
      const std::string shortGrant("\0\0\1", 3), zeroGrant("\0\0\0\0", 4);
      co_await relay_->Send(FrameType::kWindow, 1, shortGrant);
      co_await relay_->Send(FrameType::kWindow, 1, zeroGrant);
      co_await Pause(100ms);
      EXPECT_EQ(session_->StreamCount(), flow ? 0u : 1u);
      // Ends Serve and closes the destination, which also makes the writer's pending WriteAll
      // fail, so neither carries on into the next pass.
      session_->closeAll();
    }());
  }
}

// A destination with bytes waiting fills every DATA frame once the first
// window is spent, and a relay that grants credit back slowly never has
// more frames in flight than the window.
TEST_F(SessionTest, FullFramesUnderASlowWindow) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {0ms, true}}};
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
    constexpr size_t kTotal = 100 * protocol::kMaxPayload + 321;
    std::shared_ptr<base::UnixConn> far(std::move(d.far_ends[0]));
    asio::co_spawn(
        io_,
        [far]() -> awaitable<void> {
          std::string all(kTotal, 'z');
          (void)co_await far->WriteAll(asio::buffer(all));
        },
        asio::detached);
    const std::string one("\0\0\0\1", 4);
    size_t granted = 0, bytes = 0;
    while (bytes < kTotal) {
      co_await Pause(2ms);
      size_t sent = relay_->Count(FrameType::kData, 1);
      EXPECT_LE(sent, granted + kInitialCredits);
      bytes = 0;
      for (const auto& f : relay_->frames()) {
        if (f.type == FrameType::kData) bytes += f.payload.size();
      }
      if (sent > 0 && granted < sent) {
        co_await relay_->Send(FrameType::kWindow, 1, one);
        ++granted;
      }
    }
    EXPECT_EQ(bytes, kTotal);
    size_t i = 0, last = relay_->Count(FrameType::kData, 1);
    for (const auto& f : relay_->frames()) {
      if (f.type != FrameType::kData) continue;
      if (++i > kInitialCredits && i < last) {
        EXPECT_EQ(f.payload.size(), protocol::kMaxPayload) << "frame " << i;
      }
    }
    session_->closeAll();
  }());
}

// Destinations on TEST-NET addresses inside the private network namespace.
TEST_F(SessionTest, RealDestinationsHalfCloseAndCount) {
  for (const char* host : {testing::kTestNetV4, testing::kTestNetV6}) {
    SCOPED_TRACE(host);
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address(host), 0));
    uint16_t port = acc.local_endpoint().port();
    Start(std::to_string(port), 0, nullptr, true);
    Run([&]() -> awaitable<void> {
      co_await relay_->SendOpen(1, host, port);
      auto [ec, sock] = co_await acc.async_accept(use_nothrow);
      EXPECT_FALSE(ec);
      base::TcpConn dest(std::move(sock));
      EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
      co_await relay_->Send(FrameType::kData, 1, "hello");
      co_await relay_->Send(FrameType::kEOF, 1);
      // The destination reads the bytes, then the end of the agent's side.
      auto [got, end] = co_await ReadToEnd(dest);
      EXPECT_TRUE(end.Is(base::ErrorKind::kEOF)) << end;
      EXPECT_EQ(got, "hello");
      // Its reply still travels back.
      EXPECT_FALSE(co_await dest.WriteAll(asio::buffer(std::string_view("reply!"))));
      EXPECT_FALSE(co_await dest.CloseWrite());
      auto data = co_await relay_->WaitFrame(FrameType::kData, 1);
      EXPECT_TRUE(data);
      if (data) {
        EXPECT_EQ(Text(data->payload), "reply!");
      }
      EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kEOF, 1));
      EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kWindow, 1));
      EXPECT_EQ(session_->BytesToInternet(), 5);
      EXPECT_EQ(session_->BytesFromInternet(), 6);
      // Both directions ended, yet the stream holds its place until CLOSE.
      EXPECT_EQ(session_->StreamCount(), 1u);
      co_await relay_->Send(FrameType::kClose, 1);
      co_await Pause(50ms);
      EXPECT_EQ(session_->StreamCount(), 0u);
      session_->closeAll();
    }());
  }
}

// A destination that is no bare TCP socket (an upstream proxy's tunnel, here
// a socket pair) is half-closed too: its answer after the relay's EOF still
// comes back.
TEST_F(SessionTest, AnyDestinationThatCanHalfCloseIsHalfClosed) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {0ms, true}}};
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
    co_await relay_->Send(FrameType::kData, 1, "hello");
    co_await relay_->Send(FrameType::kEOF, 1);
    base::Conn& far = *d.far_ends.at(0);
    auto [got, end] = co_await ReadToEnd(far);
    EXPECT_TRUE(end.Is(base::ErrorKind::kEOF)) << end;
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(co_await far.WriteAll(asio::buffer(std::string_view("BYE"))));
    auto data = co_await relay_->WaitFrame(FrameType::kData, 1);
    EXPECT_TRUE(data);
    if (data) {
      EXPECT_EQ(Text(data->payload), "BYE");
    }
    session_->closeAll();
  }());
}

// The relay's CLOSE behind its EOF is the orderly end; a CLOSE alone means
// the sender failed part-way, and the destination must not take what came
// as the whole upload: it gets a reset, not a FIN.
// Bytes of one frame, for sending several in one write.
std::string FrameBytes(uint8_t type, uint32_t id, std::string_view payload = {}) {
  std::string b(protocol::kHeaderSize, '\0');
  b[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) {
    b[1 + i] = static_cast<char>(id >> (24 - 8 * i));
    b[5 + i] = static_cast<char>(payload.size() >> (24 - 8 * i));
  }
  return b.append(payload);
}

// A CLOSE after the relay's EOF is the orderly end: everything sent before
// it reaches the destination, then its EOF, even when DATA, EOF and CLOSE
// come in one burst or the destination reads late. A CLOSE alone resets.
TEST_F(SessionTest, CloseAfterEOFDeliversEverythingAndCloseAloneResets) {
  struct Case {
    const char* name;
    bool eof_first;
    bool burst;          // DATA, EOF and CLOSE in one write
    size_t frames;       // DATA frames of kChunk bytes (one short one when 0)
    Clock::duration late;  // before the destination starts reading
  };
  constexpr size_t kChunk = 65536;
  const Case cases[] = {
      {"EOF, then CLOSE", true, false, 0, 0ms},
      {"DATA, EOF and CLOSE at once", true, true, 0, 0ms},
      {"a window of DATA, EOF and CLOSE at once, read late", true, true, 16, 300ms},
      {"CLOSE alone", false, false, 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address(testing::kTestNetV4), 0));
    uint16_t port = acc.local_endpoint().port();
    Start(std::to_string(port), 1, nullptr, true);
    Run([&]() -> awaitable<void> {
      co_await relay_->SendOpen(1, testing::kTestNetV4, port);
      auto [ec, sock] = co_await acc.async_accept(use_nothrow);
      EXPECT_FALSE(ec);
      sock.set_option(asio::socket_base::receive_buffer_size(65536));
      base::TcpConn dest(std::move(sock));
      EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 1));
      std::string sent;
      for (size_t i = 0; i < c.frames; ++i) sent += std::string(kChunk, static_cast<char>('a' + i));
      if (c.frames == 0) sent = "part";
      std::string burst;
      for (size_t at = 0; at < sent.size(); at += kChunk) {
        burst += FrameBytes(FrameType::kData, 1, std::string_view(sent).substr(at, kChunk));
      }
      if (c.burst) {
        burst += FrameBytes(FrameType::kEOF, 1) + FrameBytes(FrameType::kClose, 1);
        EXPECT_FALSE(co_await relay_->conn().WriteAll(asio::buffer(burst)));
      } else {
        EXPECT_FALSE(co_await relay_->conn().WriteAll(asio::buffer(burst)));
        if (c.eof_first) co_await relay_->Send(FrameType::kEOF, 1);
        co_await relay_->Send(FrameType::kClose, 1);
      }
      co_await Pause(c.late);
      if (c.eof_first) {
        // Its socket still held, the stream keeps its place until it is done.
        EXPECT_EQ(session_->StreamCount(), 0u);
      }
      auto [got, end] = co_await ReadToEnd(dest);
      EXPECT_EQ(end.Is(base::ErrorKind::kEOF), c.eof_first) << end;
      if (c.eof_first) {
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        // A stream the relay closed is not closed back.
        co_await Pause(50ms);
        EXPECT_EQ(relay_->Count(FrameType::kClose, 1), 0u);
        // Done, the stream gave its place back.
        co_await relay_->SendOpen(3, testing::kTestNetV4, port);
        auto [ec2, sock2] = co_await acc.async_accept(use_nothrow);
        EXPECT_FALSE(ec2);
        EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 3));
      } else {
        EXPECT_EQ(end.code(), asio::error::connection_reset) << end;
      }
      session_->closeAll();
    }());
  }
}

TEST_F(SessionTest, EndOfRelayConnectionClosesEveryStream) {
  FakeDialer d;
  d.plans = {{"198.51.100.1:80", {0ms, true}}};
  Start("80", 0, d.Func(), true);
  Run([&]() -> awaitable<void> {
    co_await relay_->SendOpen(1, "198.51.100.1", 80);
    co_await relay_->SendOpen(2, "198.51.100.1", 80);
    EXPECT_TRUE(co_await relay_->WaitFrame(FrameType::kOpenOK, 2));
    // The session's next frame read fails, and Serve closes every stream before it returns. So
    // once served_ holds a value, the stream count is zero and both destinations see EOF.
    relay_->Close();
    co_await Pause(100ms);
    EXPECT_TRUE(served_->has_value());
    EXPECT_EQ(session_->StreamCount(), 0u);
    for (auto& far : d.far_ends) EXPECT_TRUE(co_await SeesClosed(*far));
  }());
}

}  // namespace
}  // namespace korvel::contributor

// The namespace has to be entered before any test runs, because a socket belongs to the network
// namespace in which it was created.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The policy refuses loopback, so destinations live on TEST-NET addresses
  // in a namespace of our own. Without one the run fails outright.
  if (auto err = korvel::testing::EnterPrivateNetwork()) {
    fprintf(stderr, "cannot create a private network namespace: %s\n", err->c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
