// The battery monitor against a stand-in UPower on a private system bus: a
// real dbus-daemon with a system bus configuration, reached through
// DBUS_SYSTEM_BUS_ADDRESS as the product reaches the real one.
#include "src/services/battery_monitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/support/gio_await.h"
#include "src/support/gobject_ptr.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using runtime_test::PumpUntil;

// A system bus of our own, for the whole test program; started before
// anything asks GLib for the system bus.
class PrivateSystemBus : public ::testing::Environment {
 public:
  void SetUp() override {
    g_autofree char* dir = g_dir_make_tmp("korvel-system-bus-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    dir_ = dir;
    const std::string config = dir_ + "/system.conf";
    const std::string socket = dir_ + "/system_bus_socket";
    // The system bus type, with a policy open to this user: the stand-in
    // owns the name that only root may own on a real system bus.
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\" eavesdrop=\"false\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
    GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    // The daemon ends with this program, however it ends.
    g_subprocess_launcher_set_child_setup(
        launcher.get(), [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
    GErrorPtr error;
    const char* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", "--config-file", config.c_str(), nullptr};
    daemon_ = GRef<GSubprocess>(g_subprocess_launcher_spawnv(launcher.get(), argv, error.out()));
    ASSERT_TRUE(daemon_) << error->message;
    GRef<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
    g_autofree char* address = g_data_input_stream_read_line(out.get(), nullptr, nullptr, error.out());
    ASSERT_TRUE(address) << "the daemon printed no address";
    address_ = address;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  }

  void TearDown() override {
    // GLib's system bus connection ends the program when its bus goes away.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (daemon_) {
      g_subprocess_send_signal(daemon_.get(), SIGTERM);
      g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    }
    const char* argv[] = {"rm", "-rf", dir_.c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  }

  static const std::string& address() { return address_; }

 private:
  std::string dir_;
  GRef<GSubprocess> daemon_;
  static inline std::string address_;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSystemBus);

// UPower as the monitor sees it: the name, the object with the interface's
// OnBattery (of whatever type it is given) and LidIsClosed, and their
// PropertiesChanged signal. Going away closes its connection, as a UPower
// that ends.
class FakeUPower {
 public:
  explicit FakeUPower(GVariant* onBattery, const char* name = kUPowerName) : onBattery_(g_variant_ref_sink(onBattery)) {
    GErrorPtr error;
    connection_ = GRef<GDBusConnection>(
        g_dbus_connection_new_for_address_sync(PrivateSystemBus::address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, error.out()));
    EXPECT_TRUE(connection_) << error->message;
    if (!connection_) return;
    const std::string xml = std::string("<node><interface name='") + kUPowerInterface + "'><property name='" +
                            kUPowerOnBattery + "' type='" + g_variant_get_type_string(onBattery_) +
                            "' access='read'/><property name='LidIsClosed' type='b' access='read'/>"
                            "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), error.out());
    EXPECT_TRUE(node_) << error->message;
    static const GDBusInterfaceVTable vtable = {nullptr, &FakeUPower::OnGet, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), kUPowerPath, node_->interfaces[0], &vtable,
                                                      this, nullptr, error.out());
    EXPECT_NE(registration_, 0u);
    if (name) {
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, error.out());
      guint32 code = 0;
      if (reply) g_variant_get(reply, "(u)", &code);
      EXPECT_EQ(code, 1u) << "UPower's name: " << (error ? error->message : "not the primary owner");
    }
  }
  ~FakeUPower() {
    if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    if (node_) g_dbus_node_info_unref(node_);
    g_variant_unref(onBattery_);
  }
  FakeUPower(const FakeUPower&) = delete;
  FakeUPower& operator=(const FakeUPower&) = delete;

  // Changes OnBattery and says so.
  void setOnBattery(bool on) {
    g_variant_unref(onBattery_);
    onBattery_ = g_variant_ref_sink(g_variant_new_boolean(on));
    emit(kUPowerOnBattery, g_variant_new_boolean(on));
  }
  void emit(const char* property, GVariant* value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", property, value);
    EXPECT_TRUE(g_dbus_connection_emit_signal(
        connection_.get(), nullptr, kUPowerPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kUPowerInterface, &changed, nullptr), nullptr));
    // The daemon has routed the signal once it answers a later call.
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

 private:
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer data) {
    auto* self = static_cast<FakeUPower*>(data);
    if (g_strcmp0(property, kUPowerOnBattery) == 0) return g_variant_ref(self->onBattery_);
    return g_variant_new_boolean(FALSE);
  }

