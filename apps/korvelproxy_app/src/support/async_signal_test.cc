/*
 * Drives coroutines that record how their wait on a signal ended, and compares the record after
 * letting the GLib loop run for a while. The pauses are chosen around the limits, so each step
 * shows which waiters have finished by then.
 */
#include "src/support/async_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/support/gio_await.h"
#include "src/support/task.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;

Task<void> Pause(milliseconds delay) { co_await Sleep(delay); }

// The name is taken by value so that the coroutine frame owns it while suspended; signal and
// events must outlive the wait.
Task<void> Wait(Signal* signal, std::vector<std::string>* events, std::string name,
                std::optional<milliseconds> limit) {
  bool set = co_await signal->wait(limit);
  events->push_back(name + (set ? " set" : " timed out"));
}

TEST(SignalTest, WaitersWakeOnALaterTurnOrAtTheirLimit) {
  Signal signal;
  std::vector<std::string> events;
  Spawn(Wait(&signal, &events, "unlimited", std::nullopt));
  Spawn(Wait(&signal, &events, "limited", milliseconds(100)));
  Spawn(Wait(&signal, &events, "short", milliseconds(5)));
  // 30 ms is past the 5 ms limit but well before the 100 ms one.
  RunUntilDone(Pause(milliseconds(30)));
  EXPECT_EQ(events, std::vector<std::string>{"short timed out"});

  signal.set();
  // The repeated call must not wake anyone twice, or the list below would hold extra entries.
  signal.set();
  EXPECT_EQ(events.size(), 1u) << "nobody resumes inside set()";
  // Past the limited waiter's limit: its timer went with the wake-up.
  RunUntilDone(Pause(milliseconds(150)));
  EXPECT_EQ(events, (std::vector<std::string>{"short timed out", "unlimited set", "limited set"}));

  // Already set: no wait at all, whatever the limit.
  Spawn(Wait(&signal, &events, "late", milliseconds(0)));
  // Checked without running the loop in between.
  EXPECT_EQ(events.back(), "late set");
}

}  // namespace
}  // namespace korvel::app
