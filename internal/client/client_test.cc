#include "internal/client/client.h"

#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/client/http_proxy.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "internal/testing/relay_fixture_client.h"

namespace korvel::client {
namespace {

using testing::RunAsync;
using tcp = asio::ip::tcp;
using Vec = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The ASSERT macros of gtest leave with a plain return, which a coroutine does not allow, so this
// records the failure and uses co_return.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

TEST(SocksRequest, EncodesEachAddressForm) {
  std::string name255(255, 'a');
  Vec name255_req = {5, 1, 0, 3, 255};
  name255_req.insert(name255_req.end(), name255.begin(), name255.end());
  name255_req.insert(name255_req.end(), {0, 80});
  struct Case {
    std::string host;
    uint16_t port;
    Vec want;
  };
  // The first two cases expect identical bytes, as a mapped address is sent as IPv4. The ports
  // show the byte order: 443 is 1, 187 and 8080 is 0x1f, 0x90. The trailing dot of a name is kept
  // and counted, which makes its length 13.
  const std::vector<Case> cases = {
      {"192.0.2.7", 443, {5, 1, 0, 1, 192, 0, 2, 7, 1, 187}},
      {"::ffff:192.0.2.7", 443, {5, 1, 0, 1, 192, 0, 2, 7, 1, 187}},
      {"2001:db8::1", 80, {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"example.test.", 8080, {5, 1, 0, 3, 13, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't', '.', 0x1f, 0x90}},
      {name255, 80, name255_req},
  };
  for (const auto& c : cases) {
    auto got = EncodeSocksRequest(c.host, c.port);
    ASSERT_TRUE(got.ok()) << c.host.substr(0, 20);
    EXPECT_EQ(*got, c.want) << c.host.substr(0, 20);
  }
  // Lengths 0 and 256 are the nearest ones outside the permitted 1 to 255.
  for (std::string bad : {std::string(), std::string(256, 'a')}) {
    auto got = EncodeSocksRequest(bad, 80);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid destination hostname");
  }
}

// socksConnect against a scripted relay: what it sends, and how it reads
// each kind of reply.
class SocksConnectTest : public ::testing::Test {
 protected:
  struct Outcome {
    Error err;
    Vec sent;       // everything the client wrote
    int next = -1;  // the byte read after a successful negotiation
  };

  // The relay answers the greeting with choice and the request with reply,
  // followed by a sentinel byte 0xAB.
  Outcome Negotiate(const std::string& host, uint16_t port, Vec choice, Vec reply) {
    asio::io_context io;
    // a is the client's end and b the scripted relay's.
    auto [a, b] = base::ConnPair(io.get_executor());
    Outcome out;
    return RunAsync(io, [&]() -> awaitable<Outcome> {
      asio::co_spawn(
          io,
          [&, peer = b.get()]() -> awaitable<void> {
            uint8_t greet[3];
            if (co_await base::ReadFull(*peer, asio::buffer(greet))) co_return;
            out.sent.assign(greet, greet + 3);
            if (co_await peer->WriteAll(asio::buffer(choice))) co_return;
            // Read whatever request follows, then answer.
            uint8_t buf[600];
            auto n = co_await peer->Read(asio::buffer(buf));
            // If the client gives up after the greeting, this read fails and sent keeps only the
            // three greeting bytes.
            if (n.ok()) out.sent.insert(out.sent.end(), buf, buf + *n);
            // The sentinel directly follows the reply. If socksConnect read one byte too few, next
            // would be the last port byte; one too many would swallow the sentinel and leave next
            // at -1.
            reply.push_back(0xAB);
            Error ignored = co_await peer->WriteAll(asio::buffer(reply));
            (void)ignored;
            peer->Close();
          },
          asio::detached);
      out.err = co_await socksConnect(*a, host, port);
      if (!out.err) {
        uint8_t c;
        if (!(co_await a->Read(asio::buffer(&c, 1))).ok()) co_return out;
        out.next = c;
      }
      a->Close();
      // The relay coroutine refers to out, choice and reply. Closing a ends its pending read, and
      // this pause lets it finish before they go out of scope.
      co_await base::Sleep(5ms);
      co_return out;
    }());
  }
};

TEST_F(SocksConnectTest, SendsGreetingThenRequest) {
  auto out = Negotiate("192.0.2.7", 443, {5, 0}, {5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  EXPECT_FALSE(out.err) << out.err;
  // The first three bytes are the greeting, the other ten the request.
  EXPECT_EQ(out.sent, (Vec{5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 1, 187}));
  EXPECT_EQ(out.next, 0xAB);
}

TEST_F(SocksConnectTest, ReadsExactlyTheBoundAddress) {
  struct Case {
    const char* name;
    Vec reply;
  };
  // Four head bytes, sixteen address bytes and two port bytes make a reply of 22 bytes.
  Vec v6 = {5, 0, 0, 4};
  v6.insert(v6.end(), 16, 0);
  v6.insert(v6.end(), {0, 80});
  const std::vector<Case> cases = {
      {"ipv4", {5, 0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"ipv6", v6},
      {"name of 9", {5, 0, 0, 3, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 80}},
  };
  for (const auto& c : cases) {
    auto out = Negotiate("example.test", 80, {5, 0}, c.reply);
    EXPECT_FALSE(out.err) << c.name << ": " << out.err;
    EXPECT_EQ(out.next, 0xAB) << c.name;
  }
}

TEST_F(SocksConnectTest, Failures) {
  struct Case {
    const char* name;
    std::string host;
    Vec choice;
    Vec reply;
    std::string want;
  };
  // Each case stops at a different step. A refused method never gets to the request, and a bad
  // status needs only the four head bytes. The short reply promises 4 + 2 bytes after its head but
  // delivers 1, 2 and the sentinel before the end, hence the unexpected EOF.
  const std::vector<Case> cases = {
      {"method refused", "example.test", {5, 0xFF}, {}, "relay rejected local SOCKS negotiation"},
      {"wrong version", "example.test", {4, 0}, {}, "relay rejected local SOCKS negotiation"},
      {"status 5", "example.test", {5, 0}, {5, 5, 0, 1}, "relay could not open destination (SOCKS status 5)"},
      {"status on bad version", "example.test", {5, 0}, {4, 0, 0, 1}, "relay could not open destination (SOCKS status 0)"},
      {"unknown address type", "example.test", {5, 0}, {5, 0, 0, 7}, "invalid SOCKS response address"},
      {"name too long", std::string(256, 'a'), {5, 0}, {}, "invalid destination hostname"},
      {"reply cut short", "example.test", {5, 0}, {5, 0, 0, 1, 1, 2}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto out = Negotiate(c.host, 80, c.choice, c.reply);
    EXPECT_EQ(out.err.message(), c.want) << c.name;
  }
  // The long name is refused only after the greeting exchange.
  auto out = Negotiate(std::string(256, 'a'), 80, {5, 0}, {});
  EXPECT_EQ(out.sent, (Vec{5, 1, 0}));
}

TEST(DialRelay, RefusesBadDestinationsBeforeOpeningAStream) {
  asio::io_context io;
  auto [a, b] = base::ConnPair(io.get_executor());
  // Reader and writer are built on *a before a is moved into the session, since a is null
  // afterwards.
  auto reader = std::make_unique<base::BufferedReader>(*a, protocol::kReaderBufferSize);
  auto writer = std::make_unique<protocol::Writer>(*a);
  auto session = streammux::Session::NewClient(std::move(a), std::move(reader), std::move(writer));
  auto ctx = base::Context::Background(io.get_executor());
  struct Case {
    std::string address;
    std::string want;
  };
  // 0 is a number but no usable destination, "http" is not a number, and 65536 is one more than 16
  // bits can hold.
  const std::vector<Case> cases = {
      {"example.test:0", "invalid proxy destination port \"0\""},
      {"example.test:http", "invalid proxy destination port \"http\""},
      {"example.test:65536", "invalid proxy destination port \"65536\""},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await dialRelay(ctx, session, c.address);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
    auto r = co_await dialRelay(ctx, session, "no-port");
    // The next line reads r.error(), so the coroutine must stop here if the call succeeded.
    CO_ASSERT(!r.ok());
    // rfind from position 0 is a prefix test; the text after the colon comes from the address
    // parser and is not fixed here.
    EXPECT_EQ(r.error().message().rfind("invalid proxy destination \"no-port\": ", 0), 0u) << r.error();
    // No stream was opened, which shows that the address is checked first.
    EXPECT_EQ(session->stream_count(), 0u);
  }());
  session->Close();
}

// A client session over TLS to the relay double, and a loopback
// destination the double connects streams to: it reads everything and
// counts it.
class RelaySessionTest : public ::testing::Test {
 protected:
  using Relay = testing::ClientRelayFixture;

  void StartRelay(Relay::Options o) { relay_ = std::make_unique<Relay>(io_.get_executor(), ca_, std::move(o)); }

  // Connects and serves a session; the destination starts listening.
  awaitable<bool> Connect() {
    auto tls = securetls::ClientConfigPEM(ca_.cert_pem(), "localhost");
    if (!tls.ok()) co_return false;
    HelloParams hello{relay_->address(), "DE", "", "", "sid", "token", 10s};
    auto rc = co_await authenticateRelay(ctx_, hello, *tls);
    if (!rc.ok()) {
      ADD_FAILURE() << rc.error();
      co_return false;
    }
    auto writer = std::make_unique<protocol::Writer>(*rc->conn);
    session_ = streammux::Session::NewClient(std::move(rc->conn), std::move(rc->reader), std::move(writer));
    base::Spawn(io_.get_executor(), [s = session_]() -> awaitable<void> { (void)co_await s->Serve(); });
    auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
    if (!acc.ok()) co_return false;
    sink_ = std::move(*acc);
    destination_ = "127.0.0.1:" + std::to_string(sink_->local_endpoint().port());
    base::Spawn(io_.get_executor(), base::AcceptLoop(*sink_, [this](asio::ip::tcp::socket sock) {
      base::Spawn(io_.get_executor(), [this, c = std::make_shared<base::TcpConn>(std::move(sock))]() -> awaitable<void> {
        uint8_t buf[65536];
        for (;;) {
          auto n = co_await c->Read(asio::buffer(buf));
          if (!n.ok()) break;
          sunk_ += *n;
        }
      });
    }));
    co_return true;
  }
  void TearDown() override {
    if (session_) session_->Close();
    if (sink_) sink_->close();
    if (relay_) relay_->Stop();
    io_.restart();
    io_.run_for(100ms);
  }
  // The first DATA payload of each stream, by stream id.
  std::map<uint32_t, std::string> FirstData() const {
    std::map<uint32_t, std::string> first;
    for (const auto& f : relay_->frames()) {
      if (f.type == protocol::kData && !first.count(f.stream)) first[f.stream] = f.payload;
    }
    return first;
  }

  asio::io_context io_;
  std::shared_ptr<base::Context> ctx_ = base::Context::Background(io_.get_executor());
  testing::TestCA ca_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<streammux::Session> session_;
  std::unique_ptr<asio::ip::tcp::acceptor> sink_;
  std::string destination_;
  size_t sunk_ = 0;
};

// The request goes behind the greeting; a relay that refuses that gets the
// connection once more the negotiated way, and the relay connection keeps
// negotiating first from then on.
TEST_F(RelaySessionTest, PipelinedRequestAndItsFallback) {
  using P = Relay::Options::Pipelined;
  struct Case {
    const char* name;
    P relay;
    bool falls_back;
  };
  const Case cases[] = {
      {"relay reads ahead", P::kServe, false},
      {"relay ends the stream", P::kEndStream, true},
      {"relay refuses the method", P::kRefuseMethod, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay::Options o;
    o.pipelined = c.relay;
    StartRelay(o);
    RunAsync(io_, [&]() -> awaitable<void> {
      CO_ASSERT(co_await Connect());
      auto mode = std::make_shared<RelaySocks>();
      auto greeting = std::string("\x05\x01\x00", 3);
      auto request = EncodeSocksRequest("127.0.0.1", sink_->local_endpoint().port());
      CO_ASSERT(request.ok());
      std::string pipelined = greeting + std::string(request->begin(), request->end());
      for (int dial = 0; dial < 2; ++dial) {
        auto conn = co_await dialRelay(ctx_, session_, destination_, mode);
        CO_ASSERT(conn.ok());
        // The stream carries bytes to the destination.
        CO_ASSERT(!co_await (*conn)->WriteAll(asio::buffer("hello", 5)));
        while (sunk_ < 5u * (dial + 1)) co_await base::Sleep(2ms);
        (*conn)->Close();
      }
      EXPECT_EQ(relay_->connected(), 2u);
      EXPECT_EQ(mode->pipelined(), !c.falls_back);
      // Stream by stream, what the client's first DATA carried.
      std::map<uint32_t, std::string> want;
      if (c.falls_back) {
        want = {{1, pipelined}, {2, greeting}, {3, greeting}};
      } else {
        want = {{1, pipelined}, {2, pipelined}};
      }
      EXPECT_EQ(FirstData(), want);
    }());
    TearDown();
    session_.reset();
    sunk_ = 0;
  }
}

// The SOCKS5 front end answers the application's greeting itself and
// pipelines its request; the same fallback as for the client's own dials,
// shared by the relay connection.
TEST_F(RelaySessionTest, LocalSocksPipelinedAndItsFallback) {
  using P = Relay::Options::Pipelined;
  const std::pair<P, bool> cases[] = {{P::kServe, false}, {P::kEndStream, true}, {P::kRefuseMethod, true}};
  for (const auto& [relay, falls_back] : cases) {
    SCOPED_TRACE(static_cast<int>(relay));
    Relay::Options o;
    o.pipelined = relay;
    StartRelay(o);
    RunAsync(io_, [&]() -> awaitable<void> {
      CO_ASSERT(co_await Connect());
      auto mode = std::make_shared<RelaySocks>();
      auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
      CO_ASSERT(acc.ok());
      auto request = EncodeSocksRequest("127.0.0.1", sink_->local_endpoint().port());
      CO_ASSERT(request.ok());
      const std::string greeting("\x05\x01\x00", 3);
      const std::string pipelined = greeting + std::string(request->begin(), request->end());
      for (size_t n = 0; n < 2; ++n) {
        base::TcpConn app{asio::ip::tcp::socket(io_.get_executor())};
        co_await app.socket().async_connect((*acc)->local_endpoint(), use_nothrow);
        auto [ec, accepted] = co_await (*acc)->async_accept(use_nothrow);
        CO_ASSERT(!ec);
        base::Spawn(io_.get_executor(),
                    [this, mode, local = std::make_unique<base::TcpConn>(std::move(accepted))]() mutable
                    -> awaitable<void> { (void)co_await tunnel(ctx_, std::move(local), session_, mode); });
        uint8_t choice[2], reply[10];
        CO_ASSERT(!co_await app.WriteAll(asio::buffer(greeting)));
        CO_ASSERT(!co_await base::ReadFull(app, asio::buffer(choice)));
        EXPECT_EQ(Vec(choice, choice + 2), (Vec{5, 0}));
        CO_ASSERT(!co_await app.WriteAll(asio::buffer(*request)));
        CO_ASSERT(!co_await base::ReadFull(app, asio::buffer(reply)));
        EXPECT_EQ(reply[1], 0);
        CO_ASSERT(!co_await app.WriteAll(asio::buffer("hello", 5)));
        while (sunk_ < 5 * (n + 1)) co_await base::Sleep(2ms);
        // Nothing of the relay's answer to the greeting reached the application.
        uint8_t extra;
        app.SetReadDeadline(Clock::now() + 20ms);
        EXPECT_FALSE((co_await app.Read(asio::buffer(&extra, 1))).ok());
        app.Close();
      }
      EXPECT_EQ(mode->pipelined(), !falls_back);
      std::map<uint32_t, std::string> want = {{1, pipelined}, {2, pipelined}};
      if (falls_back) want = {{1, pipelined}, {2, greeting}, {3, greeting}};
      EXPECT_EQ(FirstData(), want);
    }());
    TearDown();
    session_.reset();
    sunk_ = 0;
  }
}

// An application that stalls in the exchange the client answers itself
// loses its connection at the limit; the relay never saw a stream.
TEST_F(RelaySessionTest, LocalSocksExchangeHasATimeLimit) {
  StartRelay({});
  RunAsync(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await Connect());
    auto mode = std::make_shared<RelaySocks>();
    mode->local_timeout = 100ms;
    auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
    CO_ASSERT(acc.ok());
    base::TcpConn app{asio::ip::tcp::socket(io_.get_executor())};
    co_await app.socket().async_connect((*acc)->local_endpoint(), use_nothrow);
    auto [ec, accepted] = co_await (*acc)->async_accept(use_nothrow);
    CO_ASSERT(!ec);
    Error result = Error::New("still running");
    base::Spawn(io_.get_executor(), [&, local = std::make_unique<base::TcpConn>(std::move(accepted))]() mutable
                -> awaitable<void> { result = co_await tunnel(ctx_, std::move(local), session_, mode); });
    uint8_t choice[2];
    CO_ASSERT(!co_await app.WriteAll(asio::buffer("\x05\x01\x00", 3)));
    CO_ASSERT(!co_await base::ReadFull(app, asio::buffer(choice)));
    // No request follows.
    auto t0 = Clock::now();
    uint8_t b;
    auto r = co_await app.Read(asio::buffer(&b, 1));
    EXPECT_FALSE(r.ok());
    EXPECT_GE(Clock::now() - t0, 50ms);
    while (result.message() == "still running") co_await base::Sleep(2ms);
    EXPECT_TRUE(result.Is(base::ErrorKind::kTimeout)) << result;
    EXPECT_EQ(relay_->frames_of(protocol::kOpen), 0u);
  }());
}

// Waits up to limit until cond holds; whether it does.
awaitable<bool> Eventually(std::function<bool()> cond, Clock::duration limit = 3s) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) co_return false;
    co_await base::Sleep(2ms);
  }
  co_return true;
}

// Shutdown while the relay has answered the pipelined greeting but not the
// request yet (its destination is slow): the tunnel ends at once instead of
// waiting for the relay, which would hold the program's exit.
TEST_F(RelaySessionTest, ShutdownDuringAPipelinedOpenEndsTheTunnel) {
  Relay::Options o;
  o.serve_socks = false;
  StartRelay(o);
  RunAsync(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await Connect());
    auto mode = std::make_shared<RelaySocks>();
    auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
    CO_ASSERT(acc.ok());
    base::TcpConn app{asio::ip::tcp::socket(io_.get_executor())};
    co_await app.socket().async_connect((*acc)->local_endpoint(), use_nothrow);
    auto [ec, accepted] = co_await (*acc)->async_accept(use_nothrow);
    CO_ASSERT(!ec);
    auto child = ctx_->Child();
    bool ended = false;
    base::Spawn(io_.get_executor(), [&, local = std::make_unique<base::TcpConn>(std::move(accepted))]() mutable
                -> awaitable<void> {
      (void)co_await tunnel(child, std::move(local), session_, mode);
      ended = true;
    });
    auto request = EncodeSocksRequest("127.0.0.1", 9);
    CO_ASSERT(request.ok());
    uint8_t choice[2];
    CO_ASSERT(!co_await app.WriteAll(asio::buffer("\x05\x01\x00", 3)));
    CO_ASSERT(!co_await base::ReadFull(app, asio::buffer(choice)));
    CO_ASSERT(!co_await app.WriteAll(asio::buffer(*request)));
    CO_ASSERT(co_await Eventually([&] { return relay_->frames_of(protocol::kData) > 0; }));
    CO_ASSERT(relay_->frames_of(protocol::kData) == 1u);
    const uint8_t no_auth[2] = {5, 0};
    CO_ASSERT(!co_await relay_->Inject(protocol::kData, 1, no_auth));
    co_await base::Sleep(50ms);
    EXPECT_FALSE(ended);
    child->Cancel();
    EXPECT_TRUE(co_await Eventually([&] { return ended; })) << "the tunnel waits for the relay's reply after shutdown";
    // The relay hears that the stream is gone, and shutdown is no reason
    // to try the negotiated way on a new stream.
    EXPECT_TRUE(co_await Eventually([&] { return relay_->frames_of(protocol::kClose) > 0; }));
    co_await base::Sleep(30ms);
    EXPECT_EQ(relay_->frames_of(protocol::kOpen), 1u);
    EXPECT_TRUE(mode->pipelined());
  }());
}

