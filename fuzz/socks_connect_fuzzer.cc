// Plays the relay's side of the SOCKS5 negotiation on a stream with
// arbitrary replies, cut anywhere, for hosts of every kind. The client must
// write exactly the greeting and the request, and on success must have read
// exactly the reply it was sent: the bytes behind it are the destination's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/input_conn.h"
#include "internal/client/client.h"

namespace {

using namespace korvel;

// Serves the replies from the input; keeps what the client writes.
class RelayEnd final : public base::Conn {
 public:
  RelayEnd(Executor ex, const uint8_t* data, size_t size) : replies_(ex, data, size, 7, 1) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override { return replies_.Read(buf); }
  awaitable<base::Error> Write(std::span<const asio::const_buffer> bufs) override {
    std::vector<uint8_t> w;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const uint8_t*>(b.data());
      w.insert(w.end(), p, p + b.size());
    }
    writes.push_back(std::move(w));
    co_return base::Error();
  }
  awaitable<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override { replies_.Close(); }
  Executor executor() override { return replies_.executor(); }
  size_t consumed() const { return replies_.consumed(); }

  std::vector<std::vector<uint8_t>> writes;

 private:
  fuzz::InputConn replies_;
};

std::string Host(uint8_t kind, const uint8_t*& data, size_t& size) {
  static const char* const kFixed[] = {"192.0.2.7", "::ffff:198.51.100.7", "2001:db8::1", "fe80::1%1", "", "a."};
  if (kind < 6) return kFixed[kind];
  // A name of the input's own choosing, up to 300 bytes.
  size_t len = size == 0 ? 0 : std::min<size_t>(size - 1, data[0] + (kind & 1) * 45);
  std::string h(reinterpret_cast<const char*>(data + 1), size == 0 ? 0 : len);
  size_t used = size == 0 ? 0 : len + 1;
  data += used;
  size -= used;
  return h;
}

// The reply's length as the client must read it; 0 when it must fail.
size_t ReplyLength(const uint8_t* r, size_t n) {
  if (n < 2 || r[0] != 5 || r[1] != 0) return 0;
  if (n < 6 || r[2] != 5 || r[3] != 0) return 0;
  switch (r[5]) {
    case 1:
      return 2 + 4 + 4 + 2;
    case 4:
      return 2 + 4 + 16 + 2;
    case 3:
      return n < 7 ? 0 : 2 + 4 + 1 + r[6] + 2;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t kind = data[0] % 8;
  uint16_t port = static_cast<uint16_t>(data[1] << 8 | data[2]);
  data += 3;
  size -= 3;
  std::string host = Host(kind, data, size);
  asio::io_context io;
  RelayEnd relay(io.get_executor(), data, size);
  bool done = false;
  base::Error err;
  asio::co_spawn(io, client::socksConnect(relay, host, port), [&](std::exception_ptr e, base::Error r) {
    if (e) std::rethrow_exception(e);
    err = r;
    done = true;
  });
  io.run();
  if (!done) __builtin_trap();

  static const std::vector<uint8_t> kGreeting = {5, 1, 0};
  if (relay.writes.empty() || relay.writes[0] != kGreeting) __builtin_trap();
  if (relay.writes.size() > 2) __builtin_trap();
  if (relay.writes.size() == 2) {
    auto want = client::EncodeSocksRequest(host, port);
    if (!want.ok() || relay.writes[1] != *want) __builtin_trap();
  }
  if (!err) {
    size_t n = ReplyLength(data, size);
    if (n == 0 || relay.consumed() != n || relay.writes.size() != 2) __builtin_trap();
  }
  return 0;
}
