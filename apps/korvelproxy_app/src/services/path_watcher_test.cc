// The path watcher against real sources: a stand-in logind owning its name
// on a private system bus (a real dbus-daemon), GIO's network monitor seeing
// a new interface with a default route in a private network namespace (only
// through tests/controller/run_in_network_namespace.sh), and the clock gap
// read through a seam.
#include "src/services/path_watcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "src/controllers/app_controller.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::Pump;
using runtime_test::PumpUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PathWatcherClockTest, OnlyARunAheadOfTheBootClockPastTheThresholdIsAJump) {
  struct Case {
    seconds previous, now;
    bool jumped;
  };
  const std::vector<Case> cases = {
      {seconds(0), seconds(0), false},    // no suspend
      {seconds(5), seconds(25), false},   // exactly the threshold
      {seconds(5), seconds(26), true},    // a suspend longer than it
      {seconds(100), seconds(90), false},  // never backwards, but harmless
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockJumped(c.previous, c.now, seconds(20)), c.jumped) << c.previous.count() << "->" << c.now.count();
  }
}

TEST(PathWatcherClockTest, TheTimerReportsAJumpOnce) {
  auto gap = std::make_shared<std::chrono::nanoseconds>(seconds(3));
  SystemPathWatcherOptions options;
  options.watchNetwork = false;
  options.watchSleep = false;
  options.clockCheckPeriod = milliseconds(20);
  options.clockGap = [gap] { return *gap; };
  auto watcher = NewSystemPathWatcher(options);
  std::vector<PathChange> seen;
  watcher->setListener([&](PathChange change) { seen.push_back(change); });
  Pump(milliseconds(100));
  EXPECT_TRUE(seen.empty());
  *gap += seconds(45);  // the machine slept 45 s
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }, milliseconds(5000)));
  Pump(milliseconds(100));
  EXPECT_EQ(seen, std::vector<PathChange>{PathChange::kClockJump});
}

// A second connection to the private bus, as another program.
GDBusConnection* Connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return c;
}

void EmitPrepareForSleep(GDBusConnection* from, bool goingToSleep) {
  GError* error = nullptr;
  EXPECT_TRUE(g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", goingToSleep), &error));
  g_clear_error(&error);
  g_dbus_connection_flush_sync(from, nullptr, nullptr);
}

TEST(PathWatcherSleepTest, OnlyLogindsWakeUpIsAResume) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  const std::string address = g_test_dbus_get_bus_address(bus);
  // The private bus stands in for the system bus.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);

  // The stand-in logind owns its name before the watcher looks.
  GDBusConnection* logind = Connect(address);
  ASSERT_NE(logind, nullptr);
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  ASSERT_EQ(reply, 1u);  // primary owner
  GDBusConnection* impostor = Connect(address);
  ASSERT_NE(impostor, nullptr);

  bool subscribed = false;
  SystemPathWatcherOptions options;
  options.watchNetwork = false;
  options.clockCheckPeriod = seconds(3600);
  options.onSleepWatch = [&] { subscribed = true; };
  {
    auto watcher = NewSystemPathWatcher(options);
    std::vector<PathChange> seen;
    watcher->setListener([&](PathChange change) { seen.push_back(change); });
    ASSERT_TRUE(PumpUntil([&] { return subscribed; }, milliseconds(10000)));
    // The bus has the watcher's match rule once a later call on the same
    // connection has been answered.
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(system, nullptr);
    GVariant* id = g_dbus_connection_call_sync(system, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);

    EmitPrepareForSleep(impostor, false);  // not logind: no resume
    // logind's name with the wrong arguments: nothing either.
    g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(s)", "false"), nullptr);
    EmitPrepareForSleep(logind, true);     // going to sleep: nothing yet
    EmitPrepareForSleep(logind, false);    // woke up
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }, milliseconds(10000)));
    Pump(milliseconds(200));
    EXPECT_EQ(seen, std::vector<PathChange>{PathChange::kResume});
    g_object_unref(system);
  }
  // The watcher is gone: a late signal touches nothing.
  EmitPrepareForSleep(logind, false);
  Pump(milliseconds(100));

  g_object_unref(impostor);
  g_object_unref(logind);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  gint status = 0;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                    nullptr)) {
    return -1;
  }
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

TEST(PathWatcherNetworkTest, ANewInterfaceWithARouteIsANetworkChangeAndANewSignature) {
  if (g_strcmp0(g_getenv("KORVEL_NETWORK_NS"), "1") != 0) {
    GTEST_SKIP() << "runs only through tests/controller/run_in_network_namespace.sh";
  }
  SystemPathWatcherOptions options;
  options.watchSleep = false;
  options.clockCheckPeriod = seconds(3600);
  auto watcher = NewSystemPathWatcher(options);
  std::vector<PathChange> seen;
  watcher->setListener([&](PathChange change) { seen.push_back(change); });
  // Whatever the monitor reports while it starts is not what is tested.
  Pump(milliseconds(500));
  seen.clear();
  const auto before = localNetworkSignature();

  ASSERT_EQ(RunProgram({"ip", "link", "add", "korvel0", "type", "veth", "peer", "name", "korvel1"}), 0);
  ASSERT_EQ(RunProgram({"ip", "addr", "add", "203.0.113.5/24", "dev", "korvel0"}), 0);
  ASSERT_EQ(RunProgram({"ip", "link", "set", "korvel0", "up"}), 0);
  ASSERT_EQ(RunProgram({"ip", "link", "set", "korvel1", "up"}), 0);
  ASSERT_EQ(RunProgram({"ip", "route", "add", "default", "via", "203.0.113.1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }, milliseconds(10000)));
  for (auto change : seen) EXPECT_EQ(change, PathChange::kNetwork);

  const auto after = localNetworkSignature();
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  EXPECT_NE(after->find("korvel0=203.0.113.5"), std::string::npos) << *after;
  RunProgram({"ip", "link", "del", "korvel0"});
}

}  // namespace
}  // namespace korvel::app