// The HTTP proxy's dial through the relay ends with shutdown too, the
// pipelined way and the negotiated way, rather than waiting for a relay that
// answered the greeting but not the request.
TEST_F(RelaySessionTest, ShutdownDuringADialEndsIt) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "negotiated");
    Relay::Options o;
    o.serve_socks = false;
    StartRelay(o);
    RunAsync(io_, [&]() -> awaitable<void> {
      CO_ASSERT(co_await Connect());
      auto mode = std::make_shared<RelaySocks>();
      if (!pipelined) mode->NegotiateFirst();
      auto child = ctx_->Child();
      bool ended = false;
      Result<base::ConnPtr> dialled = Error::New("not yet");
      base::Spawn(io_.get_executor(), [&]() -> awaitable<void> {
        dialled = co_await dialRelay(child, session_, "127.0.0.1:9", mode);
        ended = true;
      });
      CO_ASSERT(co_await Eventually([&] { return relay_->frames_of(protocol::kData) > 0; }));
      CO_ASSERT(relay_->frames_of(protocol::kData) == 1u);
      const uint8_t no_auth[2] = {5, 0};
      CO_ASSERT(!co_await relay_->Inject(protocol::kData, 1, no_auth));
      if (!pipelined) {
        // The request follows the answer to the greeting.
        CO_ASSERT(co_await Eventually([&] { return relay_->frames_of(protocol::kData) >= 2; }));
        CO_ASSERT(relay_->frames_of(protocol::kData) == 2u);
      }
      co_await base::Sleep(50ms);
      EXPECT_FALSE(ended);
      child->Cancel();
      EXPECT_TRUE(co_await Eventually([&] { return ended; })) << "the dial waits for the relay's reply after shutdown";
      CO_ASSERT(ended);
      EXPECT_FALSE(dialled.ok());
      EXPECT_TRUE(co_await Eventually([&] { return relay_->frames_of(protocol::kClose) > 0; }));
      // Shutdown is no verdict on pipelining: no second stream.
      co_await base::Sleep(30ms);
      EXPECT_EQ(relay_->frames_of(protocol::kOpen), 1u);
      EXPECT_EQ(mode->pipelined(), pipelined);
    }());
    TearDown();
    session_.reset();
  }
}

