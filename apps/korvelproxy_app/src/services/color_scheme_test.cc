// The colour scheme against real gsettings on dconf and a settings portal
// served on the same private session bus by this process (its own
// connection). Run through tests/runtime/run_in_desktop_session.sh; the
// session cases skip anywhere else.
#include "src/services/color_scheme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvel::app {
namespace {

// Runs ColorScheme against a live GSettings value, changed through the gsettings command, and
// against FakePortal, which serves the portal's interface on a bus connection of its own. Setting
// changes, portal answers and the portal's incoming calls are all dispatched by the default main
// context, so nothing moves on until a case turns it with WaitFor or Settle. A session case
// usually sets GNOME's value first, then starts a portal if it needs one, then builds the scheme,
// and counts notifications through the fixture. The last case starts this same binary again for
// ColorSchemeChild, once for each set of installed schemas.
TEST(StylePreferenceTest, TextRoundTripsAndUnknownFollowsTheSystem) {
  for (auto p : {StylePreference::kFollowSystem, StylePreference::kLight, StylePreference::kDark}) {
    EXPECT_EQ(stylePreferenceFromText(stylePreferenceText(p)), p) << stylePreferenceText(p);
  }
  EXPECT_STREQ(stylePreferenceText(StylePreference::kFollowSystem), "system");
  // The comparison is exact: "Dark" differs by case and "light " by its trailing blank, so both
  // miss the two known words and end at the fallback.
  for (const char* text : {"", "Dark", "auto", "night", "light "}) {
    EXPECT_EQ(stylePreferenceFromText(text), StylePreference::kFollowSystem) << '"' << text << '"';
  }
}

// g_strcmp0 accepts null, so an unset variable simply compares unequal and the session cases skip.
bool InSession() { return g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") == 0; }

// Turns the main loop until the probe holds; false after five seconds.
bool WaitFor(const std::function<bool()>& probe) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The probe is tried before the clock, so a condition that already holds returns true without
  // turning the loop at all.
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking; otherwise a loop with no events would never get
    // back to the deadline check. The short sleep keeps the wait from spinning.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Lets queued answers and signals arrive: for checks that nothing changes.
void Settle() {
  // There is no early way out: that something does not happen can only be shown by waiting the
  // whole time.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

// The value is written by another process, so a scheme in this one learns of it through its
// "changed" signal, and only once the loop turns. Callers therefore follow this with WaitFor or
// Settle, unless the scheme is built afterwards and reads the value itself.
void SetGnome(const char* nick) {
  std::string command = std::string("gsettings set org.gnome.desktop.interface color-scheme ") + nick;
  int status = 0;
  GErrorPtr error;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, error.out()))
      << (error ? error->message : "");
  // The spawn call succeeds as soon as the command could be run; whether gsettings accepted the
  // value shows only in its exit status.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command;
}

// The settings portal, as the desktop runs it: owns the portal's name on its
// own connection to the session bus and answers ReadOne/Read for the
// appearance namespace.
class FakePortal {
 public:
  // The kind decides two things: which methods the constructor puts in the interface, and whether
  // a call is answered, refused or held.
  enum class Kind {
    kCurrent,   // ReadOne and Read
    kOlder,     // Read only, the value wrapped once more
    kNotFound,  // no appearance settings: every read fails
    kSilent,    // never answers
  };

