/*
 * Runs the notifier against an in-process messenger whose host side is played by the test, so the
 * title, body and errors are checked as they cross the channel. RunUntilDone finishes each call
 * before the next step, so the locals captured by the handler can be compared directly. The last
 * test covers the flag asset names and looks for those files in the bundle folder.
 */
#include "src/services/connection_notifier.h"

#include <gtest/gtest.h>

#include "src/services/country_flags.h"
#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

using embedder::MethodCall;
using embedder::MethodResponder;
using embedder::Side;

// Gives "<absent>" for a null map and for a missing or non-string entry, so a wrong message shows
// up as a failed comparison. "&s" only borrows the text from the map; the returned string is a
// copy.
std::string Field(GVariant* map, const char* key) {
  const char* value = nullptr;
  if (!map || !g_variant_lookup(map, key, "&s", &value)) return "<absent>";
  return value;
}

TEST(ConnectionNotifierTest, AsksTheShellToShowTheNotice) {
  embedder::Messenger messenger;
  embedder::MethodChannel shell(&messenger, "io.korvelproxy/window", Side::kHost);
  std::vector<std::pair<std::string, std::string>> shown;
  std::string method;
  shell.SetMethodCallHandler([&](const MethodCall& call, std::shared_ptr<MethodResponder> r) {
    method = call.method;
    shown.emplace_back(Field(call.arguments.get(), "title"), Field(call.arguments.get(), "body"));
    r->Success();
  });
  WindowsConnectionNotifier notifier(&messenger);
  RunUntilDone(notifier.connected("Germany"));
  // An empty label still sends a notice, whose title keeps its trailing blank.
  RunUntilDone(notifier.connected(""));
  EXPECT_EQ(method, "showNotification");
  const std::string body = "Your browsing now goes through KorvelProxy.";
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Connected to Germany", body},
                                                                     {"Connected to ", body}}));
}

TEST(ConnectionNotifierTest, AFailedCallIsPassedOn) {
  embedder::Messenger messenger;
  WindowsConnectionNotifier notifier(&messenger);
  // No shell handler: "not implemented".
  EXPECT_THROW(RunUntilDone(notifier.connected("Germany")), AppError);

  embedder::MethodChannel shell(&messenger, "io.korvelproxy/window", Side::kHost);
  shell.SetMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodResponder> r) {
    r->Error("no-notifications", "The desktop has no notification service.");
  });
  try {
    RunUntilDone(notifier.connected("Germany"));
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const AppError& e) {
    EXPECT_NE(e.message().find("The desktop has no notification service."), std::string::npos);
  }
}

TEST(CountryFlagTest, NamesALowerCaseAssetThatTheBuildCopied) {
  EXPECT_EQ(countryFlagAsset("DE"), "assets/flags/de.png");
  // Two dots and a slash become three underscores, so no path separator from the code survives.
  EXPECT_EQ(countryFlagAsset("../etc/x"), "assets/flags/___etc_x.png");
  for (const char* code : {"DE", "us", "Jp", "GB"}) {
    std::string file = std::string(KORVEL_BUNDLE_DIR) + "/data/" + countryFlagAsset(code);
    EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) << file;
  }
}

}  // namespace
}  // namespace korvel::app