// Under a relay that grants credit back slowly, a local sender with bytes
// waiting fills every DATA frame, and never more frames than the window
// are in flight.
TEST_F(RelaySessionTest, FullFramesUnderASlowWindow) {
  Relay::Options o;
  o.ack_delay = 5ms;
  StartRelay(o);
  RunAsync(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await Connect());
    auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
    CO_ASSERT(acc.ok());
    auto app = std::make_unique<base::TcpConn>(asio::ip::tcp::socket(io_.get_executor()));
    co_await app->socket().async_connect((*acc)->local_endpoint(), use_nothrow);
    auto [ec, accepted] = co_await (*acc)->async_accept(use_nothrow);
    CO_ASSERT(!ec);
    base::Spawn(io_.get_executor(), [this, local = std::make_unique<base::TcpConn>(std::move(accepted))]() mutable
                                         -> awaitable<void> { (void)co_await tunnel(ctx_, std::move(local), session_); });
    // The application speaks SOCKS5 itself, through the tunnel.
    uint8_t choice[2], reply[10];
    CO_ASSERT(!co_await app->WriteAll(asio::buffer("\x05\x01\x00", 3)));
    CO_ASSERT(!co_await base::ReadFull(*app, asio::buffer(choice)));
    auto request = EncodeSocksRequest("127.0.0.1", sink_->local_endpoint().port());
    CO_ASSERT(request.ok());
    CO_ASSERT(!co_await app->WriteAll(asio::buffer(*request)));
    CO_ASSERT(!co_await base::ReadFull(*app, asio::buffer(reply)));
    constexpr size_t kUpload = 40 * protocol::kMaxPayload + 123;
    std::vector<uint8_t> upload(kUpload, 'u');
    CO_ASSERT(!co_await app->WriteAll(asio::buffer(upload)));
    while (sunk_ < kUpload) co_await base::Sleep(2ms);
    EXPECT_EQ(relay_->overruns(), 0u);
    std::vector<size_t> sizes;
    for (const auto& f : relay_->frames()) {
      if (f.type == protocol::kData && f.stream == 1) sizes.push_back(f.length);
    }
    // The greeting and the request, then the upload: the frames sent once
    // the first window was spent waited for credit while the sender's
    // bytes piled up, so each carries a whole 64 KiB.
    CO_ASSERT(sizes.size() > 2 + streammux::kInitialCredits);
    size_t total = 0;
    for (size_t i = 2; i < sizes.size(); ++i) total += sizes[i];
    EXPECT_EQ(total, kUpload);
    for (size_t i = 2 + streammux::kInitialCredits; i + 1 < sizes.size(); ++i) {
      EXPECT_EQ(sizes[i], protocol::kMaxPayload) << "frame " << i;
    }
    app->Close();
  }());
}