  FakePortal(Kind kind, guint32 value) : kind_(kind), value_(value) {
    GErrorPtr error;
    // A connection of its own rather than the shared one from g_bus_get, which ColorScheme uses in
    // this same process: closing the portal's connection must not cut off the scheme under test.
    connection_ = GRef<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    EXPECT_TRUE(connection_) << (error ? error->message : "");
    if (!connection_) return;
    // For kOlder, ReadOne is missing from the interface description, so GDBus itself refuses it as
    // an unknown method and OnCall never runs. That is the one error after which _readPortal goes
    // on to Read, and it means calls() counts only the Read.
    std::string methods = kind == Kind::kOlder ? Method("Read") : Method("Read") + Method("ReadOne");
    std::string xml = "<node><interface name='org.freedesktop.portal.Settings'>" + methods +
                      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
                      "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), error.out());
    EXPECT_TRUE(node_) << (error ? error->message : "");
    static const GDBusInterfaceVTable vtable = {&FakePortal::OnCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name appear finds
    // something there to answer.
    registration_ = g_dbus_connection_register_object(connection_.get(), ColorScheme::kPortalPath,
                                                      node_->interfaces[0], &vtable, this, nullptr, error.out());
    EXPECT_NE(registration_, 0u) << (error ? error->message : "");
    // Without queueing, the bus answers at once even if the name is taken. Code 1 means primary
    // owner; any other result fails the check below, so a case cannot quietly run against some
    // other portal.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", ColorScheme::kPortalName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code);
    EXPECT_EQ(code, 1u) << "the portal's name: " << (error ? error->message : "not the primary owner");
  }

  ~FakePortal() {
    // Returning an error also gives up the invocation, so every call still held is finished here
    // exactly once. answerHeld empties the list for the same reason.
    for (GDBusMethodInvocation* call : held_) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "gone");
    }
    if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (!connection_) return;
    // Released before the next portal of a test asks for the name.
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", ColorScheme::kPortalName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    if (node_) g_dbus_node_info_unref(node_);
  }

  void emit(const char* space, const char* key, guint32 value) {
    GErrorPtr error;
    // The null destination makes this a broadcast, as a real change signal is. Emitting only
    // queues the message; the flush below sends it out before the caller goes on.
    EXPECT_TRUE(g_dbus_connection_emit_signal(connection_.get(), nullptr, ColorScheme::kPortalPath,
                                              ColorScheme::kPortalInterface, "SettingChanged",
                                              g_variant_new("(ssv)", space, key, g_variant_new_uint32(value)),
                                              error.out()))
        << (error ? error->message : "");
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }
  void change(guint32 value) { emit(ColorScheme::kPortalNamespace, ColorScheme::kPortalKey, value); }

  // Calls received, answered or not.
  int calls() const { return calls_; }
  // Answers every held call now, with the current value.
  void answerHeld() {
    for (GDBusMethodInvocation* call : held_) Answer(call);
    held_.clear();
  }

 private:
  // Both methods share one signature, two strings in and a variant out. The extra wrapping of Read
  // lies inside that variant and so does not show in the description.
  static std::string Method(const char* name) {
    return std::string("<method name='") + name +
           "'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>";
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    // Counted before the kind is looked at, so calls() also tells when a silent portal has been
    // asked.
    self->calls_++;
    if (self->kind_ == Kind::kSilent) {
      self->held_.push_back(call);
      return;
    }
    self->Answer(call);
  }

  void Answer(GDBusMethodInvocation* call) {
    const char* space = nullptr;
    const char* key = nullptr;
    // The "&s" strings are borrowed from the call's parameters, so they are used only before the
    // call is answered.
    g_variant_get(g_dbus_method_invocation_get_parameters(call), "(&s&s)", &space, &key);
    if (kind_ == Kind::kNotFound || g_strcmp0(space, ColorScheme::kPortalNamespace) != 0 ||
        g_strcmp0(key, ColorScheme::kPortalKey) != 0) {
      // This is not the unknown-method error, so _readPortal stops after ReadOne, sets no portal
      // value and leaves GNOME's in use.
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    GVariant* value = g_variant_new_uint32(value_);
    bool readOne = g_strcmp0(g_dbus_method_invocation_get_method_name(call), "ReadOne") == 0;
    // With value 1, ReadOne replies (<uint32 1>) and Read replies (<<uint32 1>>).
    // SchemeFromPortalValue unwraps one layer for the first and two for the second, and reaches
    // the same 1.
    if (!readOne) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }

  Kind kind_;
  // What reads answer, fixed at construction: change() only sends a signal and leaves this as it
  // is.
  guint32 value_;
  GRef<GDBusConnection> connection_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  int calls_ = 0;
  // Calls taken but not yet answered; only kSilent adds to it.
  std::vector<GDBusMethodInvocation*> held_;
};

class ColorSchemeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so outside the private session no gsettings command is run and
    // the test body does not start.
    if (!InSession()) GTEST_SKIP() << "needs the private session of tests/runtime/run_in_desktop_session.sh";
    // The setting outlives a case, so each one starts from the same value whatever the one before
    // left behind.
    SetGnome("default");
  }

  // Counts the change notifications of a scheme.
  void Count(ColorScheme& scheme) {
    scheme.addListener([this] { notified_++; });
  }
  int notified_ = 0;
};

