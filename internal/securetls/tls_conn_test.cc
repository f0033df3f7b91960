#include "internal/securetls/tls_conn.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "internal/base/async.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"

namespace korvel::securetls {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using base::Error;
using base::ErrorKind;
using testing::RunAsync;
using testing::TestCA;

// Keeps the low byte of each generator output. The standard fixes the mt19937 sequence, so a seed
// gives the same bytes on each run and a failed comparison can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// User plus system time of the calling thread. Callers subtract two readings, and the difference
// includes whatever else ran on this thread in between.
std::chrono::microseconds ThreadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// FIONREAD reports how much waits in the socket's receive queue and leaves it there, so the
// connection can still read it. The count is of ciphertext, record headers included. As n starts
// at 0, a failed ioctl looks like an empty queue.
size_t BytesQueued(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return static_cast<size_t>(n);
}

// Sits between the client and the server and can misbehave on the way to
// the client once a record of marked_len bytes comes by: pass half of it and
// then stall or close, or flip one of its bytes. With one_byte every byte
// travels in a send of its own, both ways.
class WireRelay {
 public:
  // The harmful acts happen at most once per relay. With kPass the records are not even parsed.
  enum class Act { kPass, kStall, kClose, kCorrupt };

  // The acceptor inside State is already listening when this returns, so endpoint() is usable at
  // once; a client that connects before Run reaches its accept waits in the backlog.
  WireRelay(Executor ex, tcp::endpoint server, Act act, size_t marked_len, bool one_byte)
      : st_(std::make_shared<State>(ex, server, act, marked_len, one_byte)) {
    asio::co_spawn(ex, Run(st_), asio::detached);
  }
  // Closing makes pending accepts, reads and writes end with an error, upon which Run and Pump
  // return. They hold their own references to State, so it outlives the relay until they are done.
  ~WireRelay() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    st_->client.close(ec);
    st_->server.close(ec);
  }
  tcp::endpoint endpoint() const { return st_->acceptor.local_endpoint(); }

 private:
  struct State {
    // Port 0 lets the system pick a free port. The server inside the parentheses of target(server)
    // is the endpoint parameter, not the socket member of the same name.
    State(Executor ex, tcp::endpoint server, Act act, size_t marked_len, bool one_byte)
        : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          client(ex),
          server(ex),
          target(server),
          act(act),
          marked_len(marked_len),
          one_byte(one_byte) {}
    tcp::acceptor acceptor;
    tcp::socket client, server;
    tcp::endpoint target;
    Act act;
    size_t marked_len;
    bool one_byte;
  };

  static awaitable<void> Run(std::shared_ptr<State> st) {
    // There is a single accept, so a relay carries one connection and a new case needs a new
    // relay.
    auto [aec, c] = co_await st->acceptor.async_accept(use_nothrow);
    if (aec) co_return;
    st->client = std::move(c);
    auto [cec] = co_await st->server.async_connect(st->target, use_nothrow);
    if (cec) co_return;
    // Without no_delay, Nagle's algorithm could gather the one-byte sends into larger segments and
    // the one_byte mode would lose its point.
    st->client.set_option(tcp::no_delay(true));
    st->server.set_option(tcp::no_delay(true));
    // The pumps report trouble by returning, not by throwing, so the end of one does not cancel
    // the other: a direction can finish while the opposite one still carries data.
    co_await (Pump(st, false) && Pump(st, true));
  }