TEST(ConnectDestination, AddsPort443WhenMissing) {
  // A bare IPv6 address gains brackets, because its own colons could otherwise not be told from
  // the one before the port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.test:443", "example.test:443"},
      {"example.test", "example.test:443"},
      {"example.test:8443", "example.test:8443"},
      {"2001:db8::1", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConnectDestination(in), want) << in;
}

TEST(ListenLoopback, AcceptsOnlyLoopbackAndReportsBindFailures) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto none = listenLoopback(ex, "  ", "SOCKS listener");
  ASSERT_TRUE(none.ok());
  // White space alone counts as switched off: success, but no acceptor.
  EXPECT_EQ(*none, nullptr);
  // Port 0 lets the system choose a free port, so these cases do not depend on what else is
  // running.
  for (std::string addr : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    auto l = listenLoopback(ex, addr, "SOCKS listener");
    EXPECT_TRUE(l.ok()) << addr << ": " << l.error();
  }
  // ":0" has no host and binds to all interfaces, so it is refused like 0.0.0.0.
  for (std::string addr : {"0.0.0.0:0", ":0"}) {
    auto l = listenLoopback(ex, addr, "HTTP proxy");
    ASSERT_FALSE(l.ok()) << addr;
    EXPECT_EQ(l.error().message(), "the local HTTP proxy must bind to a loopback address");
  }
  // first has to stay open until the second attempt, as it is what keeps the port taken.
  auto first = listenLoopback(ex, "127.0.0.1:0", "SOCKS listener");
  ASSERT_TRUE(first.ok());
  std::string taken = "127.0.0.1:" + std::to_string((*first)->local_endpoint().port());
  auto second = listenLoopback(ex, taken, "SOCKS listener");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": bind: address already in use");
}