  GVariant* onBattery_;
  GRef<GDBusConnection> connection_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

// Counts the monitor's reports.
struct Reports {
  explicit Reports(BatteryMonitor& m) : subscription(m.changes().listen([this] { ++count; })) {}
  int count = 0;
  ChangeStream::Subscription subscription;
};

TEST(BatteryMonitorTest, FollowsUPowerThatAppearsFlipsVanishesAndComesBack) {
  auto monitor = NewUPowerBatteryMonitor();
  Reports reports(*monitor);
  ASSERT_TRUE(PumpUntil([&] { return reports.count >= 1; })) << "no first report without UPower";
  EXPECT_FALSE(monitor->onBattery()) << "no UPower: not on battery";

  auto upower = std::make_unique<FakeUPower>(g_variant_new_boolean(TRUE));
  ASSERT_TRUE(PumpUntil([&] { return monitor->onBattery(); })) << "UPower started on battery";

  upower->setOnBattery(false);
  ASSERT_TRUE(PumpUntil([&] { return !monitor->onBattery(); })) << "the charger plugged in";
  upower->setOnBattery(true);
  ASSERT_TRUE(PumpUntil([&] { return monitor->onBattery(); })) << "the charger pulled out";

  // Another program's PropertiesChanged on the same object path does not
  // count: only the name's owner speaks for UPower. The owner's next report
  // arrives after it, so once that one is in, the other was seen.
  {
    FakeUPower impostor(g_variant_new_boolean(FALSE), nullptr);
    impostor.emit(kUPowerOnBattery, g_variant_new_boolean(FALSE));
    const int before = reports.count;
    upower->emit("LidIsClosed", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(PumpUntil([&] { return reports.count > before; }));
    EXPECT_TRUE(monitor->onBattery()) << "an impostor's report was taken";
  }

  upower.reset();
  ASSERT_TRUE(PumpUntil([&] { return !monitor->onBattery(); })) << "UPower ended";

  upower = std::make_unique<FakeUPower>(g_variant_new_boolean(TRUE));
  ASSERT_TRUE(PumpUntil([&] { return monitor->onBattery(); })) << "UPower started again";
  upower->setOnBattery(false);
  ASSERT_TRUE(PumpUntil([&] { return !monitor->onBattery(); }));
  upower.reset();

  // A UPower whose OnBattery is not a boolean is taken as mains power.
  const int before = reports.count;
  upower = std::make_unique<FakeUPower>(g_variant_new_string("true"));
  ASSERT_TRUE(PumpUntil([&] { return reports.count > before; }));
  runtime_test::Pump(std::chrono::milliseconds(50));
  EXPECT_FALSE(monitor->onBattery());
}

TEST(BatteryMonitorTest, NoBusReadsAsMainsAndTeardownMidStartIsSafe) {
  {
    auto monitor = NewUPowerBatteryMonitorAt("unix:path=/nonexistent/korvel-system-bus");
    runtime_test::Pump(std::chrono::milliseconds(100));
    EXPECT_FALSE(monitor->onBattery());
  }
  // Gone while its connection and proxy are still being made; UPower on
  // the bus meanwhile must not reach it.
  FakeUPower upower(g_variant_new_boolean(TRUE));
  for (int i = 0; i < 20; ++i) {
    auto monitor = NewUPowerBatteryMonitor();
    if (i % 2) runtime_test::Pump(std::chrono::milliseconds(1));
  }
  runtime_test::Pump(std::chrono::milliseconds(200));
  auto monitor = NewUPowerBatteryMonitor();
  EXPECT_TRUE(PumpUntil([&] { return monitor->onBattery(); })) << "a UPower running at start is read";
}

}  // namespace
}  // namespace korvel::app