TEST_F(ColorSchemeSessionTest, FollowsGnomeSettingLiveWithoutAPortal) {
  SetGnome("prefer-dark");
  ColorScheme scheme;
  // Read at once: the first frame already has the right palette.
  EXPECT_TRUE(scheme.isDark());
  Count(scheme);

  SetGnome("default");
  ASSERT_TRUE(WaitFor([&] { return !scheme.isDark(); })) << "did not follow prefer-dark -> default";
  EXPECT_EQ(notified_, 1);
  // prefer-light after default: light either way, so no notification.
  SetGnome("prefer-light");
  ASSERT_TRUE(WaitFor([&] { return scheme.systemScheme() == SystemScheme::kPreferLight; }));
  SetGnome("prefer-dark");
  ASSERT_TRUE(WaitFor([&] { return scheme.isDark(); }));
  // Dark to default made one, default to prefer-light none since both are light, and prefer-light
  // to dark the second.
  EXPECT_EQ(notified_, 2);
}

TEST_F(ColorSchemeSessionTest, PreferenceOverridesTheDesktop) {
  SetGnome("prefer-dark");
  ColorScheme scheme;
  Count(scheme);

  scheme.setPreference(StylePreference::kLight);
  EXPECT_FALSE(scheme.isDark());
  EXPECT_EQ(notified_, 1);
  SetGnome("prefer-light");
  // GNOME's value is still tracked under a fixed preference, but isDark() stays false, so _update
  // returns without notifying and the count stays at 1.
  ASSERT_TRUE(WaitFor([&] { return scheme.systemScheme() == SystemScheme::kPreferLight; }));
  scheme.setPreference(StylePreference::kDark);
  EXPECT_TRUE(scheme.isDark());
  EXPECT_EQ(notified_, 2);
  scheme.setPreference(StylePreference::kDark);
  EXPECT_EQ(notified_, 2) << "the same preference again changes nothing";

  // Back to the system, which says light by now.
  scheme.setPreference(StylePreference::kFollowSystem);
  EXPECT_FALSE(scheme.isDark());
  EXPECT_EQ(notified_, 3);
  SetGnome("prefer-dark");
  ASSERT_TRUE(WaitFor([&] { return scheme.isDark(); }));
}

