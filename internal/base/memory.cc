/*
 * Tunes when glibc gives freed heap back, and trims it by hand once a burst of closes has died
 * down.
 */
#include "internal/base/memory.h"

#include <malloc.h>

namespace korvel::base {

void KeepFreedBuffers() { mallopt(M_TRIM_THRESHOLD, 16 << 20); }

std::shared_ptr<TrimAfterBurst> TrimAfterBurst::New(Executor ex, size_t burst, Clock::duration quiet) {
  return std::shared_ptr<TrimAfterBurst>(new TrimAfterBurst(ex, burst, quiet));
}

void TrimAfterBurst::Closed() {
  ++closed_;
  last_ = Clock::now();
  // While armed, a close only moves last_: armed at 0 s with 2 s of quiet and a close at 1.5, the
  // timer fires at 2 and re-arms for 3.5.
  if (closed_ >= burst_ && !armed_) Arm();
}

void TrimAfterBurst::Arm() {
  armed_ = true;
  timer_.expires_at(last_ + quiet_);
  // A weak reference, so a pending wait does not keep the object alive.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    // Closes still coming in: wait for the quiet after the last one.
    if (Clock::now() < self->last_ + self->quiet_) {
      self->Arm();
      return;
    }
    self->armed_ = false;
    self->closed_ = 0;
    ++self->trims_;
    malloc_trim(0);
  });
}

}  // namespace korvel::base
