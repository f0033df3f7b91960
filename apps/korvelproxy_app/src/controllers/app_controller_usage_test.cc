// The controller's traffic and sharing figures across reconnects and agent
// sessions, with doubles of every service.
#include <gtest/gtest.h>

#include "src/controllers/app_controller.h"
#include "tests/controller/app_controller_test_doubles.h"
#include "tests/controller/returning_device_fixture.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::MutableState;

class UsageTest : public testing::ReturningDeviceTest {
 protected:
  // Started: sharing on and connected, as the previous run left it.
  AppController& Start() {
    AppController::Options options = BaseOptions();
    options.clock = [this] { return now_; };
    Make(options).addListener([this] { ++notifications_; });
    Initialize();
    EXPECT_TRUE(controller_->connected());
    EXPECT_TRUE(controller_->sharing());
    return *controller_;
  }
  void Client(uint64_t received, uint64_t sent, uint64_t streams) {
    runtime_->ReportUsage([&](TunnelUsage& u) {
      u.bytesReceived = received;
      u.bytesSent = sent;
      u.streams = streams;
    });
    Drain();
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
  int notifications_ = 0;
};

TEST_F(UsageTest, ConnectionFiguresAndRateBelongToTheCurrentConnection) {
  AppController& c = Start();
  int before = notifications_;
  Client(1000, 100, 1);
  EXPECT_GT(notifications_, before) << "the views hear of every report";
  EXPECT_EQ(c.state().connectionUsage.bytesReceived, 1000u);
  EXPECT_EQ(c.state().connectionUsage.bytesSent, 100u);
  EXPECT_EQ(c.state().connectionUsage.streams, 1u);
  EXPECT_FALSE(c.connectionRate()) << "one report gives no rate";

  now_ += 5s;
  Client(6000, 600, 2);
  auto rate = c.connectionRate();
  ASSERT_TRUE(rate);
  EXPECT_DOUBLE_EQ(rate->receivedPerSecond, 1000.0);
  EXPECT_DOUBLE_EQ(rate->sentPerSecond, 100.0);
  now_ += 9s;
  EXPECT_FALSE(c.connectionRate()) << "no report for a while: idle, no rate";

  // Reports far apart (traffic after an idle spell) give no rate either.
  Client(7000, 700, 3);
  EXPECT_FALSE(c.connectionRate());
  EXPECT_EQ(c.state().connectionUsage.bytesReceived, 7000u);

  // Disconnect and connect again: the new connection starts from 0.
  RunUntilDone(c.toggleConnection());
  Drain();
  ASSERT_FALSE(c.connected());
  RunUntilDone(c.toggleConnection());
  Drain();
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.state().connectionUsage.bytesReceived, 0u);
  EXPECT_EQ(c.state().connectionUsage.bytesSent, 0u);
  EXPECT_EQ(c.state().connectionUsage.streams, 0u);
  EXPECT_FALSE(c.connectionRate());
  now_ += 1s;
  Client(500, 50, 1);
  now_ += 5s;
  Client(1500, 50, 1);
  rate = c.connectionRate();
  ASSERT_TRUE(rate) << "the previous connection's last report is not a sample of this one";
  EXPECT_DOUBLE_EQ(rate->receivedPerSecond, 200.0);
  EXPECT_DOUBLE_EQ(rate->sentPerSecond, 0.0);
}