  // Copies one direction until it ends. Toward the client it also follows the record boundaries;
  // that state lives outside the read loop because a read may stop in the middle of a header or
  // body, or bring several records at once.
  static awaitable<void> Pump(std::shared_ptr<State> st, bool down) {
    tcp::socket& from = down ? st->server : st->client;
    tcp::socket& to = down ? st->client : st->server;
    std::vector<uint8_t> buf(16384), out;
    uint8_t header[5];
    size_t header_got = 0, body_left = 0, body_pos = 0;
    bool marked = false, acted = false;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
      // The end of one side is passed on as a half-close, which leaves the other direction usable.
      if (ec) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      out.clear();
      bool stop = false;
      for (size_t i = 0; i < n && !stop; ++i) {
        uint8_t b = buf[i];
        // Once acted is set the parser is bypassed, so after a corrupted byte everything else
        // passes unchanged.
        if (down && st->act != Act::kPass && !acted) {
          if (body_left == 0) {
            header[header_got++] = b;
            if (header_got == 5) {
              header_got = 0;
              // The last two bytes of a TLS record header are the body length, high byte first:
              // 0x13 0x99 is 19 * 256 + 153 = 5017, the length the damage test marks.
              body_left = size_t(header[3]) << 8 | header[4];
              body_pos = 0;
              marked = body_left == st->marked_len;
            }
          } else {
            // body_pos counts the body bytes already passed. For a marked length of 5017 the act
            // falls when 2508 have gone by, that is on the 2509th.
            if (marked && body_pos == st->marked_len / 2) {
              acted = true;
              if (st->act == Act::kCorrupt) {
                // XOR with a nonzero value is sure to change the byte. The length in the header
                // still fits, so the receiver gets a complete record whose authentication tag does
                // not match.
                b ^= 0x55;
              } else {
                // This byte and the rest of buf are dropped, while the bytes already in out are
                // still sent below.
                stop = true;
                continue;
              }
            }
            ++body_pos;
            --body_left;
          }
        }
        out.push_back(b);
      }
      for (size_t i = 0; i < out.size();) {
        size_t len = st->one_byte ? 1 : out.size() - i;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(out.data() + i, len), use_nothrow);
        if (wec) co_return;
        i += len;
      }
      // Checked only after out has been sent, so the client gets the header and the first half of
      // the marked record (5 + 2508 bytes for a length of 5017) before the stream freezes or ends.
      if (stop) {
        if (st->act == Act::kClose) {
          boost::system::error_code ignored;
          to.close(ignored);
        }
        co_return;  // a stall keeps both sockets open
      }
    }
  }

  std::shared_ptr<State> st_;
};

// Two connected TlsConn ends on loopback; server_fd is a duplicate of the
// server's socket for looking at what arrived.
struct Ends {
  std::unique_ptr<TlsConn> client, server;
  // While this duplicate is open, closing the server's TlsConn does not by itself make the kernel
  // send a FIN. Tests that wait for the end of the stream close it themselves and store -1 here,
  // so that the destructor does not close the number a second time.
  int server_fd = -1;
  Ends() = default;
  // The source is left with -1, so exactly one Ends closes the descriptor when Connect hands its
  // result out.
  Ends(Ends&& o) noexcept
      : client(std::move(o.client)), server(std::move(o.server)), server_fd(std::exchange(o.server_fd, -1)) {}
  ~Ends() {
    if (server_fd >= 0) ::close(server_fd);
  }
};

class TlsConnTest : public ::testing::Test {
 protected:
  TlsConnTest() {
    auto leaf = ca_.Issue({"localhost"});
    server_ctx_->use_certificate_chain(asio::buffer(leaf.cert_pem));
    server_ctx_->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    // In TLS 1.3 a record adds a 5-byte header, a content type byte and a 16-byte tag. The tests
    // use the sum, 22, to predict how many bytes arrive.
    SSL_CTX_set_min_proto_version(client_ctx_.native_handle(), TLS1_3_VERSION);
  }

