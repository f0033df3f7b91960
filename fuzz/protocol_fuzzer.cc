// Feeds arbitrary bytes to the relay-side readers: one hello response line,
// then frames until the first error, decoding OPEN payloads on the way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"

namespace {

using namespace korvel;

// Serves the fuzz input, in reads of varying size, then EOF.
class InputConn final : public base::Conn {
 public:
  InputConn(Executor ex, const uint8_t* data, size_t size) : ex_(ex), data_(data), size_(size) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ >= size_) co_return base::Error::EOFError();
    size_t n = std::min({buf.size(), size_ - pos_, size_t(1) + (data_[pos_] % 97) * 131});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<base::Error> Write(std::span<const asio::const_buffer>) override { co_return base::Error(); }
  awaitable<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override {}
  Executor executor() override { return ex_; }

 private:
  Executor ex_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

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
  InputConn conn(io.get_executor(), data, size);
  asio::co_spawn(io, Consume(conn), asio::detached);
  io.run();
  return 0;
}
