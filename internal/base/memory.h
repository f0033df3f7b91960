// Giving freed heap memory back to the system after load.
#pragma once

#include <memory>

#include "internal/base/asio.h"

namespace korvel::base {

// For the tunnel programs, called first thing in main. Frame buffers of
// 64 KiB are freed at the top of the heap all the time; glibc would hand
// each one back to the kernel and fault it in again on the next frame
// (about twice the CPU per byte moved). This keeps up to 16 MiB of free top
// heap; TrimAfterBurst still returns memory after a burst of closes.
void KeepFreedBuffers();

// glibc keeps the memory of freed connections for reuse, so a process that
// once held thousands of idle connections stays at that size. After a burst
// of closes (at least `burst` of them, then `quiet` without one) this trims
// the heap once. Cheap when idle: one timer while closes come in.
class TrimAfterBurst : public std::enable_shared_from_this<TrimAfterBurst> {
 public:
  static constexpr size_t kBurst = 256;
  static constexpr Clock::duration kQuiet = std::chrono::seconds(2);

  static std::shared_ptr<TrimAfterBurst> New(Executor ex, size_t burst = kBurst, Clock::duration quiet = kQuiet);
  // One connection ended.
  void Closed();
  size_t trims() const { return trims_; }

 private:
  TrimAfterBurst(Executor ex, size_t burst, Clock::duration quiet) : timer_(ex), burst_(burst), quiet_(quiet) {}
  void Arm();

  asio::steady_timer timer_;
  size_t burst_;
  Clock::duration quiet_;
  size_t closed_ = 0;
  Clock::time_point last_;
  bool armed_ = false;
  size_t trims_ = 0;
};

}  // namespace korvel::base