TEST(SessionID, Is32URLSafeCharactersAndFresh) {
  auto a = newSessionID();
  auto b = newSessionID();
  ASSERT_TRUE(a.ok() && b.ok());
  // 24 bytes are eight groups of three, each giving four characters.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  for (char c : *a + *b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

// A half-closing local side still receives everything the remote sends.
TEST(CopyBoth, HalfCloseKeepsTheOtherDirection) {
  asio::io_context io;
  // Bytes travel from local_app through local and remote to remote_peer and back; copyBoth joins
  // the two inner ends.
  auto [local_app, local] = base::ConnPair(io.get_executor());
  auto [remote, remote_peer] = base::ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    // Starting with an error means that the last check can pass only if copyBoth has assigned its
    // own result.
    Error result = Error::New("not finished");
    bool done = false;
    asio::co_spawn(
        io,
        [&, l = local.get(), r = remote.get()]() -> awaitable<void> {
          result = co_await copyBoth(*l, *r);
          done = true;
        },
        asio::detached);
    std::string req = "request";
    EXPECT_FALSE(co_await local_app->WriteAll(asio::buffer(req)));
    EXPECT_FALSE(co_await local_app->CloseWrite());
    char buf[64];
    auto n = co_await base::ReadFull(*remote_peer, asio::buffer(buf, req.size()));
    EXPECT_FALSE(n);
    // The half-close reached the remote side.
    EXPECT_TRUE((co_await remote_peer->Read(asio::buffer(buf))).error().Is(base::ErrorKind::kEOF));
    // More than nine 32 KiB copy buffers, so the answer needs many rounds after the request side
    // has already ended.
    std::string big(300000, 'r');
    EXPECT_FALSE(co_await remote_peer->WriteAll(asio::buffer(big)));
    // This gives the second direction its EOF. copyBoth passes it on to local_app, which ends the
    // read loop below.
    remote_peer->Close();
    std::string got;
    for (;;) {
      auto r = co_await local_app->Read(asio::buffer(buf));
      if (!r.ok()) break;
      got.append(buf, *r);
    }
    EXPECT_EQ(got.size(), big.size());
    while (!done) co_await base::Sleep(1ms);
    EXPECT_FALSE(result) << result;
  }());
}

