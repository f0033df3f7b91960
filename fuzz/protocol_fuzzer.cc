// Feeds arbitrary bytes to the relay-side readers: one hello response line,
// then frames until the first error, decoding OPEN payloads on the way.
#include <cstddef>
#include <cstdint>

#include "fuzz/input_conn.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"

namespace {

using namespace korvel;

using fuzz::InputConn;

awaitable<void> Consume(base::Conn& conn) {
  base::BufferedReader in(conn, protocol::kReaderBufferSize);
  protocol::HelloResponse resp;
  if (co_await protocol::ReadJSONLine(in, resp)) co_return;
  for (;;) {
    auto f = co_await protocol::ReadFrame(in);
    if (!f.ok()) co_return;
    if (f->payload.size() > protocol::kMaxPayload) __builtin_trap();
    if (f->type == protocol::kOpen) {
      protocol::OpenRequest req;
      std::string_view text(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
      if (!protocol::DecodeJSON(text, req)) {
        // Whatever decodes must encode again.
        (void)protocol::EncodeJSON(req);
      }
    } else if (f->type == protocol::kWindow) {
      (void)protocol::DecodeWindowUpdate(f->payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  InputConn conn(io.get_executor(), data, size, 97, 131);
  asio::co_spawn(io, Consume(conn), asio::detached);
  io.run();
  return 0;
}