TEST_F(UsageTest, SharedFiguresAddUpOverRelaySessionsAndAgentRestarts) {
  const auto started = now_;
  AppController& c = Start();
  EXPECT_EQ(c.state().sharingSince, started);
  Agent(100, 900);
  Agent(150, 1000);  // the session's final totals
  EXPECT_EQ(c.state().sharedThisRun.toInternet, 150u);
  EXPECT_EQ(c.state().sharedThisRun.fromInternet, 1000u);

  // The relay dropped the agent and accepted it again: totals restart there,
  // not in this run's sum.
  now_ += 60s;
  runtime_->AgentSessionAccepted();
  Drain();
  EXPECT_EQ(c.state().sharingSince, now_);
  EXPECT_EQ(c.state().sharedThisRun.total(), 1150u);
  Agent(7, 8);
  EXPECT_EQ(c.state().sharedThisRun.toInternet, 157u);
  EXPECT_EQ(c.state().sharedThisRun.fromInternet, 1008u);

  // The user stops and starts sharing: a new agent, a new session.
  RunUntilDone(c.stopSharing());
  Drain();
  now_ += 10s;
  RunUntilDone(c.startSharing());
  Drain();
  ASSERT_TRUE(c.sharing());
  EXPECT_EQ(c.state().sharingSince, now_);
  Agent(3, 2);
  EXPECT_EQ(c.state().sharedThisRun.toInternet, 160u);
  EXPECT_EQ(c.state().sharedThisRun.fromInternet, 1010u);
  EXPECT_EQ(c.state().connectionUsage.bytesReceived, 0u) << "sharing figures never count as the user's own traffic";
}

// Figures an agent never reaches (a forged usage line, say) stop the sums at
// the top instead of wrapping them round to small ones.
TEST_F(UsageTest, FiguresNearTheTopSaturateTheSums) {
  AppController& c = Start();
  Agent(UINT64_MAX - 5, 10);
  EXPECT_EQ(c.state().sharedThisRun.toInternet, UINT64_MAX - 5);
  EXPECT_EQ(c.state().sharedThisRun.fromInternet, 10u);
  EXPECT_EQ(c.state().sharedThisRun.total(), UINT64_MAX);
  EXPECT_EQ(c.state().sharedThisPeriod, UINT64_MAX) << "the period's count wrapped";

  // The next relay session adds to what the run holds.
  runtime_->AgentSessionAccepted();
  Drain();
  Agent(100, UINT64_MAX);
  EXPECT_EQ(c.state().sharedThisRun.toInternet, UINT64_MAX);
  EXPECT_EQ(c.state().sharedThisRun.fromInternet, UINT64_MAX);
  EXPECT_EQ(c.state().sharedThisRun.total(), UINT64_MAX);
  EXPECT_EQ(c.state().sharedThisPeriod, UINT64_MAX);
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

// The per-day history grows by what each report adds: the agent's shared
// bytes across its relay sessions, the client's used bytes across
// reconnects (a new client counts from 0, never backwards).
TEST_F(UsageTest, EachReportsGrowthGoesIntoTheDaysHistory) {
  CivilDate today{2027, 1, 3};
  auto history = std::make_shared<SharingHistory>(SharingHistory::Options{std::nullopt, [&] { return today; }});
  AppController::Options options = BaseOptions();
  options.clock = [this] { return now_; };
  options.sharingHistory = history;
  Make(options);
  Initialize();
  ASSERT_TRUE(controller_->connected());
  AppController& c = *controller_;

  Agent(600, 400);
  Client(1000, 100, 1);
  Client(3000, 200, 1);
  EXPECT_EQ(c.usageHistory(), (std::vector<DayUsage>{{today, 1000, 3200}}));

  // A new relay session of the agent and a new client, whose first report
  // already holds figures: both count from 0.
  runtime_->AgentSessionAccepted();
  Drain();
  Agent(50, 0);
  runtime_->ReportUsage([](TunnelUsage& u) {
    u.clientSession += 1;
    u.bytesReceived = 500;
    u.bytesSent = 0;
  });
  Drain();
  EXPECT_EQ(c.usageHistory(), (std::vector<DayUsage>{{today, 1050, 3700}}));

  // The next day has its own entry; a report without growth adds nothing.
  today = {2027, 1, 4};
  Client(500, 0, 2);
  EXPECT_EQ(c.usageHistory().size(), 1u);
  Client(900, 0, 2);
  EXPECT_EQ(c.usageHistory(), (std::vector<DayUsage>{{{2027, 1, 3}, 1050, 3700}, {today, 0, 400}}));
}

}  // namespace
}  // namespace korvel::app
