// Tells when the path to the relay may have changed under the running
// programs: the network changed (GIO's network monitor), the machine woke
// from sleep (logind's PrepareForSleep(false) on the system bus), or, where
// logind is not there, the boot-time clock ran ahead of the monotonic one
// (the machine was suspended). A relay link from before such an event may
// be dead without a word; the controller replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvel::app {

enum class PathChange { kNetwork, kResume, kClockJump };
const char* PathChangeName(PathChange change);

class PathWatcher {
 public:
  using Listener = std::function<void(PathChange)>;
  virtual ~PathWatcher() = default;
  // One listener; it runs on the main loop, never inside the call that set it.
  void setListener(Listener listener) { listener_ = std::move(listener); }

 protected:
  void emit(PathChange change) {
    if (listener_) listener_(change);
  }

 private:
  Listener listener_;
};

// How far the boot-time clock ran ahead of the monotonic one between two
// readings of their difference; a suspend is the only thing that moves it.
// True when it grew by more than `threshold`.
bool ClockJumped(std::chrono::nanoseconds previousGap, std::chrono::nanoseconds gap,
                 std::chrono::nanoseconds threshold);
// CLOCK_BOOTTIME minus CLOCK_MONOTONIC, now.
std::chrono::nanoseconds BootMonotonicGap();

struct SystemPathWatcherOptions {
  static constexpr std::chrono::seconds kDefaultJump{20};
  // logind tells at once where it runs; the clocks are the fallback.
  std::chrono::milliseconds clockCheckPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds clockJumpThreshold = kDefaultJump;
  std::function<std::chrono::nanoseconds()> clockGap = &BootMonotonicGap;
  bool watchNetwork = true;
  bool watchSleep = true;
  // Runs once logind's signal is subscribed to (for tests).
  std::function<void()> onSleepWatch;
};

// The product's watcher: all three sources.
std::shared_ptr<PathWatcher> NewSystemPathWatcher(SystemPathWatcherOptions options = {});

}  // namespace korvel::app
