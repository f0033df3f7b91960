/*
 * Drives coroutine tasks through waits on the GLib main loop and checks what comes back: values,
 * exceptions, cancellations and time-outs. RunUntilDone leads from a plain test body into a
 * coroutine: loop sources fire while it runs, and it returns the task's value or lets its
 * exception out. Coroutines that hold a FrameProbe count themselves in one shared counter, which
 * the fixture checks after each of its tests, so spawned work has to finish before the test body
 * returns.
 */
#include "src/support/task.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "src/support/gio_await.h"

#include <thread>

namespace korvel::app {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Counts live objects so that a test can see coroutine frames being freed.
struct FrameProbe {
  static inline int live = 0;
  FrameProbe() { ++live; }
  ~FrameProbe() { --live; }
};

class TaskTest : public ::testing::Test {
 protected:
  // Runs when the test body's locals are gone. A probe goes when its coroutine body ends or the
  // suspended frame is destroyed.
  void TearDown() override { EXPECT_EQ(FrameProbe::live, 0) << "a coroutine frame leaked"; }
};

Task<void> Pause(milliseconds delay) { co_await Sleep(delay); }

Task<int> AddAfter(int a, int b, milliseconds delay) {
  FrameProbe probe;
  co_await Sleep(delay);
  co_return a + b;
}

Task<int> FailAfter(milliseconds delay, ErrorKind kind) {
  FrameProbe probe;
  co_await Sleep(delay);
  throw AppError(kind, "went wrong");
}

TEST_F(TaskTest, ResultsAndFailuresCrossNestedAwaits) {
  auto outer = []() -> Task<std::string> {
    FrameProbe probe;
    int sum = co_await AddAfter(1, 2, milliseconds(5));
    // The first sum is 1 + 2 = 3, this call gives 3 + 10 = 13, and 3 + 13 makes the 16 expected
    // below.
    sum += co_await AddAfter(sum, 10, milliseconds(0));
    try {
      co_await FailAfter(milliseconds(1), ErrorKind::kFormat);
    } catch (const AppError& e) {
      co_return std::to_string(sum) + " " + e.DisplayText() + " " + (e.kind() == ErrorKind::kFormat ? "format" : "?");
    }
    co_return "not thrown";
  };
  EXPECT_EQ(RunUntilDone(outer()), "16 went wrong format");

  try {
    // With no coroutine around it, the exception leaves RunUntilDone itself. DisplayText puts a
    // prefix before a kState message but put none before the kFormat one above.
    RunUntilDone(FailAfter(milliseconds(0), ErrorKind::kState));
    ADD_FAILURE() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.DisplayText(), "Bad state: went wrong");
  }
}

TEST_F(TaskTest, TaskThatNeverSuspendsAndUnstartedTaskIsFreed) {
  auto immediate = []() -> Task<int> {
    FrameProbe probe;
    co_return 7;
  };
  EXPECT_EQ(RunUntilDone(immediate()), 7);
  {
    Task<int> never_awaited = AddAfter(1, 1, milliseconds(1));
    EXPECT_EQ(FrameProbe::live, 0) << "a task must not start before it is awaited";
  }
}

TEST_F(TaskTest, SharedResultIsComputedOnceAndServesLateAwaiters) {
  int calls = 0;
  // The reference to calls lives in this closure, not in the coroutine frame, so source must
  // outlive the task it makes.
  auto source = [&calls]() -> Task<std::string> {
    FrameProbe probe;
    ++calls;
    co_await Sleep(milliseconds(5));
    co_return "v1";
  };
  Shared<std::string> shared = Shared<std::string>::Start(source());
  EXPECT_EQ(calls, 1) << "Start runs the task to its first wait";

  // These lambdas capture nothing and take the handle as a parameter, which the frame keeps. The
  // closure that makes first is a temporary, gone before first is awaited, so a capture would
  // dangle.
  auto await_twice = [](Shared<std::string> s) -> Task<std::string> {
    // Two waiters before the result exists.
    auto first = [](Shared<std::string> s) -> Task<std::string> { co_return co_await s; }(s);
    std::string a = co_await first;
    std::string b = co_await s;
    co_return a + b;
  };
  EXPECT_EQ(RunUntilDone(await_twice(shared)), "v1v1");
  ASSERT_TRUE(shared.done());
  // Awaited after it finished: no new call, same value.
  auto late = [](Shared<std::string> s) -> Task<std::string> { co_return co_await s; };
  EXPECT_EQ(RunUntilDone(late(shared)), "v1");
  EXPECT_EQ(calls, 1);

  Shared<int> failed = Shared<int>::Start(FailAfter(milliseconds(1), ErrorKind::kTimeout));
  auto await_int = [](Shared<int> s) -> Task<int> { co_return co_await s; };
  // The failure is kept like a value: the second round awaits a task that has already failed and
  // must get the same kTimeout.
  for (int i = 0; i < 2; ++i) {
    try {
      RunUntilDone(await_int(failed));
      ADD_FAILURE() << "no exception";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
    }
  }
  EXPECT_TRUE(failed.failed());
}

