#include "internal/client/client.h"

#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/client/http_proxy.h"
#include "internal/testing/async_test.h"

namespace korvel::client {
namespace {

using testing::RunAsync;
using tcp = asio::ip::tcp;
using Vec = std::vector<uint8_t>;
using namespace std::chrono_literals;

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
            if (n.ok()) out.sent.insert(out.sent.end(), buf, buf + *n);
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
      co_await base::Sleep(5ms);
      co_return out;
    }());
  }
};

TEST_F(SocksConnectTest, SendsGreetingThenRequest) {
  auto out = Negotiate("192.0.2.7", 443, {5, 0}, {5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  EXPECT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.sent, (Vec{5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 1, 187}));
  EXPECT_EQ(out.next, 0xAB);
}

TEST_F(SocksConnectTest, ReadsExactlyTheBoundAddress) {
  struct Case {
    const char* name;
    Vec reply;
  };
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
  auto reader = std::make_unique<base::BufferedReader>(*a, protocol::kReaderBufferSize);
  auto writer = std::make_unique<protocol::Writer>(*a);
  auto session = streammux::Session::NewClient(std::move(a), std::move(reader), std::move(writer));
  auto ctx = base::Context::Background(io.get_executor());
  struct Case {
    std::string address;
    std::string want;
  };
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
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().message().rfind("invalid proxy destination \"no-port\": ", 0), 0u) << r.error();
    EXPECT_EQ(session->stream_count(), 0u);
  }());
  session->Close();
}

TEST(ConnectDestination, AddsPort443WhenMissing) {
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
  EXPECT_EQ(*none, nullptr);
  for (std::string addr : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    auto l = listenLoopback(ex, addr, "SOCKS listener");
    EXPECT_TRUE(l.ok()) << addr << ": " << l.error();
  }
  for (std::string addr : {"0.0.0.0:0", ":0"}) {
    auto l = listenLoopback(ex, addr, "HTTP proxy");
    ASSERT_FALSE(l.ok()) << addr;
    EXPECT_EQ(l.error().message(), "the local HTTP proxy must bind to a loopback address");
  }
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
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  for (char c : *a + *b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

// A half-closing local side still receives everything the remote sends.
TEST(CopyBoth, HalfCloseKeepsTheOtherDirection) {
  asio::io_context io;
  auto [local_app, local] = base::ConnPair(io.get_executor());
  auto [remote, remote_peer] = base::ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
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
    std::string big(300000, 'r');
    EXPECT_FALSE(co_await remote_peer->WriteAll(asio::buffer(big)));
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
    Error result = co_await copyBoth(*local, *remote);
    EXPECT_TRUE(result.Is(base::ErrorKind::kTimeout)) << result;
    char c;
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
