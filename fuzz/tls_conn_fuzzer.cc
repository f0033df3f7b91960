// Drives the record reads and writes of an established TLS connection with
// input-chosen shapes: the server's writes (how many buffers, what sizes),
// how the ciphertext is cut into segments on its way, the client's read
// sizes, and the client's own writes the other way at the same time. Now and
// then an input alters one byte of the ciphertext, cuts the stream, or ends
// it orderly. The client must only ever see a prefix of what was sent, then
// all of it; an altered stream ends in a TLS error, a cut one in an
// unexpected end, an orderly one in a clean end of file.
//
// The connection outlives the input: only inputs that end or damage it pay
// for a new handshake, and that one resumes the session of an earlier one
// (no certificate is signed or checked), with a fixed random source, so
// most of the time goes to the records. Each end of it sits on one end of a
// socket pair whose other end the fuzzer holds, so every byte on the wire
// passes through here.
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the fixed source
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/base/async.h"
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

enum class End { kNone, kClose, kCorrupt, kCut };

struct Plan {
  Bytes writes, segments, reads;
  End end = End::kNone;
  size_t at = 0;  // ciphertext offset of this input's bytes for corrupt or cut
  bool large = false;  // up to 64 KiB go down, else up to 8 KiB
  // Segments cut to the plan's sizes, each read apart by the client; the
  // rest goes on as it comes. Each costs a round through the event loop.
  size_t cuts_left = 0;
};

// A fixed random source, as fuzzing builds of TLS libraries use: the same
// inputs make the same handshakes and records, and no entropy is gathered.
// Never outside the fuzzer.
uint64_t rand_state = 0x9e3779b97f4a7c15u;
int FixedRandom(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    rand_state ^= rand_state << 13;
    rand_state ^= rand_state >> 7;
    rand_state ^= rand_state << 17;
    buf[i] = static_cast<unsigned char>(rand_state);
  }
  return 1;
}
int RandomReady() { return 1; }
const RAND_METHOD kFixedRandom = {nullptr, FixedRandom, nullptr, nullptr, FixedRandom, RandomReady};

// OpenSSL is not instrumented: its own heap goes to glibc's allocator, so
// the sanitizer's cost (a stack trace, redzones and quarantine for each of
// the hundreds of allocations of a handshake) goes to the code under test.
// Set before OpenSSL allocates anything.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
__attribute__((constructor(101))) void PlainOpenSSLHeap() {
  CRYPTO_set_mem_functions([](size_t n, const char*, int) { return __libc_malloc(n); },
                           [](void* p, size_t n, const char*, int) { return __libc_realloc(p, n); },
                           [](void* p, const char*, int) { __libc_free(p); });
}

// The client's first session: every handshake after the first resumes it
// (a stateless ticket serves any number of them), and no more tickets are
// issued.
SSL_SESSION* kept_session = nullptr;
SSL_CTX* ticket_issuer = nullptr;
int KeepSession(SSL*, SSL_SESSION* s) {
  // A copy: a connection that fails later marks its own session as not
  // resumable.
  if (kept_session == nullptr && (kept_session = SSL_SESSION_dup(s)) != nullptr) {
    SSL_CTX_set_num_tickets(ticket_issuer, 0);
  }
  return 0;  // the connection keeps its reference
}
// Longer than any run: the kept session never expires.
constexpr long kSessionLifetime = 30L * 24 * 3600;

struct Contexts {
  std::shared_ptr<asio::ssl::context> server;
  std::unique_ptr<asio::ssl::context> client;
  Contexts() {
    RAND_set_rand_method(&kFixedRandom);
    server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    client = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // The key and certificate are made once.
    testing::TestCA ca;
    auto leaf = ca.Issue({"localhost"});
    server->use_certificate_chain(asio::buffer(leaf.cert_pem));
    server->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    // The cheapest key exchange; one ticket, for the first handshake.
    SSL_CTX_set1_groups_list(server->native_handle(), "X25519");
    SSL_CTX_set1_groups_list(client->native_handle(), "X25519");
    // Resumption without a key exchange of its own.
    SSL_CTX_set_options(server->native_handle(), SSL_OP_ALLOW_NO_DHE_KEX);
    SSL_CTX_set_options(client->native_handle(), SSL_OP_ALLOW_NO_DHE_KEX);
    SSL_CTX_set_num_tickets(server->native_handle(), 1);
    ticket_issuer = server->native_handle();
    SSL_CTX_set_timeout(server->native_handle(), kSessionLifetime);
    SSL_CTX_set_timeout(client->native_handle(), kSessionLifetime);
    SSL_CTX_set_session_cache_mode(client->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client->native_handle(), KeepSession);
  }
};

