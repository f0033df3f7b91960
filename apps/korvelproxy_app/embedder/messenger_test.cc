/*
 * Exercises the messenger with both ends in one process and the main context turned by hand.
 * Replies are collected in local variables and compared once the loop has delivered them. The
 * cases cover the order and kinds of replies, routing by side and channel name, and a messenger
 * destroyed with a call still queued.
 */
#include "embedder/messenger.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korvel::embedder {
namespace {

// Runs the default main context until done() holds or a second passes.
template <typename Pred>
bool SpinUntil(Pred done) {
  gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Asks once more, so a condition met on the very last turn counts even if the deadline has
  // passed.
  return done();
}

TEST(MessengerTest, CallsAndRepliesTravelBetweenSidesOnLaterTurns) {
  Messenger messenger;
  MethodChannel host(&messenger, "io.test/ch", Side::kHost);
  MethodChannel app(&messenger, "io.test/ch", Side::kApp);
  std::vector<std::string> seen_by_host;
  // One handler plays the different ways of answering. For "later", the heap copy of the
  // shared_ptr keeps the responder alive after the handler returns; without it the destructor
  // would answer "no_reply" at once.
  host.SetMethodCallHandler([&](const MethodCall& call, std::shared_ptr<MethodResponder> r) {
    seen_by_host.push_back(call.method);
    if (call.method == "add") {
      gint32 a = 0, b = 0;
      g_variant_get(call.arguments.get(), "(ii)", &a, &b);
      r->Success(g_variant_new_int32(a + b));
    } else if (call.method == "fail") {
      r->Error("bad", "it failed");
    } else if (call.method == "later") {
      // Answered after the handler returned.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::shared_ptr<MethodResponder>*>(p))->Success(g_variant_new_string("late"));
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<MethodResponder>(r),
          [](gpointer p) { delete static_cast<std::shared_ptr<MethodResponder>*>(p); });
    } else if (call.method == "drop") {
      // Responder dropped unanswered.
    } else {
      r->NotImplemented();
    }
  });

  std::vector<MethodResponse> replies;
  auto collect = [&](const MethodResponse& r) { replies.push_back(r); };
  // The new tuple is floating and InvokeMethod takes it over, so it is not freed here.
  app.InvokeMethod("add", g_variant_new("(ii)", 2, 3), collect);
  app.InvokeMethod("fail", nullptr, collect);
  app.InvokeMethod("later", nullptr, collect);
  app.InvokeMethod("drop", nullptr, collect);
  app.InvokeMethod("other", nullptr, collect);
  EXPECT_TRUE(seen_by_host.empty()) << "a call must not run inside InvokeMethod";
  // The five calls are queued together and run in order. "add", "fail", "drop" and "other" queue
  // their replies as they run, while "later" queues one more source behind the waiting calls and
  // its reply only after that, so it comes fifth and "drop" takes index 2.
  ASSERT_TRUE(SpinUntil([&] { return replies.size() == 5; }));

  // Replies come back in the order they were given: "later" last.
  EXPECT_EQ(replies[0].kind(), MethodResponse::Kind::kSuccess);
  EXPECT_EQ(g_variant_get_int32(replies[0].value()), 5);
  EXPECT_EQ(replies[1].kind(), MethodResponse::Kind::kError);
  EXPECT_EQ(replies[1].error_code(), "bad");
  EXPECT_EQ(replies[1].error_message(), "it failed");
  EXPECT_EQ(replies[2].kind(), MethodResponse::Kind::kError) << "dropped responder answers an error";
  EXPECT_EQ(replies[2].error_code(), "no_reply");
  EXPECT_EQ(replies[3].kind(), MethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(replies[4].kind(), MethodResponse::Kind::kSuccess);
  EXPECT_STREQ(g_variant_get_string(replies[4].value(), nullptr), "late");
  EXPECT_EQ(seen_by_host, (std::vector<std::string>{"add", "fail", "later", "drop", "other"}));
}

TEST(MessengerTest, NoHandlerMeansNotImplementedAndChannelsDoNotCross) {
  Messenger messenger;
  MethodChannel app(&messenger, "io.test/a", Side::kApp);
  std::optional<MethodResponse> reply;
  {
    // A handler on the same side or on another channel is not the target.
    MethodChannel same_side(&messenger, "io.test/a", Side::kApp);
    // This handler and the next would both answer success, so a "not implemented" reply shows that
    // neither was reached.
    same_side.SetMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodResponder> r) { r->Success(); });
    MethodChannel other(&messenger, "io.test/b", Side::kHost);
    other.SetMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodResponder> r) { r->Success(); });
    app.InvokeMethod("x", nullptr, [&](const MethodResponse& r) { reply = r; });
    ASSERT_TRUE(SpinUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->kind(), MethodResponse::Kind::kNotImplemented);
  }
  {
    MethodChannel host(&messenger, "io.test/a", Side::kHost);
    host.SetMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodResponder> r) { r->Success(); });
  }
  // The host channel is gone, and its handler with it.
  reply.reset();
  // The earlier reply was cleared first, or the wait below would end at once on the old value.
  app.InvokeMethod("x", nullptr, [&](const MethodResponse& r) { reply = r; });
  ASSERT_TRUE(SpinUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->kind(), MethodResponse::Kind::kNotImplemented);
}

TEST(MessengerTest, DeliveriesPendingWhenTheMessengerGoesAreDropped) {
  bool replied = false;
  {
    Messenger messenger;
    MethodChannel app(&messenger, "io.test/a", Side::kApp);
    // Only queued here: the block ends, and the messenger with it, before the loop turns.
    app.InvokeMethod("x", nullptr, [&](const MethodResponse&) { replied = true; });
  }
  // The condition never holds, so this spins for the whole second and gives a stray delivery the
  // time to show itself.
  SpinUntil([] { return false; });
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace korvel::embedder
