/*
 * Runs the engine on the default main context against a test entry, the app library itself, a path
 * that does not exist and a library without the entry. Each successful start is followed by
 * spinning the loop until callbacks have filled local variables, which are then checked. Calls
 * over a host-side channel show that the library really talks through the engine's messenger.
 */
#include "embedder/engine.h"

#include <gtest/gtest.h>

#include <optional>

#include "embedder/plugins/secret_storage_plugin.h"

namespace korvel::embedder {
namespace {

// Turns the default main context without blocking until done() holds or two seconds pass.
template <typename Pred>
bool SpinUntil(Pred done) {
  gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Clears the caller's flag when destroyed, which shows the moment a retained object is released.
// It cannot be copied, as the end of a copy would clear the flag too early.
struct Liveness {
  explicit Liveness(bool* a) : alive(a) {}
  Liveness(const Liveness&) = delete;
  ~Liveness() { *alive = false; }
  bool* alive;
};

TEST(EngineTest, LoadsTheLibraryAndRunsItsEntryWithArgumentsAndPlugins) {
  // Lives outside the block, because the engine's teardown writes to it and the last check reads
  // it.
  bool plugin_alive = true;
  std::optional<int> status;
  std::vector<std::string> reported_args;
  bool reported_plugin = false;
  {
    Engine engine({"--background", "x y"}, KORVEL_TEST_APP_ENTRY);
    engine.SetEntryDoneCallback([&](int s) { status = s; });
    std::string error;
    ASSERT_TRUE(engine.Start(&error)) << error;
    // Registered after Start but before the loop turns: the entry sees it.
    engine.GetRegistrarForPlugin("TestPlugin")->Retain(std::make_shared<Liveness>(&plugin_alive));
    MethodChannel host(engine.GetMessenger(), "test/echo", Side::kHost);
    host.SetMethodCallHandler([&](const MethodCall& call, std::shared_ptr<MethodResponder> r) {
      GVariantIter* it = nullptr;
      gboolean has_plugin = FALSE;
      g_variant_get(call.arguments.get(), "(asb)", &it, &has_plugin);
      // The format &s only borrows each string from the variant, so emplace_back has to copy it
      // before the call is gone.
      const char* s;
      while (g_variant_iter_next(it, "&s", &s)) reported_args.emplace_back(s);
      g_variant_iter_free(it);
      reported_plugin = has_plugin;
      r->Success();
    });
    EXPECT_FALSE(status.has_value()) << "the entry runs on a later loop turn";
    // The status comes as soon as the entry returns, but a call from the entry is delivered on a
    // later turn, so both are awaited.
    ASSERT_TRUE(SpinUntil([&] { return status.has_value() && !reported_args.empty(); }));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(reported_args, (std::vector<std::string>{"--background", "x y"}));
    EXPECT_TRUE(reported_plugin);

    std::optional<MethodResponse> echo;
    host.InvokeMethod("echo", g_variant_new_string("ping"), [&](const MethodResponse& r) { echo = r; });
    ASSERT_TRUE(SpinUntil([&] { return echo.has_value(); }));
    ASSERT_EQ(echo->kind(), MethodResponse::Kind::kSuccess);
    EXPECT_STREQ(g_variant_get_string(echo->value(), nullptr), "ping");
    EXPECT_TRUE(plugin_alive);
  }
  EXPECT_FALSE(plugin_alive) << "plug-in objects go with the engine";
}

TEST(EngineTest, EntryFailureIsReportedAndMissingLibrariesFailToStart) {
  std::optional<int> status;
  Engine failing({"fail"}, KORVEL_TEST_APP_ENTRY);
  failing.SetEntryDoneCallback([&](int s) { status = s; });
  ASSERT_TRUE(failing.Start(nullptr));
  ASSERT_TRUE(SpinUntil([&] { return status.has_value(); }));
  // The entry's own status has to arrive unchanged; an exception would have given 1.
  EXPECT_EQ(*status, 3);

  std::string error;
  Engine missing({}, "/nonexistent/libkorvelproxy_app.so");
  EXPECT_FALSE(missing.Start(&error));
  EXPECT_FALSE(error.empty());
  // This one opens but lacks the entry, so Start gets as far as the symbol lookup and the reason
  // must name the symbol.
  Engine no_entry({}, "libm.so.6");
  error.clear();
  EXPECT_FALSE(no_entry.Start(&error));
  EXPECT_NE(error.find("korvel_app_main"), std::string::npos) << error;
}

TEST(EngineTest, TheAppLibraryStartsHeadlessAndAnswersExitRequested) {
  // No view container is set, so GetViewContainer gives the app null.
  Engine engine({}, KORVEL_APP_LIBRARY);
  RegisterSecretStoragePlugin(engine.GetRegistrarForPlugin(kSecretStoragePluginName));
  std::optional<int> status;
  engine.SetEntryDoneCallback([&](int s) { status = s; });
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  // The app's handler is looked up only when a call is delivered, so this end needs no particular
  // order with the entry.
  MethodChannel window(engine.GetMessenger(), "io.korvelproxy/window", Side::kHost);
  ASSERT_TRUE(SpinUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 0);
  std::optional<MethodResponse> reply;
  window.InvokeMethod("exitRequested", nullptr, [&](const MethodResponse& r) { reply = r; });
  ASSERT_TRUE(SpinUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->kind(), MethodResponse::Kind::kSuccess);
}

}  // namespace
}  // namespace korvel::embedder
