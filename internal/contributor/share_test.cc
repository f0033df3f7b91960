#include "internal/contributor/share.h"

#include <gtest/gtest.h>

#include "internal/testing/async_test.h"
#include "internal/testing/relay_fixture_agent.h"

namespace korvel::contributor {
namespace {

using namespace std::chrono_literals;
using testing::AgentRelay;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

class ShareTest : public ::testing::Test {
 protected:
  ShareTest() : relay_(io_.get_executor(), ca_) {
    auto tls = securetls::ClientConfigPEM(ca_.cert_pem(), "");
    EXPECT_TRUE(tls.ok());
    tls_ = *tls;
    auto p = policy::New("80,443");
    EXPECT_TRUE(p.ok());
    policy_ = *p;
    ctx_ = base::Context::Background(io_.get_executor());
  }

  // Starts the loop against the fixture relay; its result lands in result_.
  void StartShare(std::string address, LinkTimes times = {}) {
    asio::co_spawn(
        io_,
        [this, address, times]() -> awaitable<void> {
          result_ = co_await Share(
              ctx_, address, "tok-123", tls_, policy_, 0, nullptr, [this](std::string_view l) { lines_.emplace_back(l); },
              [this](bool active, std::string_view m) { status_.emplace_back(active, std::string(m)); }, nullptr,
              times);
          finished_ = true;
        },
        asio::detached);
  }
  awaitable<bool> WaitLine(std::string_view prefix, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) co_return true;
      }
      (void)co_await base::Sleep(10ms);
    }
    co_return false;
  }
  awaitable<bool> WaitLines(std::string_view prefix, size_t n, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Lines(prefix) < n) {
      if (Clock::now() > until) co_return false;
      (void)co_await base::Sleep(10ms);
    }
    co_return true;
  }
  // The retry lines, in order.
  std::vector<std::string> RetryLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with("relay connection ended:")) out.push_back(l);
    }
    return out;
  }
  void Stop() {
    ctx_->Cancel();
  }
  size_t Lines(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }
  void Run(awaitable<void> body) {
    io_.restart();
    testing::RunAsync(io_, std::move(body), 20s);
  }

  // io_ and ca_ must stay declared ahead of relay_: members are built in declaration order and
  // relay_ is constructed from both.
  asio::io_context io_;
  testing::TestCA ca_;
  AgentRelay relay_;
  securetls::Config tls_;
  policy::Policy policy_;
  std::shared_ptr<base::Context> ctx_;
  std::vector<std::string> lines_;
  std::vector<std::pair<bool, std::string>> status_;
  Error result_;
  bool finished_ = false;
};

TEST_F(ShareTest, ShortSessionAndRefusalFollowOneSchedule) {
  StartShare(relay_.address());
  Run([&]() -> awaitable<void> {
    auto peer = co_await relay_.NextPeer();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    EXPECT_EQ(relay_.hellos().size(), 1u);
    EXPECT_EQ(relay_.hellos()[0].token, "tok-123");
    EXPECT_TRUE(relay_.hellos()[0].flow_control);
    EXPECT_TRUE(co_await WaitLine("contributor authenticated; sharing is active", 2s));
    relay_.SetAnswer({AgentRelay::Answer::kRefuse, false, "go away"});
    peer->Close();  // the session ends by itself
    EXPECT_TRUE(co_await WaitLine("relay connection ended: relay rejected", 4s));
    ctx_->Cancel();
    while (!finished_) (void)co_await base::Sleep(10ms);
  }());
  const std::vector<std::string> want = {
      "contributor authenticated; sharing is active",
      "sharing stopped: bytes_to_internet=0 bytes_from_internet=0",
      "relay connection ended: EOF; retrying in 1s",
      "relay connection ended: relay rejected contributor: go away; retrying in 2s",
  };
  EXPECT_EQ(lines_, want);
  const std::vector<std::pair<bool, std::string>> statuses = {{true, ""}, {false, ""}, {false, "go away"}};
  EXPECT_EQ(status_, statuses);
  EXPECT_TRUE(result_.Is(base::ErrorKind::kCanceled)) << result_;
}

TEST_F(ShareTest, UsageLinesWhileSharingAndCancelEndsQuietly) {
  LinkTimes times;
  times.usage_interval = 50ms;
  StartShare(relay_.address(), times);
  Run([&]() -> awaitable<void> {
    auto peer = co_await relay_.NextPeer();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    (void)co_await base::Sleep(180ms);
    ctx_->Cancel();
    while (!finished_) (void)co_await base::Sleep(10ms);
    EXPECT_TRUE(co_await peer->WaitEnded(2s));
  }());
  EXPECT_GE(Lines("sharing usage: bytes_to_internet=0 bytes_from_internet=0"), 2u);
  // The final totals close the log as a usage line, not a stopped line.
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "sharing usage: bytes_to_internet=0 bytes_from_internet=0");
  EXPECT_EQ(Lines("sharing stopped"), 0u);
  EXPECT_EQ(Lines("relay connection ended"), 0u);
  EXPECT_TRUE(result_.Is(base::ErrorKind::kCanceled));
}