// Whatever the portal says wins over GNOME's setting; a portal that cannot
// say leaves GNOME's setting in charge, followed live.
TEST_F(ColorSchemeSessionTest, PortalValueWinsWhenItHasOne) {
  using Kind = FakePortal::Kind;
  // In the four rows where the portal answers with a value, GNOME's setting stands for a different
  // scheme than the wanted one, so the fallback cannot pass for the portal's answer.
  struct Case {
    const char* what;
    Kind kind;
    guint32 portal;
    const char* gnome;
    SystemScheme want;
  } cases[] = {
      {"ReadOne says dark", Kind::kCurrent, 1, "prefer-light", SystemScheme::kPreferDark},
      {"ReadOne says light", Kind::kCurrent, 2, "prefer-dark", SystemScheme::kPreferLight},
      {"ReadOne says nothing preferred", Kind::kCurrent, 0, "prefer-dark", SystemScheme::kNoPreference},
      {"an older portal's Read says dark", Kind::kOlder, 1, "default", SystemScheme::kPreferDark},
      {"no appearance settings", Kind::kNotFound, 1, "prefer-dark", SystemScheme::kPreferDark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetGnome(c.gnome);
    // Declared before the scheme and so destroyed after it; its destructor frees the name for the
    // next row.
    FakePortal portal(c.kind, c.portal);
    ColorScheme scheme;
    // Needed for the row without appearance settings: there GNOME's value already equals the
    // wanted one, and the next wait would pass before the portal was asked.
    ASSERT_TRUE(WaitFor([&] { return portal.calls() >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return scheme.systemScheme() == c.want; }));
    Settle();
    EXPECT_EQ(scheme.systemScheme(), c.want) << "changed after the portal's answer";
    EXPECT_EQ(scheme.isDark(), c.want == SystemScheme::kPreferDark);
    if (c.kind == Kind::kNotFound) {
      SetGnome("prefer-light");
      EXPECT_TRUE(WaitFor([&] { return scheme.systemScheme() == SystemScheme::kPreferLight; }))
          << "GNOME's setting is no longer followed";
    }
  }
}

TEST_F(ColorSchemeSessionTest, FollowsThePortalsSignalAndNothingElseItSays) {
  FakePortal portal(FakePortal::Kind::kCurrent, 0);
  ColorScheme scheme;
  ASSERT_TRUE(WaitFor([&] { return portal.calls() == 1; }));
  // Lets the answer to the first read be handled before counting starts.
  Settle();
  Count(scheme);

  portal.change(1);
  ASSERT_TRUE(WaitFor([&] { return scheme.isDark(); }));
  // Other settings and other namespaces say nothing about the scheme.
  portal.emit(ColorScheme::kPortalNamespace, "contrast", 0);
  portal.emit("org.gnome.desktop.interface", ColorScheme::kPortalKey, 2);
  // Repeats dark on purpose. Had either foreign signal been taken as light, this would switch back
  // and the count would end at 4 instead of 2.
  portal.change(1);
  portal.change(2);
  // Signals from one sender arrive in order, so once the last one shows, all the earlier ones have
  // been handled too.
  ASSERT_TRUE(WaitFor([&] { return !scheme.isDark(); }));
  EXPECT_EQ(notified_, 2) << "dark, then light; anything between was a wrong switch";

  // GNOME's setting no longer counts once the portal has spoken.
  SetGnome("prefer-dark");
  Settle();
  EXPECT_FALSE(scheme.isDark());
}

TEST_F(ColorSchemeSessionTest, APortalThatNeverAnswersDelaysNothing) {
  SetGnome("prefer-dark");
  FakePortal portal(FakePortal::Kind::kSilent, 2);
  auto scheme = std::make_unique<ColorScheme>();
  // Checked before the loop has turned, so this can only be the value read in the constructor.
  EXPECT_TRUE(scheme->isDark());
  // Makes sure the read is under way, so the scheme is later destroyed with a call still open.
  ASSERT_TRUE(WaitFor([&] { return portal.calls() == 1; }));
  SetGnome("default");
  EXPECT_TRUE(WaitFor([&] { return !scheme->isDark(); })) << "GNOME's setting is not followed meanwhile";

  // Gone before the portal answers: the late answer and signals find nobody.
  scheme.reset();
  portal.answerHeld();
  portal.change(1);
  // Whatever is still queued for the destroyed scheme is dispatched here; a handler that used its
  // owner without asking the watch first would touch freed memory.
  Settle();
}

// The portal only signals changes: one that ends is no longer believed, and
// one that starts again (or only after the app) is asked for its value.
TEST_F(ColorSchemeSessionTest, APortalThatEndsIsForgottenAndOneThatStartsIsAsked) {
  SetGnome("default");
  auto portal = std::make_unique<FakePortal>(FakePortal::Kind::kCurrent, 1);
  ColorScheme scheme;
  ASSERT_TRUE(WaitFor([&] { return scheme.isDark(); }));

  portal.reset();
  // Losing the name runs OnPortalVanished, which drops the dark value; GNOME's "default" then
  // shows through as no preference.
  EXPECT_TRUE(WaitFor([&] { return scheme.systemScheme() == SystemScheme::kNoPreference; }))
      << "still follows a portal that has ended";
  SetGnome("prefer-dark");
  EXPECT_TRUE(WaitFor([&] { return scheme.isDark(); })) << "GNOME's setting is not followed after the portal ended";

  portal = std::make_unique<FakePortal>(FakePortal::Kind::kCurrent, 2);
  // GNOME still says dark here, so light can only come from the read that OnPortalAppeared starts.
  EXPECT_TRUE(WaitFor([&] { return scheme.systemScheme() == SystemScheme::kPreferLight; }))
      << "the portal that started again was not asked";
  EXPECT_FALSE(scheme.isDark());
  // The subscription made at the start goes by the portal's name, not by one connection, so it
  // also covers the new owner.
  portal->change(1);
  EXPECT_TRUE(WaitFor([&] { return scheme.isDark(); })) << "the new portal's signal is not followed";
}

// Without GNOME's schema, or with one that lacks the key or a path, GSettings would
// abort the process; the schema source is read once per process, so each
// case runs in a child of its own.
TEST(ColorSchemeChild, WithoutGnomesKey) {
  if (g_strcmp0(g_getenv("KORVEL_COLOR_SCHEME_CHILD"), "1") != 0) GTEST_SKIP() << "run by ColorSchemeSessionTest";
  ColorScheme scheme;
  Settle();
  // The relocatable schema carries 'prefer-dark' as its default, so a scheme that read it after
  // all would fail here.
  EXPECT_EQ(scheme.systemScheme(), SystemScheme::kNoPreference);
  EXPECT_FALSE(scheme.isDark());
  scheme.setPreference(StylePreference::kDark);
  EXPECT_TRUE(scheme.isDark());
}

TEST_F(ColorSchemeSessionTest, MissingSchemaOrKeyIsNoSetting) {
  g_autofree char* root = g_dir_make_tmp("korvel-scheme-XXXXXX", nullptr);
  ASSERT_NE(root, nullptr);
  struct Case {
    const char* what;
    const char* schema;  // the interface schema installed, or none
  } cases[] = {
      {"no schema", nullptr},
      {"schema without the key",
       "<schemalist><schema id='org.gnome.desktop.interface' path='/org/gnome/desktop/interface/'>"
       "<key name='gtk-theme' type='s'><default>'Adwaita'</default></key></schema></schemalist>"},
      {"the key as another type",
       "<schemalist><schema id='org.gnome.desktop.interface' path='/org/gnome/desktop/interface/'>"
       "<key name='color-scheme' type='b'><default>true</default></key></schema></schemalist>"},
      // A schema without a path needs one given: without, GSettings aborts.
      {"a relocatable schema",
       "<schemalist><schema id='org.gnome.desktop.interface'>"
       "<key name='color-scheme' type='s'><default>'prefer-dark'</default></key></schema></schemalist>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a directory of its own, share0 to share3, so no schema compiled for one is
    // found by the next.
    std::string share = std::string(root) + "/share" + std::to_string(n++);
    std::string schemas = share + "/glib-2.0/schemas";
    ASSERT_EQ(g_mkdir_with_parents(schemas.c_str(), 0700), 0);
    if (c.schema) {
      std::string file = schemas + "/org.gnome.desktop.interface.gschema.xml";
      ASSERT_TRUE(g_file_set_contents(file.c_str(), c.schema, -1, nullptr));
      // GSettings loads the compiled form, not the XML, so the schema counts as installed only
      // after this.
      std::string compile = "glib-compile-schemas " + schemas;
      int status = 0;
      ASSERT_TRUE(g_spawn_command_line_sync(compile.c_str(), nullptr, nullptr, &status, nullptr));
      ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
    }
    g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
    const char* argv[] = {self, "--gtest_filter=ColorSchemeChild.*", nullptr};
    gchar** env = g_get_environ();
    // These changes go into a copy of the environment, so the parent keeps its own. GLib looks for
    // schemas in all three places set below; leaving one as it was could let the system's real
    // schema back in.
    env = g_environ_setenv(env, "KORVEL_COLOR_SCHEME_CHILD", "1", TRUE);
    env = g_environ_setenv(env, "XDG_DATA_DIRS", share.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", (share + "/home").c_str(), TRUE);
    env = g_environ_unsetenv(env, "GSETTINGS_SCHEMA_DIR");
    char* out = nullptr;
    int status = 0;
    GErrorPtr error;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                             &status, error.out()))
        << (error ? error->message : "");
    g_strfreev(env);
    std::string output = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << output;
    // A skipped test also exits with success, but its summary reports 0 passed, so the exit status
    // alone would not show that the child really ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
  g_autofree char* rm = g_strdup_printf("rm -rf %s", root);
  g_spawn_command_line_sync(rm, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace korvel::app
