/*
 * Refuses a stream by sending the reason's bytes as a view, so they must outlive the await.
 */
#include "internal/protocol/frame_loop.h"

namespace korvel::protocol {

awaitable<Error> RefuseOpen(Writer& out, uint32_t stream, std::string_view reason) {
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  co_return co_await out.WriteFrame(kOpenFailed, stream, payload);
}

}  // namespace korvel::protocol