// A socket pair as Asio sockets: the TLS end and the wire end.
std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  tcp::socket a(io), b(io);
  a.assign(tcp::v4(), fds[0]);
  b.assign(tcp::v4(), fds[1]);
  return {std::move(a), std::move(b)};
}

// One established connection and the two wire ends between its halves,
// with a pump each way that lives as long as the link.
struct Link {
  std::unique_ptr<securetls::TlsConn> client, server;
  tcp::socket client_wire, server_wire;
  Plan* plan = nullptr;  // the current input's, for the way down
  size_t passed = 0;     // ciphertext bytes of this input that went down
  bool damaged = false;  // the plan's damage was done
  bool usable = true;

  Link(Contexts& ctx, std::pair<tcp::socket, tcp::socket> c, std::pair<tcp::socket, tcp::socket> s)
      : client(std::make_unique<securetls::TlsConn>(std::move(c.first), *ctx.client, nullptr)),
        server(std::make_unique<securetls::TlsConn>(std::move(s.first), *ctx.server, nullptr)),
        client_wire(std::move(c.second)),
        server_wire(std::move(s.second)) {}
  // The pumps end on the closed wires and let go of the link.
  void Close() {
    client->Close();
    server->Close();
    boost::system::error_code ignored;
    client_wire.close(ignored);
    server_wire.close(ignored);
  }
};

// Copies one way until from ends; down, in the plan's segments and with its
// damage. After a cut it drains what still comes.
awaitable<void> Pump(std::shared_ptr<Link> link, bool down) {
  tcp::socket& from = down ? link->server_wire : link->client_wire;
  tcp::socket& to = down ? link->client_wire : link->server_wire;
  std::vector<uint8_t> buf(32768);
  bool cut = false;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) break;
    if (cut) continue;
    for (size_t i = 0; i < n && !cut;) {
      Plan* plan = down ? link->plan : nullptr;
      size_t len = n - i;
      if (plan && plan->cuts_left > 0) {
        --plan->cuts_left;
        len = std::min(len, 1 + plan->segments.Below(4096));
      }
      size_t& passed = link->passed;
      if (plan && (plan->end == End::kCorrupt || plan->end == End::kCut) && !link->damaged && passed <= plan->at &&
          plan->at < passed + len) {
        size_t k = plan->at - passed;
        link->damaged = true;
        if (plan->end == End::kCut) {
          co_await asio::async_write(to, asio::buffer(buf.data() + i, k), use_nothrow);
          cut = true;
          break;
        }
        buf[i + k] ^= 0x5a;
      }
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data() + i, len), use_nothrow);
      if (wec) co_return;
      if (down) passed += len;
      i += len;
      // Let the client read this segment on its own.
      if (i < n) co_await asio::post(to.get_executor(), asio::use_awaitable);
    }
    if (cut) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<std::shared_ptr<Link>> Establish(asio::io_context& io, Contexts& ctx) {
  auto link = std::make_shared<Link>(ctx, Pair(io), Pair(io));
  base::Spawn(io.get_executor(), Pump(link, true));
  base::Spawn(io.get_executor(), Pump(link, false));
  if (SSL_SESSION* copy = kept_session ? SSL_SESSION_dup(kept_session) : nullptr) {
    SSL_set_session(link->client->native(), copy);
    SSL_SESSION_free(copy);
  }
  link->client->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  link->server->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  auto [ce, se] = co_await (link->client->Handshake(securetls::TlsConn::Stream::client) &&
                            link->server->Handshake(securetls::TlsConn::Stream::server));
  if (ce || se) std::abort();
  link->client->SetReadDeadline(Clock::time_point::max());
  link->server->SetReadDeadline(Clock::time_point::max());
  co_return link;
}

// Reads and writes shaped by the input per side and input; the rest go in
// one piece, so that an input of tiny sizes still ends soon.
constexpr int kShapedCalls = 16;

// Sends data in input-shaped writes of one to four buffers.
awaitable<Error> Send(securetls::TlsConn& c, const std::vector<uint8_t>& data, Bytes& shape) {
  for (int call = 0, at = 0; static_cast<size_t>(at) < data.size(); ++call) {
    std::vector<asio::const_buffer> bufs(1 + shape.Below(4));
    for (auto& b : bufs) {
      size_t rest = data.size() - at;
      size_t len = call < kShapedCalls ? std::min(rest, 1 + shape.Below(70000)) : rest;
      b = asio::buffer(data.data() + at, len);
      at += static_cast<int>(len);
    }
    if (Error e = co_await c.Write(bufs)) co_return e;
  }
  co_return Error();
}

