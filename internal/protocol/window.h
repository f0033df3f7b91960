// A stream's send credit, counted in DATA frames and replenished by WINDOW
// frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/async.h"
#include "internal/base/error.h"

namespace korvel::protocol {

inline constexpr uint32_t kMaxCredits = 4294967295u;

class SendWindow {
 public:
  SendWindow(Executor ex, uint32_t initial) : credits_(initial), changed_(ex) {}

  // Takes one credit, waiting for a grant as long as needed; fails with
  // "io: read/write on closed pipe" once finished fires first.
  awaitable<base::Error> Acquire(base::Event& finished);
  // Adds n credits, saturating; wakes a waiting Acquire. Add(0) does nothing.
  void Add(uint32_t n);
  // Adds the count of a WINDOW payload; false (and nothing added) when the
  // payload is malformed, which closes the stream.
  [[nodiscard]] bool Grant(std::span<const uint8_t> payload);
  uint32_t credits() const { return credits_; }

 private:
  uint32_t credits_;
  base::Notifier changed_;  // at most one pending wake-up
};

// The 4-byte big-endian payload of a WINDOW frame.
std::array<uint8_t, 4> EncodeWindowUpdate(uint32_t count);
// The count of a WINDOW payload; not exactly 4 bytes, or 0, is an error.
base::Result<uint32_t> DecodeWindowUpdate(std::span<const uint8_t> payload);

}  // namespace korvel::protocol