TEST_F(TaskTest, SpawnRunsDetachedAndSurvivesAFailure) {
  bool ran = false;
  auto work = [](bool* ran) -> Task<void> {
    FrameProbe probe;
    co_await Sleep(milliseconds(2));
    *ran = true;
    throw AppError(ErrorKind::kGeneric, "escaped");
  };
  Spawn(work(&ran));
  EXPECT_FALSE(ran);
  EXPECT_EQ(FrameProbe::live, 1);
  // Gives the loop 20 ms, enough for the 2 ms sleep to end and the task to throw. Nothing awaits a
  // spawned task, so its exception must not come out of this call.
  RunUntilDone(Pause(milliseconds(20)));
  EXPECT_TRUE(ran);
  EXPECT_EQ(FrameProbe::live, 0) << "a spawned frame frees itself";
}

TEST_F(TaskTest, SleepEndsEarlyWhenCancelled) {
  GRef<GCancellable> cancel(g_cancellable_new());
  auto sleeper = [](GCancellable* c) -> Task<int> {
    FrameProbe probe;
    try {
      co_await Sleep(milliseconds(10000), c);
    } catch (const AppError& e) {
      co_return e.kind() == ErrorKind::kCancelled ? 1 : 2;
    }
    co_return 0;
  };
  // The timer fires once, from inside the loop that RunUntilDone runs. It gets a bare pointer, so
  // cancel has to hold its reference until then.
  g_timeout_add(
      5, [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancel.get());
  auto start = Clock::now();
  EXPECT_EQ(RunUntilDone(sleeper(cancel.get())), 1);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  // Already cancelled: fails at once.
  EXPECT_EQ(RunUntilDone(sleeper(cancel.get())), 1);
}

// A real GIO read on a pipe that never delivers data.
class PipeRead {
 public:
  PipeRead() {
    EXPECT_EQ(pipe(fds_), 0);
    // TRUE hands the read end to the stream, which closes it; the destructor closes just the write
    // end.
    stream_ = GRef<GInputStream>(g_unix_input_stream_new(fds_[0], TRUE));
  }
  // The write end stays open as long as the object lives: closing it earlier would end the read
  // with an empty result instead of leaving it to wait.
  ~PipeRead() { close(fds_[1]); }
  GInputStream* stream() const { return stream_.get(); }

 private:
  int fds_[2];
  GRef<GInputStream> stream_;
};

Task<std::string> ReadWithLimit(GInputStream* stream, milliseconds limit, GCancellable* parent) {
  FrameProbe probe;
  TimeLimit time_limit(limit, parent);
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_input_stream_read_bytes_async(stream, 16, G_PRIORITY_DEFAULT, time_limit.cancellable(), cb, data);
  });
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(stream, result.get(), error.out());
  // Throw must not return, as the lines below use bytes. It tells the two causes apart: kTimeout
  // when the limit ran out, kCancelled when the parent was cancelled.
  if (!bytes) time_limit.Throw(error.get(), "The read timed out.");
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  // An empty GBytes may give a null pointer, which must not reach the string constructor.
  std::string s(data ? data : "", n);
  g_bytes_unref(bytes);
  co_return s;
}

TEST_F(TaskTest, TimeLimitTurnsACancelledGioCallIntoATimeout) {
  PipeRead pipe;
  auto start = Clock::now();
  try {
    RunUntilDone(ReadWithLimit(pipe.stream(), milliseconds(30), nullptr));
    ADD_FAILURE() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
    EXPECT_EQ(e.message(), "The read timed out.");
  }
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(25));
  EXPECT_LT(elapsed, milliseconds(3000));

  // The parent's cancellation is a cancellation, not a time-out.
  GRef<GCancellable> parent(g_cancellable_new());
  g_timeout_add(
      5, [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      parent.get());
  try {
    // The same stream can be read again only because the first read was finished; GIO allows one
    // pending operation per stream.
    RunUntilDone(ReadWithLimit(pipe.stream(), milliseconds(10000), parent.get()));
    ADD_FAILURE() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kCancelled);
  }
}

TEST_F(TaskTest, LifelineCancelsAndWatchReportsTheOwnerGone) {
  auto lifeline = std::make_unique<Lifeline>();
  Lifeline::Watch watch = lifeline->watch();
  // Takes a reference of its own, since the cancellable is examined after the lifeline is gone.
  GRef<GCancellable> c = GRef<GCancellable>::Retain(lifeline->cancellable());
  EXPECT_TRUE(watch.alive());
  lifeline.reset();
  EXPECT_FALSE(watch.alive());
  EXPECT_TRUE(g_cancellable_is_cancelled(c.get()));
}

// Blocking work leaves the loop's thread; its result and its failure come
// back to the awaiting coroutine.
TEST(RunInWorkerThreadTest, ResultAndFailureComeBackOnTheLoop) {
  const auto loop = std::this_thread::get_id();
  auto elsewhere = RunUntilDone(RunInWorkerThread<bool>([loop] { return std::this_thread::get_id() != loop; }));
  EXPECT_TRUE(elsewhere);
  try {
    RunUntilDone(RunInWorkerThread<int>([]() -> int { throw AppError(ErrorKind::kFile, "disk full"); }));
    ADD_FAILURE() << "the failure was lost";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFile);
    EXPECT_EQ(e.message(), "disk full");
  }
}

}  // namespace
}  // namespace korvel::app