  // Connects a client to the server end (through relay when given) and runs
  // both handshakes. Buffer sizes other than 0 are set on the sockets.
  awaitable<Ends> Connect(const WireRelay* relay = nullptr, int client_sndbuf = 0, int server_rcvbuf = 0,
                          int server_sndbuf = 0) {
    tcp::socket c(io_);
    c.open(tcp::v4());
    if (client_sndbuf) c.set_option(asio::socket_base::send_buffer_size(client_sndbuf));
    tcp::endpoint to = acceptor_.local_endpoint();
    if (relay != nullptr) to = relay->endpoint();
    // The connect can finish before anything accepts, since the kernel completes it from the
    // listen backlog. With a relay, the accept below receives the relay's connection to the
    // server.
    auto [cec] = co_await c.async_connect(to, use_nothrow);
    EXPECT_FALSE(cec) << cec.message();
    auto [aec, s] = co_await acceptor_.async_accept(use_nothrow);
    EXPECT_FALSE(aec) << aec.message();
    if (server_rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(server_rcvbuf));
    if (server_sndbuf) s.set_option(asio::socket_base::send_buffer_size(server_sndbuf));
    Ends e;
    e.server_fd = ::dup(s.native_handle());
    // No owner is passed for client_ctx_, because the fixture outlives the connection; the server
    // end shares ownership of its context.
    e.client = std::make_unique<TlsConn>(std::move(c), client_ctx_, nullptr);
    e.server = std::make_unique<TlsConn>(std::move(s), *server_ctx_, server_ctx_);
    // Handshake runs under the read deadline, so a hang ends after 10 seconds. The deadlines are
    // lifted afterwards and a test sets its own.
    e.client->SetReadDeadline(Clock::now() + 10s);
    e.server->SetReadDeadline(Clock::now() + 10s);
    // The two handshakes must run together, as each side waits for messages from the other.
    // Failures come back as values, so one side failing does not cancel the other.
    auto [ce, se] = co_await (e.client->Handshake(TlsConn::Stream::client) &&
                              e.server->Handshake(TlsConn::Stream::server));
    EXPECT_FALSE(ce) << ce;
    EXPECT_FALSE(se) << se;
    e.client->SetReadDeadline(Clock::time_point::max());
    e.server->SetReadDeadline(Clock::time_point::max());
    co_return std::move(e);
  }

  // Declared first and so destroyed last: the acceptor below is tied to it.
  asio::io_context io_;
  TestCA ca_;
  std::shared_ptr<asio::ssl::context> server_ctx_ =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// What the client's read sees when the server's bytes reach it damaged or
// cut into pieces.
TEST_F(TlsConnTest, ReadOfDamagedOrChoppedRecords) {
  constexpr size_t kPayload = 5000;
  // The length field of a record covers the body only, so the 5 header bytes are not counted: 5000
  // + 1 + 16 = 5017. The payload is below the 16384-byte record limit and fits one record.
  constexpr size_t kRecordLen = kPayload + 1 + 16;  // content type and AEAD tag
  struct Case {
    std::string name;
    WireRelay::Act act;
    bool one_byte;
    ErrorKind want_kind;   // kOther: a TLS error
    bool want_data;        // the whole payload arrives
    bool stale_errors = false;  // other code leaves OpenSSL errors behind meanwhile
  };
  const Case cases[] = {
      {"one byte per segment", WireRelay::Act::kPass, true, ErrorKind::kOther, true},
      {"one byte per segment, errors left by others", WireRelay::Act::kPass, true, ErrorKind::kOther, true, true},
      {"peer stalls mid-record", WireRelay::Act::kStall, false, ErrorKind::kTimeout, false},
      {"peer closes mid-record", WireRelay::Act::kClose, false, ErrorKind::kUnexpectedEOF, false},
      {"record altered on the way", WireRelay::Act::kCorrupt, false, ErrorKind::kOther, false},
  };
  auto payload = RandomBytes(kPayload, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireRelay relay(io_.get_executor(), acceptor_.local_endpoint(), c.act, kRecordLen, c.one_byte);
    RunAsync(io_, [&]() -> awaitable<void> {
      Ends e = co_await Connect(&relay);
      // The server reads the client's bytes through the same relay.
      std::string hello = "hello";
      // This exchange shows the relayed connection working both ways of the handshake and upstream
      // before the marked record sets off the damage.
      Error we = co_await e.client->WriteAll(asio::buffer(hello));
      EXPECT_FALSE(we) << we;
      std::string got_hello(hello.size(), '\0');
      Error re = co_await base::ReadFull(*e.server, asio::buffer(got_hello));
      EXPECT_FALSE(re) << re;
      EXPECT_EQ(got_hello, hello);

      we = co_await e.server->WriteAll(asio::buffer(payload));
      EXPECT_FALSE(we) << we;
      std::vector<uint8_t> got(kPayload);
      // The stall case can end only by its deadline, so it gets a short one; for the others 10
      // seconds is just a guard against hanging.
      e.client->SetReadDeadline(Clock::now() + (c.act == WireRelay::Act::kStall ? 300ms : 10s));
      // Another connection on this thread that leaves its error in the
      // queue between our waits.
      auto reading = std::make_shared<bool>(true);
      // SSL_get_error looks at the thread's error queue, so an entry left there by other code can
      // make a plain need for more input look like a failure. The flag is shared because the task
      // may still be asleep when this coroutine returns; it then wakes, sees false and ends.
      if (c.stale_errors) {
        base::Spawn(io_.get_executor(), [reading]() -> awaitable<void> {
          while (*reading) {
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
            co_await base::Sleep(1ms);
          }
        });
      }
      auto cpu = ThreadCpu();
      Error err = co_await base::ReadFull(*e.client, asio::buffer(got));
      cpu = ThreadCpu() - cpu;
      *reading = false;
      // The intact cases leave here, before the CPU check: relaying thousands of one-byte sends is
      // real work and says nothing about spinning.
      if (c.want_data) {
        EXPECT_FALSE(err) << err;
        EXPECT_EQ(got, payload);
        co_return;
      }
      EXPECT_TRUE(err);
      if (c.want_kind == ErrorKind::kOther) {
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(err.message().rfind("tls: ", 0), 0u) << err;
      } else {
        EXPECT_TRUE(err.Is(c.want_kind)) << err;
      }
      // Waiting on a stalled peer must not spin.
      EXPECT_LT(cpu, 150ms);
    }());
  }
}

TEST_F(TlsConnTest, HandshakeWithGarbage) {
  for (auto role : {TlsConn::Stream::client, TlsConn::Stream::server}) {
    SCOPED_TRACE(role == TlsConn::Stream::client ? "client" : "server");
    auto err = RunAsync(io_, [&]() -> awaitable<Error> {
      tcp::socket ours(io_);
      co_await ours.async_connect(acceptor_.local_endpoint(), use_nothrow);
      auto [aec, peer] = co_await acceptor_.async_accept(use_nothrow);
      std::string junk = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      // The junk is sent before the handshake starts, and peer stays open throughout, so the
      // failure must come from the bytes and not from an end of stream. Read as a record header,
      // the first five bytes are "HTTP/", whose first byte is no TLS content type.
      co_await asio::async_write(peer, asio::buffer(junk), use_nothrow);
      auto& ctx = role == TlsConn::Stream::client ? client_ctx_ : *server_ctx_;
      TlsConn conn(std::move(ours), ctx, nullptr);
      conn.SetReadDeadline(Clock::now() + 5s);
      co_return co_await conn.Handshake(role);
    }());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("tls: ", 0), 0u) << err;
  }
}

