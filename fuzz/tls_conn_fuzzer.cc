// Drives a TLS connection's read and write paths with input-chosen shapes:
// the server's writes (how many buffers, what sizes), how the ciphertext is
// cut into TCP segments on its way, and the client's read sizes; optionally
// one byte of the ciphertext is altered or the stream is cut. The client must
// only ever see a prefix of what was sent, then all of it or an error.
// Everything runs on loopback inside the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/securetls/tls_conn.h"
#include "internal/testing/certs.h"

namespace {

using namespace korvel;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using base::Error;

// Cycles through a slice of the input; zeros when it is empty.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return size_ == 0 ? 0 : data_[pos_++ % size_]; }
  size_t Below(size_t limit) {
    size_t high = Next();
    size_t low = Next();
    return (high << 8 | low) % limit;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Plan {
  Bytes writes, segments, reads;
  bool corrupt = false, cut = false;
  size_t at = 0;  // ciphertext offset after the handshake for either
};

struct Contexts {
  std::shared_ptr<asio::ssl::context> server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::ssl::context client{asio::ssl::context::tls_client};
  Contexts() {
    testing::TestCA ca;
    auto leaf = ca.Issue({"localhost"});
    server->use_certificate_chain(asio::buffer(leaf.cert_pem));
    server->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  }
};

// Forwards server to client in input-sized segments; once armed it counts
// bytes and alters or cuts the stream where the plan says.
struct Relay {
  tcp::socket in, out;
  Plan* plan;
  bool armed = false, busy = false;
  size_t since_armed = 0;

  awaitable<void> Run() {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), use_nothrow);
      busy = true;
      if (ec) break;
      for (size_t i = 0; i < n;) {
        size_t len = std::min(n - i, 1 + plan->segments.Below(4096));
        if (armed && (plan->corrupt || plan->cut) && since_armed <= plan->at && plan->at < since_armed + len) {
          size_t k = plan->at - since_armed;
          if (plan->cut) {
            co_await asio::async_write(out, asio::buffer(buf.data() + i, k), use_nothrow);
            boost::system::error_code ignored;
            out.close(ignored);
            co_return;
          }
          buf[i + k] ^= 0x5a;
        }
        auto [wec, wn] = co_await asio::async_write(out, asio::buffer(buf.data() + i, len), use_nothrow);
        if (wec) co_return;
        if (armed) since_armed += len;
        i += len;
        // Let the client read what has come so far.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      busy = false;
    }
    boost::system::error_code ignored;
    out.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

awaitable<void> Exercise(Contexts& ctx, Plan& plan) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor relay_acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor server_acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // client -> relay -> server for the handshake's way up; the relay's own
  // connection to the server carries the server's bytes down.
  tcp::socket client_sock(ex), relay_up(ex);
  co_await client_sock.async_connect(relay_acc.local_endpoint(), use_nothrow);
  auto [e1, relay_down] = co_await relay_acc.async_accept(use_nothrow);
  co_await relay_up.async_connect(server_acc.local_endpoint(), use_nothrow);
  auto [e2, server_sock] = co_await server_acc.async_accept(use_nothrow);
  if (e1 || e2) std::abort();

  Relay down{std::move(relay_up), std::move(relay_down), &plan};
  // The way up is a plain copy.
  auto copy_up = [](tcp::socket& from, tcp::socket& to) -> awaitable<void> {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) co_return;
    }
  };
  securetls::TlsConn client(std::move(client_sock), ctx.client, nullptr);
  securetls::TlsConn server(std::move(server_sock), *ctx.server, nullptr);
  auto close_all = [&] {
    client.Close();
    server.Close();
    boost::system::error_code ignored;
    down.in.close(ignored);
    down.out.close(ignored);
  };

  std::vector<uint8_t> sent(1 + plan.writes.Below(100000));
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::vector<uint8_t> got(sent.size());
  size_t received = 0;

  auto write = [&]() -> awaitable<Error> {
    for (size_t at = 0; at < sent.size();) {
      std::vector<asio::const_buffer> bufs(1 + plan.writes.Below(4));
      for (auto& b : bufs) {
        size_t len = std::min(sent.size() - at, 1 + plan.writes.Below(70000));
        b = asio::buffer(sent.data() + at, len);
        at += len;
      }
      if (Error e = co_await server.Write(bufs)) co_return e;
    }
    co_return co_await server.CloseWrite();
  };
  auto read = [&]() -> awaitable<Error> {
    Error err;
    for (;;) {
      size_t want = 1 + plan.reads.Below(100000);
      std::vector<uint8_t> buf(want);
      auto n = co_await client.Read(asio::buffer(buf));
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0 || *n > want || received + *n > got.size()) std::abort();
      std::copy(buf.begin(), buf.begin() + *n, got.begin() + received);
      received += *n;
    }
    // The writer may be stuck behind a reader that gave up.
    close_all();
    co_return err;
  };
  auto session = [&]() -> awaitable<void> {
    client.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    server.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    auto [ce, se] = co_await (client.Handshake(securetls::TlsConn::Stream::client) &&
                              server.Handshake(securetls::TlsConn::Stream::server));
    if (ce || se) std::abort();
    // Let the handshake's last bytes through before counting.
    while (down.busy || down.in.available() > 0) co_await asio::post(ex, asio::use_awaitable);
    down.armed = true;
    auto [we, re] = co_await (write() && read());
    (void)we;  // the write fails when the client gave up first
    // Whatever arrived is what was sent.
    if (!std::equal(got.begin(), got.begin() + received, sent.begin())) std::abort();
    if (re.Is(base::ErrorKind::kTimeout)) std::abort();
    bool damaged = plan.corrupt || plan.cut;
    if (!damaged && (received != sent.size() || !re.Is(base::ErrorKind::kEOF))) std::abort();
  };
  co_await (down.Run() && copy_up(down.out, down.in) && session());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Contexts* ctx = new Contexts();
  uint8_t mode = data[0];
  size_t at = size_t(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;
  size_t third = size / 3;
  Plan plan{Bytes(data, third), Bytes(data + third, third), Bytes(data + 2 * third, size - 2 * third)};
  plan.corrupt = (mode & 3) == 1;
  plan.cut = (mode & 3) == 2;
  plan.at = at;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, Exercise(*ctx, plan), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run_for(std::chrono::seconds(30));
  if (!done) std::abort();
  return 0;
}
