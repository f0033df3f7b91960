// The URL-launcher plug-in against GIO's real default-handler lookup: a
// private desktop entry is the default browser and records what it opens.
#include "embedder/plugins/url_launcher_plugin.h"

#include "embedder/gdk_gl.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::embedder {
namespace {

// Polls a condition while running the default main context, which delivers the replies the tests
// wait for. The iteration does not block, so the 5 ms sleep keeps the loop from using a whole
// core. The condition is tested once more after the deadline, so a late success still counts.
template <typename Pred>
bool SpinUntil(Pred done, int timeout_ms = 5000) {
  // The monotonic clock counts microseconds: 300 ms becomes 300000. Widening before the
  // multiplication keeps a long timeout from overflowing int.
  gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done() && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return done();
}

class UrlLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp writes a mimeapps.list and a desktop entry into the user's folders, so it must run
    // only where those folders are private. g_strcmp0 copes with an unset variable.
    if (g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") != 0) {
      GTEST_SKIP() << "needs the private desktop session of run_in_desktop_session.sh";
    }
    std::string data = g_get_user_data_dir();
    std::string config = g_get_user_config_dir();
    opened_ = data + "/opened.txt";
    browserGl_ = data + "/browser-gl.txt";
    // An address left by an earlier test would satisfy or break the next one, so each test begins
    // with no file.
    g_remove(opened_.c_str());
    std::string browser = data + "/test-browser.sh";
    // The GL choice first: the address is what the tests wait for.
    std::string script = "#!/bin/sh\nprintf '%s' \"${GDK_GL-unset}\" > '" + browserGl_ + "'\nprintf '%s' \"$1\" > '" +
                         opened_ + "'\n";
    ASSERT_TRUE(g_file_set_contents(browser.c_str(), script.c_str(), -1, nullptr));
    // The desktop entry runs the script directly by its path, so it needs the execute bit.
    g_chmod(browser.c_str(), 0755);
    g_mkdir_with_parents((data + "/applications").c_str(), 0700);
    g_mkdir_with_parents(config.c_str(), 0700);
    // %u is replaced by the one address to open, which the script receives as $1. The file scheme
    // is claimed as well, so a local file opened by mistake would leave a trace too.
    std::string entry = "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser +
                        " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n";
    ASSERT_TRUE(g_file_set_contents((data + "/applications/korvel-test-browser.desktop").c_str(), entry.c_str(), -1,
                                    nullptr));
    // The MimeType line only makes the entry a candidate; this list makes it the default for the
    // three schemes.
    std::string defaults =
        "[Default Applications]\nx-scheme-handler/http=korvel-test-browser.desktop\n"
        "x-scheme-handler/https=korvel-test-browser.desktop\nx-scheme-handler/file=korvel-test-browser.desktop\n";
    ASSERT_TRUE(g_file_set_contents((config + "/mimeapps.list").c_str(), defaults.c_str(), -1, nullptr));

    // The plug-in and app_ share messenger_: app_ plays the calling side, so a call takes the
    // whole route through the channel and back.
    RegisterUrlLauncherPlugin(&registrar_);
    app_ = std::make_unique<MethodChannel>(&messenger_, kUrlLauncherChannel, Side::kApp);
  }

  // Sends "launch" and runs the main loop until the reply arrives, which turns the asynchronous
  // call into a plain return value.
  MethodResponse Launch(GVariant* args) {
    std::optional<MethodResponse> reply;
    app_->InvokeMethod("launch", args, [&](const MethodResponse& r) { reply = r; });
    EXPECT_TRUE(SpinUntil([&] { return reply.has_value(); }));
    // After a timeout the expectation above has already failed; the substitute value lets the
    // caller go on to its own checks.
    return reply.value_or(MethodResponse::NotImplemented());
  }

  static GVariant* UrlArgs(const char* url) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "url", "s", url);
    return g_variant_dict_end(&d);
  }

  std::string Opened() { return Read(opened_); }

  // A missing file reads as "", so a test can start polling before the browser script has written
  // anything.
  static std::string Read(const std::string& path) {
    gchar* text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return "";
    std::string s = text;
    g_free(text);
    return s;
  }

  // Declared before the registrar and the channel, which both take its address, and therefore
  // destroyed after them.
  Messenger messenger_;
  PluginRegistrar registrar_{kUrlLauncherPluginName, &messenger_};
  std::unique_ptr<MethodChannel> app_;
  std::string opened_;
  std::string browserGl_;
};

TEST_F(UrlLauncherTest, OpensWebAddressesInTheDefaultBrowser) {
  const char* url = "https://example.org/terms?lang=en";
  MethodResponse r = Launch(UrlArgs(url));
  ASSERT_EQ(r.kind(), MethodResponse::Kind::kSuccess) << r.error_message();
  EXPECT_TRUE(g_variant_get_boolean(r.value()));
  // The browser is a separate process and may write its file after the reply has come, so the
  // result is polled.
  ASSERT_TRUE(SpinUntil([&] { return Opened() == url; })) << Opened();
}

// The shell turns GTK's GL off for itself only: the browser is not told to.
TEST_F(UrlLauncherTest, TheBrowserDoesNotInheritTheShellsGlChoice) {
  // The test is meaningful only if the variable was unset beforehand, since the browser is
  // expected to see it that way.
  ASSERT_EQ(g_getenv("GDK_GL"), nullptr);
  TurnOffGdkGl();
  ASSERT_STREQ(g_getenv("GDK_GL"), "disable");
  const char* url = "https://example.org/privacy";
  MethodResponse r = Launch(UrlArgs(url));
  // Done before the fatal assertions below: one of them failing would return at once and leave the
  // variable set for later tests.
  g_unsetenv("GDK_GL");
  ASSERT_EQ(r.kind(), MethodResponse::Kind::kSuccess) << r.error_message();
  ASSERT_TRUE(SpinUntil([&] { return Opened() == url; })) << Opened();
  // The script's ${GDK_GL-unset} gives this word only when the variable is absent; an empty value
  // would give "". It writes this file before the address, so the wait above covers both.
  EXPECT_EQ(Read(browserGl_), "unset");
}

TEST_F(UrlLauncherTest, RefusesWhatIsNotAWebAddress) {
  struct Case {
    const char* name;
    GVariant* args;
    const char* code;
  };
  const Case cases[] = {
      {"local file", UrlArgs("file:///etc/passwd"), kUrlLauncherUnsupported},
      {"no scheme", UrlArgs("example.org"), kUrlLauncherUnsupported},
      {"web scheme without host", UrlArgs("https:///nothing"), kUrlLauncherUnsupported},
      {"no url", g_variant_new("a{sv}", nullptr), "bad_arguments"},
      {"not a map", g_variant_new_string("https://example.org"), "bad_arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodResponse r = Launch(c.args);
    EXPECT_EQ(r.kind(), MethodResponse::Kind::kError);
    EXPECT_EQ(r.error_code(), c.code);
  }
  // Give a wrongly started handler time to leave its trace.
  SpinUntil([] { return false; }, 300);
  EXPECT_EQ(Opened(), "");

  // An unknown method must be answered as not implemented, which differs from an error reply, and
  // it must be answered at all.
  std::optional<MethodResponse> other;
  app_->InvokeMethod("canLaunch", UrlArgs("https://example.org"), [&](const MethodResponse& r) { other = r; });
  ASSERT_TRUE(SpinUntil([&] { return other.has_value(); }));
  EXPECT_EQ(other->kind(), MethodResponse::Kind::kNotImplemented);
}

}  // namespace
}  // namespace korvel::embedder