// One read call takes every record that has arrived, not one at a time.
TEST_F(TlsConnTest, OneReadTakesEveryRecordAtHand) {
  RunAsync(io_, [&]() -> awaitable<void> {
    Ends e = co_await Connect();
    auto data = RandomBytes(8 * 1000, 2);
    for (size_t i = 0; i < data.size(); i += 1000) {
      Error we = co_await e.client->WriteAll(asio::buffer(data.data() + i, 1000));
      EXPECT_FALSE(we) << we;
    }
    // Waits up to a second (200 times 5 ms) until the kernel holds all eight records, 8 * 1022 =
    // 8176 bytes. Reading earlier could return fewer records without anything being wrong.
    for (int i = 0; i < 200 && BytesQueued(e.server_fd) < 8 * (1000 + 22); ++i) co_await base::Sleep(5ms);
    std::vector<uint8_t> got(65536);
    auto n = co_await e.server->Read(asio::buffer(got));
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok()) co_return;
    EXPECT_EQ(*n, data.size());
    got.resize(*n);
    EXPECT_EQ(got, data);
  }());
}

// The buffers of one write that fit a record together travel in one.
TEST_F(TlsConnTest, SmallBuffersOfOneWriteShareARecord) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t records;
  };
  const Case cases[] = {
      {"frame header and small payload", {9, 100}, 1},
      {"many small pieces", std::vector<size_t>(100, 10), 1},
      {"frame header and full payload", {9, 65536}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync(io_, [&]() -> awaitable<void> {
      Ends e = co_await Connect();
      size_t total = 0;
      for (size_t s : c.sizes) total += s;
      auto data = RandomBytes(total, 3);
      std::vector<asio::const_buffer> bufs;
      size_t at = 0;
      for (size_t s : c.sizes) {
        // The buffers are adjacent pieces of data, so the received stream can be compared with
        // data as a whole.
        bufs.push_back(asio::buffer(data.data() + at, s));
        at += s;
      }
      Error we = co_await e.client->Write(bufs);
      EXPECT_FALSE(we) << we;
      // The record count is inferred from the size on the wire: two pieces of 9 and 100 bytes give
      // 109 + 22 = 131 in one record but 153 in two. The polling stops at want or above, and the
      // equality check then catches a surplus.
      size_t want = total + c.records * 22;
      for (int i = 0; i < 200 && BytesQueued(e.server_fd) < want; ++i) co_await base::Sleep(5ms);
      EXPECT_EQ(BytesQueued(e.server_fd), want);
      std::vector<uint8_t> got(total);
      Error re = co_await base::ReadFull(*e.server, asio::buffer(got));
      EXPECT_FALSE(re) << re;
      EXPECT_EQ(got, data);
    }());
  }
}

