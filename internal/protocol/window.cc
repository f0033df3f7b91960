/*
 * Keeps a count of frames a sender may still send: Acquire takes one credit or waits, and Grant
 * decodes a peer's update and passes it to Add, which wakes the waiter.
 */
#include "internal/protocol/window.h"

namespace korvel::protocol {

awaitable<base::Error> SendWindow::Acquire(base::Event& finished) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Credit is tried before finished, so what is left can still be taken after finished has
    // fired.
    if (credits_ > 0) {
      --credits_;
      co_return base::Error();
    }
    if (finished.fired()) co_return base::Error::ClosedPipe();
    // A stale wake-up only sends us round the loop once more.
    auto r = co_await (finished.Wait() || changed_.Wait());
    // Index 0 means finished won the race; index 1 is only a hint, so credits_ is tested again.
    if (r.index() == 0) co_return base::Error::ClosedPipe();
  }
}

void SendWindow::Add(uint32_t n) {
  if (n == 0) return;
  // Comparing with the remaining room avoids wrap-around: at 4294967290 credits the room is 5, so
  // adding 10 gives the maximum instead of 4.
  credits_ = (kMaxCredits - credits_ < n) ? kMaxCredits : credits_ + n;
  changed_.Notify();
}

bool SendWindow::Grant(std::span<const uint8_t> payload) {
  auto n = DecodeWindowUpdate(payload);
  if (!n.ok()) return false;
  Add(*n);
  return true;
}

std::array<uint8_t, 4> EncodeWindowUpdate(uint32_t count) {
  return {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count)};
}

base::Result<uint32_t> DecodeWindowUpdate(std::span<const uint8_t> payload) {
  if (payload.size() != 4) {
    return base::Error::New("invalid window update length: " + std::to_string(payload.size()));
  }
  uint32_t count = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) | payload[3];
  // A grant of zero would add nothing, so it is treated as malformed and Grant returns false.
  if (count == 0) return base::Error::New("invalid zero window update");
  return count;
}

}  // namespace korvel::protocol