// A session that worked for a while starts the schedule over; refusals and
// short sessions climb it.
TEST_F(ShareTest, LongSessionStartsTheRetryDelayOver) {
  relay_.SetAnswer({AgentRelay::Answer::kRefuse, false, "later"});
  StartShare(relay_.address(), {kKeepAliveTimes, 1s});
  Run([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await WaitLines("relay connection ended: relay rejected", 2, 5s));
    relay_.SetAnswer({});
    auto peer = co_await relay_.NextPeer(5s);
    CO_ASSERT(peer);
    (void)co_await base::Sleep(1200ms);
    peer->Close();
    EXPECT_TRUE(co_await WaitLines("relay connection ended: EOF", 1, 5s));
    peer = co_await relay_.NextPeer(5s);
    CO_ASSERT(peer);
    peer->Close();  // short: the delay climbs again
    EXPECT_TRUE(co_await WaitLines("relay connection ended: EOF", 2, 5s));
    Stop();
    while (!finished_) (void)co_await base::Sleep(10ms);
  }());
  const std::vector<std::string> want = {
      "relay connection ended: relay rejected contributor: later; retrying in 1s",
      "relay connection ended: relay rejected contributor: later; retrying in 2s",
      "relay connection ended: EOF; retrying in 1s",
      "relay connection ended: EOF; retrying in 2s",
  };
  EXPECT_EQ(RetryLines(), want);
}

// The relay link carries nothing for the silence time: the agent pings. An
// answer (any frame) keeps the session; a relay that keeps the socket open
// but never answers loses it, and the agent connects again.
TEST_F(ShareTest, SilentRelayIsPingedAndLeftWhenItDoesNotAnswer) {
  StartShare(relay_.address(), {{500ms, 300ms, Clock::duration::zero()}, 1h});
  Run([&]() -> awaitable<void> {
    auto peer = co_await relay_.NextPeer();
    CO_ASSERT(peer);
    auto agentPings = [&] { return peer->Count(protocol::kPing, 0); };
    // A relay that talks (its own PINGs) is never pinged.
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(co_await peer->Send(protocol::kPing, 0));
      (void)co_await base::Sleep(50ms);
    }
    EXPECT_EQ(agentPings(), 0u);
    // Silent: a PING, answered; then another after the next silence.
    EXPECT_TRUE(co_await peer->WaitFrame(protocol::kPing, 0, 2s));
    EXPECT_FALSE(co_await peer->Send(protocol::kPong, 0));
    auto second = co_await peer->WaitFor([](const protocol::Frame& f) { return f.type == protocol::kPing; }, 2s,
                                         peer->frames().size());
    EXPECT_TRUE(second);
    EXPECT_EQ(Lines("relay connection ended"), 0u);
    // Not answered: the session ends with that cause, and the agent is back.
    EXPECT_TRUE(co_await WaitLines("relay connection ended:", 1, 3s));
    EXPECT_TRUE(co_await relay_.NextPeer(5s));
    Stop();
    while (!finished_) (void)co_await base::Sleep(10ms);
  }());
  EXPECT_EQ(Lines("sharing stopped:"), 1u);
  auto retries = RetryLines();
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries[0], "relay connection ended: relay did not answer a keep-alive within 300ms; retrying in 1s");
}

// A slow link where one full frame takes longer than the silence and the
// answer time together: the bytes of the frame still arriving keep the
// session, and no PING goes out while they come.
TEST_F(ShareTest, FrameTricklingInSlowlyKeepsTheSession) {
  StartShare(relay_.address(), {{400ms, 200ms, Clock::duration::zero()}, 1h});
  Run([&]() -> awaitable<void> {
    auto peer = co_await relay_.NextPeer();
    CO_ASSERT(peer);
    std::string payload(protocol::kMaxPayload, 'p');
    auto header = protocol::EncodeHeader(protocol::kData, 77, payload.size());
    std::string wire(header.begin(), header.end());
    wire += payload;
    // About 2 s for the frame, a slice every 50 ms.
    const size_t slices = 40;
    const size_t step = (wire.size() + slices - 1) / slices;
    for (size_t off = 0; off < wire.size(); off += step) {
      size_t n = std::min(step, wire.size() - off);
      CO_ASSERT(!co_await peer->conn().WriteAll(asio::buffer(wire.data() + off, n)));
      (void)co_await base::Sleep(50ms);
    }
    EXPECT_EQ(peer->Count(protocol::kPing, 0), 0u);
    EXPECT_EQ(Lines("relay connection ended"), 0u);
    // Silent after it: pinged, and left when that goes unanswered.
    EXPECT_TRUE(co_await peer->WaitFrame(protocol::kPing, 0, 2s));
    EXPECT_TRUE(co_await WaitLines("relay connection ended:", 1, 3s));
    Stop();
    while (!finished_) (void)co_await base::Sleep(10ms);
  }());
}

// Calls shareOnce directly, so there is no retry. Its reference parameters bind to temporaries
// that last until the whole RunAsync expression ends. The message is matched by prefix because the
// system's reason follows it.
TEST_F(ShareTest, UnreachableRelayIsAConnectError) {
  auto ctx = base::Context::Background(io_.get_executor());
  std::vector<std::pair<bool, std::string>> status;
  io_.restart();
  Error e = testing::RunAsync(io_, shareOnce(ctx, "127.0.0.1:1", "t", tls_, policy_, 0, nullptr, nullptr,
                                             [&](bool a, std::string_view m) { status.emplace_back(a, std::string(m)); }));
  EXPECT_TRUE(e.message().starts_with("connect to relay: dial tcp 127.0.0.1:1: ")) << e;
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace korvel::contributor