// Both ends write and read at once, in writes of two buffers and reads of
// varied sizes; every byte arrives, in order.
TEST_F(TlsConnTest, BothDirectionsAtOnce) {
  constexpr size_t kTotal = 4 << 20;
  auto up = RandomBytes(kTotal, 4), down = RandomBytes(kTotal, 5);
  std::vector<uint8_t> got_up(kTotal), got_down(kTotal);
  auto writer = [](TlsConn& c, const std::vector<uint8_t>& data, unsigned seed) -> awaitable<Error> {
    std::mt19937 gen(seed);
    for (size_t at = 0; at < data.size();) {
      // a is 0 to 19 and b 0 to 69999, so empty buffers and writes spanning several records both
      // occur. b is limited by what remains after a, which keeps the subtraction from wrapping
      // near the end.
      size_t a = std::min<size_t>(gen() % 20, data.size() - at);
      size_t b = std::min<size_t>(gen() % 70000, data.size() - at - a);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(data.data() + at, a), asio::buffer(data.data() + at + a, b)};
      if (Error e = co_await c.Write(bufs)) co_return e;
      at += a + b;
    }
    co_return Error();
  };
  auto reader = [](TlsConn& c, std::vector<uint8_t>& into, unsigned seed) -> awaitable<Error> {
    std::mt19937 gen(seed);
    for (size_t at = 0; at < into.size();) {
      // At least one byte is asked for, so a read is never empty; Read may return less than want,
      // hence the advance by *n.
      size_t want = std::min<size_t>(1 + gen() % 100000, into.size() - at);
      auto n = co_await c.Read(asio::buffer(into.data() + at, want));
      if (!n.ok()) co_return n.error();
      at += *n;
    }
    co_return Error();
  };
  RunAsync(io_, [&]() -> awaitable<void> {
    Ends e = co_await Connect();
    // The readers must run beside the writers: with nobody reading, the socket buffers would fill
    // and the writes would stall. Each connection has one read and one write under way at a time.
    auto [cw, cr, sw, sr] = co_await (writer(*e.client, up, 6) && reader(*e.client, got_down, 7) &&
                                      writer(*e.server, down, 8) && reader(*e.server, got_up, 9));
    EXPECT_FALSE(cw) << cw;
    EXPECT_FALSE(cr) << cr;
    EXPECT_FALSE(sw) << sw;
    EXPECT_FALSE(sr) << sr;
  }());
  // Compared as a bool so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// A TLS 1.3 key update asked for mid-stream: the peer's answer must leave