constexpr size_t kMostRead = 100000;

// A read buffer for each end, kept across inputs.
uint8_t* ReadBuffer(int end) {
  static uint8_t* bufs[2] = {new uint8_t[kMostRead], new uint8_t[kMostRead]};
  return bufs[end];
}

// Reads in input-sized reads into buf until want bytes came or the stream
// ended; what arrives must be the next bytes of data.
awaitable<Error> Receive(securetls::TlsConn& c, uint8_t* buf, const std::vector<uint8_t>& data, size_t want,
                         Bytes& shape, size_t& received) {
  for (int call = 0; received < want; ++call) {
    size_t size = call < kShapedCalls ? 1 + shape.Below(kMostRead) : kMostRead;
    auto n = co_await c.Read(asio::buffer(buf, size));
    if (!n.ok()) co_return n.error();
    if (*n == 0 || *n > size || received + *n > data.size()) std::abort();
    if (!std::equal(buf, buf + *n, data.begin() + received)) std::abort();
    received += *n;
  }
  co_return Error();
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

awaitable<void> Exercise(asio::io_context& io, Contexts& ctx, std::shared_ptr<Link>& link, Plan& plan) {
  if (!link || !link->usable) link = co_await Establish(io, ctx);
  Link& l = *link;
  l.plan = &plan;
  l.passed = 0;
  l.damaged = false;
  auto down = Pattern(1 + plan.writes.Below(plan.large ? 65536 : 8192), static_cast<uint8_t>(plan.at));
  auto up = Pattern(plan.reads.Below(8192), static_cast<uint8_t>(plan.at >> 8));
  const bool ends = plan.end != End::kNone;
  size_t got_down = 0, got_up = 0;

  auto server_side = [&]() -> awaitable<void> {
    auto [we, re] = co_await (Send(*l.server, down, plan.writes) && Receive(*l.server, ReadBuffer(0), up, up.size(), plan.reads, got_up));
    // Only damage (and the client's alert about it) may stop the server.
    if ((we || re) && !l.damaged) std::abort();
    // The damage may lie beyond this input's ciphertext: an orderly end
    // follows in any case.
    if (ends) l.server->Close();
  };
  Error client_error;
  auto client_side = [&]() -> awaitable<void> {
    auto [we, re] = co_await (Send(*l.client, up, plan.reads) &&
                              Receive(*l.client, ReadBuffer(1), down, ends ? SIZE_MAX : down.size(), plan.reads, got_down));
    if (we && !l.damaged) std::abort();
    client_error = re;
  };
  co_await (server_side() && client_side());
  l.plan = nullptr;

  if (client_error.Is(base::ErrorKind::kTimeout)) std::abort();
  if (!l.damaged) {
    // Everything arrived; an orderly end reads as end of file.
    if (got_down != down.size()) std::abort();
    if (ends != client_error.Is(base::ErrorKind::kEOF)) std::abort();
  } else if (client_error.Is(base::ErrorKind::kEOF)) {
    std::abort();  // a damaged stream passed off as complete
  } else if (plan.end == End::kCut && !client_error.Is(base::ErrorKind::kUnexpectedEOF)) {
    std::abort();
  }
  if (ends) {
    l.usable = false;
    l.Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Contexts* ctx = new Contexts();
  static asio::io_context* io = new asio::io_context();
  static std::shared_ptr<Link>* link = new std::shared_ptr<Link>();
  uint8_t mode = data[0];
  size_t at = size_t(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;
  size_t third = size / 3;
  Plan plan{Bytes(data, third), Bytes(data + third, third), Bytes(data + 2 * third, size - 2 * third)};
  // Most inputs keep the connection; a few end or damage it.
  switch (mode % 32) {
    case 29:
      plan.end = End::kClose;
      break;
    case 30:
      plan.end = End::kCorrupt;
      break;
    case 31:
      plan.end = End::kCut;
      break;
    default:
      break;
  }
  plan.at = at;
  plan.large = mode & 0x20;
  plan.cuts_left = 1 + (mode >> 6) * 8;
  bool done = false;
  asio::co_spawn(*io, Exercise(*io, *ctx, *link, plan), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done) {
    if (Clock::now() > deadline) std::abort();
    io->run_one_for(std::chrono::milliseconds(100));
  }
  return 0;
}