// The direction that fails first explains the end, and both directions stop.
TEST(CopyBoth, FirstFailureEndsBothDirections) {
  asio::io_context io;
  auto [local_app, local] = base::ConnPair(io.get_executor());
  auto [remote, remote_peer] = base::ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    // The remote side goes quiet past its deadline; the local side is idle.
    remote->SetReadDeadline(Clock::now() + 20ms);
    // The read from remote times out first and closes both connections. That ends the idle read
    // from local, whose error comes second and is not kept.
    Error result = co_await copyBoth(*local, *remote);
    EXPECT_TRUE(result.Is(base::ErrorKind::kTimeout)) << result;
    char c;
    // The application's side sees an ordinary end of data, not the timeout.
    auto r = co_await local_app->Read(asio::buffer(&c, 1));
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kEOF)) << r.error();
  }());
}

// A remote side that breaks must not reach the local application as a
// clean end: it gets the bytes that came, then a reset instead of a FIN. A
// remote that ends cleanly still gives a FIN.
TEST(CopyBoth, BrokenRemoteResetsTheLocalConnection) {
  struct Case {
    const char* name;
    bool remote_resets;
  };
  const Case cases[] = {{"clean end", false}, {"reset", true}};
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto ctx = base::Context::Background(io.get_executor());
  auto dial = [&]() -> awaitable<std::pair<base::ConnPtr, base::ConnPtr>> {
    auto c = co_await base::DialTCP(ctx, base::EndpointText(acc.local_endpoint()), 5s, std::chrono::seconds(0));
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    EXPECT_TRUE(c.ok() && !ec);
    co_return std::pair<base::ConnPtr, base::ConnPtr>(std::move(*c), std::make_unique<base::TcpConn>(std::move(s)));
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto [local_app, local] = co_await dial();
      auto [remote, remote_peer] = co_await dial();
      bool copied = false;
      asio::co_spawn(
          io,
          [&, l = local.get(), r = remote.get()]() -> awaitable<void> {
            (void)co_await copyBoth(*l, *r);
            copied = true;
          },
          asio::detached);
      std::string part(5000, 'p');
      EXPECT_FALSE(co_await remote_peer->WriteAll(asio::buffer(part)));
      co_await base::Sleep(20ms);  // the bytes go ahead of the end
      if (k.remote_resets) {
        remote_peer->Abort();
      } else {
        EXPECT_FALSE(co_await remote_peer->CloseWrite());
      }
      std::string got;
      Error end;
      char buf[4096];
      for (;;) {
        auto r = co_await local_app->Read(asio::buffer(buf));
        if (!r.ok()) {
          end = r.error();
          break;
        }
        got.append(buf, *r);
      }
      EXPECT_EQ(got.size(), part.size()) << k.name;
      if (k.remote_resets) {
        EXPECT_EQ(end.code(), asio::error::connection_reset) << k.name << ": " << end;
      } else {
        EXPECT_TRUE(end.Is(base::ErrorKind::kEOF)) << k.name << ": " << end;
      }
      local_app->Close();
      remote_peer->Close();
      while (!copied) co_await base::Sleep(1ms);
      local.reset();
      remote.reset();
    }
  }());
}

}  // namespace
}  // namespace korvel::client