// ahead of its next data, which the asker can only read with the keys the
// answer announces, and the asker's data goes on under its new keys.
TEST_F(TlsConnTest, KeyUpdateMidStream) {
  auto exchange = [](TlsConn& from, TlsConn& to, unsigned seed) -> awaitable<void> {
    auto data = RandomBytes(300000, seed);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(data.data(), 9), asio::buffer(data.data() + 9, data.size() - 9)};
    std::vector<uint8_t> got(data.size());
    auto [we, re] = co_await (from.Write(bufs) && base::ReadFull(to, asio::buffer(got)));
    EXPECT_FALSE(we) << we;
    EXPECT_FALSE(re) << re;
    EXPECT_TRUE(got == data);
  };
  for (bool client_asks : {true, false}) {
    SCOPED_TRACE(client_asks ? "client asks" : "server asks");
    RunAsync(io_, [&]() -> awaitable<void> {
      Ends e = co_await Connect();
      TlsConn& asker = client_asks ? *e.client : *e.server;
      TlsConn& peer = client_asks ? *e.server : *e.client;
      co_await exchange(asker, peer, 20);
      EXPECT_EQ(SSL_key_update(asker.native(), SSL_KEY_UPDATE_REQUESTED), 1);
      co_await exchange(asker, peer, 21);  // the request leaves with this data
      co_await exchange(peer, asker, 22);
      co_await exchange(asker, peer, 23);
    }());
  }
}

// CloseWrite ends one direction: the peer reads EOF after the data and can
// still answer.
TEST_F(TlsConnTest, CloseWriteIsAHalfClose) {
  RunAsync(io_, [&]() -> awaitable<void> {
    Ends e = co_await Connect();
    std::string request = "request";
    Error we = co_await e.client->WriteAll(asio::buffer(request));
    EXPECT_FALSE(we) << we;
    Error ce = co_await e.client->CloseWrite();
    EXPECT_FALSE(ce) << ce;
    std::string got(request.size(), '\0');
    Error re = co_await base::ReadFull(*e.server, asio::buffer(got));
    EXPECT_FALSE(re) << re;
    char b;
    // The request was read in full first, so this read can meet only the end that CloseWrite sent.
    auto eof = co_await e.server->Read(asio::buffer(&b, 1));
    EXPECT_TRUE(eof.error().Is(ErrorKind::kEOF)) << eof.error();

    std::string answer = "answer";
    we = co_await e.server->WriteAll(asio::buffer(answer));
    EXPECT_FALSE(we) << we;
    std::string got_answer(answer.size(), '\0');
    re = co_await base::ReadFull(*e.client, asio::buffer(got_answer));
    EXPECT_FALSE(re) << re;
    EXPECT_EQ(got_answer, answer);
    e.server->Close();
    ::close(std::exchange(e.server_fd, -1));  // the duplicate would keep the connection up
    auto end = co_await e.client->Read(asio::buffer(&b, 1));
    EXPECT_TRUE(end.error().Is(ErrorKind::kEOF)) << end.error();
  }());
}

// Only close_notify ends the stream cleanly: an orderly Close sends it, and
// a FIN without it (between records, after all that was written) reads as an
// unexpected end, since anything could have been cut off behind it.
TEST_F(TlsConnTest, OnlyCloseNotifyIsACleanEnd) {
  struct Case {
    std::string name;
    std::function<awaitable<void>(TlsConn&)> end;
    ErrorKind want;
  };
  const std::vector<Case> cases = {
      {"Close", [](TlsConn& c) -> awaitable<void> { c.Close(); co_return; }, ErrorKind::kEOF},
      {"CloseWrite", [](TlsConn& c) -> awaitable<void> { (void)co_await c.CloseWrite(); }, ErrorKind::kEOF},
      {"FIN without close_notify",
       [](TlsConn& c) -> awaitable<void> {
         // With quiet shutdown set, OpenSSL sends no close_notify, and the client sees just the
         // FIN.
         SSL_set_quiet_shutdown(c.native(), 1);  // the socket closes, nothing more
         c.Close();
         co_return;
       },
       ErrorKind::kUnexpectedEOF},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunAsync(io_, [&]() -> awaitable<void> {
      Ends e = co_await Connect();
      auto data = RandomBytes(100000, 12);
      Error we = co_await e.server->WriteAll(asio::buffer(data));
      EXPECT_FALSE(we) << we;
      co_await k.end(*e.server);
      ::close(std::exchange(e.server_fd, -1));  // the duplicate would keep the connection up
      std::vector<uint8_t> got(data.size());
      // The data must come through without an error even when the end is already waiting behind
      // it; the end shows only in the next read.
      Error re = co_await base::ReadFull(*e.client, asio::buffer(got));
      EXPECT_FALSE(re) << re;
      EXPECT_EQ(got, data);
      char b;
      auto end = co_await e.client->Read(asio::buffer(&b, 1));
      EXPECT_TRUE(!end.ok() && end.error().Is(k.want)) << (end.ok() ? Error() : end.error());
      // The end stays what it was.
      auto again = co_await e.client->Read(asio::buffer(&b, 1));
      EXPECT_TRUE(!again.ok() && again.error().Is(k.want)) << (again.ok() ? Error() : again.error());
    }());
  }
}

// A long write to a peer that does not read waits for it, holding no more
// than a slice of ciphertext, and gives up at the deadline.
TEST_F(TlsConnTest, WriteToPeerThatDoesNotReadBlocks) {
  auto data = RandomBytes(16 << 20, 10);
  RunAsync(io_, [&]() -> awaitable<void> {
    // Small fixed buffers at both ends hold far less than the 16 MiB payload, so the write is
    // certain to block.
    Ends e = co_await Connect(nullptr, 65536, 65536);
    // The baseline is taken after the payload and the handshake have been allocated, so the peak
    // measures what the write adds.
    size_t before = mallinfo2().uordblks, peak = before;
    bool done = false;
    auto write = [&]() -> awaitable<Error> {
      // Set inside the coroutine, so the 500 ms do not include the time spent connecting.
      e.client->SetWriteDeadline(Clock::now() + 500ms);
      Error err = co_await e.client->WriteAll(asio::buffer(data));
      done = true;
      co_return err;
    };
    auto watch = [&]() -> awaitable<void> {
      while (!done) {
        peak = std::max(peak, mallinfo2().uordblks);
        co_await base::Sleep(10ms);
      }
    };
    // watch returns nothing, so && yields only the error of write. It also waits for watch, which
    // ends at its first wake-up after done is set.
    Error err = co_await (write() && watch());
    EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err;
    EXPECT_LT(peak - before, size_t(2) << 20);
  }());
}

// Frames of a batch (a header, then a payload just under a slice) leave in
// slices whose ciphertext fits one block: a bigger buffer is mapped and
// unmapped by malloc for every slice, which doubled the sender's CPU.
TEST_F(TlsConnTest, BatchOfFramesNeverOutgrowsABlock) {
  // Setting the threshold also turns off glibc's dynamic adjustment, which would otherwise raise
  // it after large mapped blocks are freed and hide the effect. It applies to the whole process
  // and stays in force after this test.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // glibc's default, held fixed
  constexpr size_t kFrames = 64, kHeader = 9, kPayload = 60000;
  auto data = RandomBytes(kFrames * (kHeader + kPayload), 11);
  std::vector<asio::const_buffer> bufs;
  for (size_t at = 0; at < data.size(); at += kHeader + kPayload) {
    bufs.push_back(asio::buffer(data.data() + at, kHeader));
    bufs.push_back(asio::buffer(data.data() + at + kHeader, kPayload));
  }
  RunAsync(io_, [&]() -> awaitable<void> {
    Ends e = co_await Connect(nullptr, 65536, 65536);
    // hblks is the number of blocks malloc has mapped separately. The large vectors above are
    // already in the baseline.
    const int before = mallinfo2().hblks;
    int peak = before;
    bool done = false;
    auto write = [&]() -> awaitable<Error> {
      e.client->SetWriteDeadline(Clock::now() + 300ms);
      Error err = co_await e.client->Write(bufs);
      done = true;
      co_return err;
    };
    auto watch = [&]() -> awaitable<void> {
      // The peer does not read, so the write stalls with unsent ciphertext in its buffer until the
      // deadline; a mapped buffer would live long enough for the 5 ms polling to see it.
      while (!done) {
        peak = std::max(peak, static_cast<int>(mallinfo2().hblks));
        co_await base::Sleep(5ms);
      }
    };
    Error err = co_await (write() && watch());
    EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err;
    EXPECT_EQ(peak, before) << "a slice's ciphertext was given a mapped buffer of its own";
  }());
}

TEST_F(TlsConnTest, CloseEndsPendingReadAndWrite) {
  auto data = RandomBytes(16 << 20, 11);
  RunAsync(io_, [&]() -> awaitable<void> {
    Ends e = co_await Connect(nullptr, 65536, 65536, 65536);
    bool read_done = false, write_done = false;
    auto read = [&]() -> awaitable<Error> {
      char b;
      auto n = co_await e.server->Read(asio::buffer(&b, 1));
      read_done = true;
      co_return n.ok() ? Error() : n.error();
    };
    auto write = [&]() -> awaitable<Error> {
      Error err = co_await e.server->WriteAll(asio::buffer(data));
      write_done = true;
      co_return err;
    };
    auto close = [&]() -> awaitable<Error> {
      // Gives the read and the write time to reach their waits. The two checks that follow make
      // sure Close really meets them pending.
      co_await base::Sleep(200ms);
      EXPECT_FALSE(read_done);
      EXPECT_FALSE(write_done);
      e.server->Close();
      co_return Error();
    };
    auto started = Clock::now();
    auto [re, we, ce] = co_await (read() && write() && close());
    (void)ce;
    EXPECT_TRUE(re.Is(ErrorKind::kClosed)) << re;
    EXPECT_TRUE(we.Is(ErrorKind::kClosed)) << we;
    // The bound equals kCloseNotifyTimeout and includes the 200 ms of sleep, so a Close that held
    // the pending calls for that whole time would take 2.2 seconds and fail here.
    EXPECT_LT(Clock::now() - started, 2s);
  }());
}

// TlsOverConn, the https origin side: an orderly Close tells the origin it
// has every byte; one during a read (the wait on an origin that is given
// up) does not mix a shutdown into it, and closes at once.
class TlsOverConnTest : public TlsConnTest {
 protected:
  struct Pair {
    std::unique_ptr<TlsOverConn> client;
    std::unique_ptr<TlsConn> server;
  };
  awaitable<Pair> ConnectOver() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->add_certificate_authority(asio::buffer(ca_.cert_pem()));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    tcp::socket c(io_);
    auto [cec] = co_await c.async_connect(acceptor_.local_endpoint(), use_nothrow);
    EXPECT_FALSE(cec) << cec.message();
    auto [aec, s] = co_await acceptor_.async_accept(use_nothrow);
    EXPECT_FALSE(aec) << aec.message();
    Pair p;
    p.client = std::make_unique<TlsOverConn>(std::make_unique<base::TcpConn>(std::move(c)), ctx);
    p.server = std::make_unique<TlsConn>(std::move(s), *server_ctx_, server_ctx_);
    auto [ce, se] = co_await (p.client->Handshake("localhost") && p.server->Handshake(TlsConn::Stream::server));
    EXPECT_FALSE(ce) << ce;
    EXPECT_FALSE(se) << se;
    co_return std::move(p);
  }
};

TEST_F(TlsOverConnTest, CloseSendsCloseNotifyUnlessAReadIsUnderWay) {
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "read under way" : "idle");
    RunAsync(io_, [&]() -> awaitable<void> {
      Pair p = co_await ConnectOver();
      std::string hello = "hello";
      EXPECT_FALSE(co_await p.client->WriteAll(asio::buffer(hello)));
      bool read_ended = false;
      if (reading) {
        base::Spawn(io_.get_executor(), [&]() -> awaitable<void> {
          char b;
          auto r = co_await p.client->Read(asio::buffer(&b, 1));
          EXPECT_FALSE(r.ok());
          read_ended = true;
        });
        co_await base::Sleep(20ms);
      }
      p.client->Close();
      char buf[16];
      auto got = co_await p.server->Read(asio::buffer(buf));
      EXPECT_TRUE(got.ok() && std::string(buf, *got) == hello);
      auto end = co_await p.server->Read(asio::buffer(buf));
      EXPECT_FALSE(end.ok());
      EXPECT_TRUE(!end.ok() && end.error().Is(reading ? ErrorKind::kUnexpectedEOF : ErrorKind::kEOF));
      if (reading) {
        while (!read_ended) co_await base::Sleep(1ms);
      }
      // The closed connection refuses further use.
      EXPECT_TRUE((co_await p.client->WriteAll(asio::buffer(hello))).Is(ErrorKind::kClosed));
    }());
  }
}

}  // namespace
}  // namespace korvel::securetls
