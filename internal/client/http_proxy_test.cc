// The HTTP front end against hostile clients and origins, in process: a
// scripted origin on loopback, dialled directly instead of through a relay.
#include "internal/client/http_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/base/async.h"
#include "internal/base/net.h"
#include "internal/base/strings.h"
#include "internal/client/origin_pool.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "internal/testing/tls_server.h"

namespace korvel::client {
namespace {

using testing::RunAsync;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Reads up to and including the blank line after a header; leftover bytes
// stay in `in`. Empty when the connection ended first.
awaitable<std::string> ReadHead(base::Conn& c, std::string& in) {
  char buf[16384];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await c.Read(asio::buffer(buf));
    if (!n.ok()) co_return "";
    in.append(buf, *n);
  }
  std::string head = in.substr(0, end + 4);
  in.erase(0, end + 4);
  co_return head;
}

// Everything until the peer closes (or resets) the connection.
awaitable<std::string> ReadToEnd(base::Conn& c, std::string in = {}) {
  char buf[16384];
  for (;;) {
    auto n = co_await c.Read(asio::buffer(buf));
    if (!n.ok()) co_return in;
    in.append(buf, *n);
  }
}

std::string Path(const std::string& head) {
  auto sp = head.find(' ');
  auto rest = head.substr(sp + 1);
  return rest.substr(0, rest.find(' '));
}

// A destination connection that holds one of the exit's slots until it is
// closed, as a relay stream does.
class SlotConn final : public base::Conn {
 public:
  SlotConn(base::ConnPtr inner, int& live) : inner_(std::move(inner)), live_(live) { ++live_; }
  ~SlotConn() override { Close(); }
  awaitable<Result<size_t>> Read(asio::mutable_buffer b) override { return inner_->Read(b); }
  awaitable<Error> Write(std::span<const asio::const_buffer> b) override { return inner_->Write(b); }
  awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    if (std::exchange(closed_, true)) return;
    --live_;
    inner_->Close();
  }
  bool Reusable() override { return !closed_ && inner_->Reusable(); }
  Executor executor() override { return inner_->executor(); }

 private:
  base::ConnPtr inner_;
  int& live_;
  bool closed_ = false;
};

class HTTPProxyTest : public ::testing::Test {
 protected:
  // The origin's answer to one request on one connection; returns false to
  // end that connection.
  using Script = std::function<awaitable<bool>(base::TcpConn& c, const std::string& head, std::string& in)>;

  explicit HTTPProxyTest(HTTPProxyTimeouts timeouts = {}) : front_(io, {asio::ip::make_address("127.0.0.1"), 0}), origin_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    // https origins are trusted through the test CA only.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->add_certificate_authority(asio::buffer(ca.cert_pem()));
    tls->set_verify_mode(asio::ssl::verify_peer);
    proxy_ = HTTPProxy::New(
        io.get_executor(),
        [this](std::shared_ptr<base::Context> ctx, std::string address) -> awaitable<Result<base::ConnPtr>> {
          if (reroute) address = reroute(address);
          // A capped exit refuses opens beyond its slots.
          if (exit_cap > 0 && live_streams >= exit_cap) {
            ++refused_opens;
            co_return Error::New("relay could not open destination (SOCKS status 1)");
          }
          auto c = co_await base::DialTCP(ctx, address, 5s, std::chrono::seconds(0));
          if (!c.ok()) co_return c.error();
          if (exit_cap > 0) co_return base::ConnPtr(std::make_unique<SlotConn>(std::move(*c), live_streams));
          co_return base::ConnPtr(std::move(*c));
        },
        timeouts, tls);
    base::Spawn(io.get_executor(), [this]() -> awaitable<void> { (void)co_await proxy_->Serve(front_); });
    base::Spawn(io.get_executor(), AcceptOrigin());
  }
  ~HTTPProxyTest() override {
    proxy_->Close();
    boost::system::error_code ec;
    origin_.close(ec);
    front_.close(ec);
    io.restart();
    io.run_for(100ms);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(origin_.local_endpoint().port()); }

  // Paths without a script get "origin saw <path>".
  void On(const std::string& path, Script s) { scripts_[path] = std::move(s); }

  awaitable<std::unique_ptr<base::TcpConn>> Client() {
    auto c = co_await base::DialTCP(base::Context::Background(io.get_executor()),
                                    "127.0.0.1:" + std::to_string(front_.local_endpoint().port()), 5s,
                                    std::chrono::seconds(0));
    EXPECT_TRUE(c.ok());
    co_return std::move(*c);
  }

  // One plain GET on a new connection; the whole reply.
  awaitable<std::string> Get(const std::string& path) {
    auto c = co_await Client();
    std::string req = "GET " + origin() + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
    co_return co_await ReadToEnd(*c);
  }

  // Writes data in pieces until the peer stops taking it or limit is
  // reached; the number of bytes taken.
  static awaitable<size_t> Flood(base::Conn& c, std::string prefix, char fill, size_t limit) {
    if (co_await c.WriteAll(asio::buffer(prefix))) co_return 0;
    std::string piece(64 * 1024, fill);
    size_t sent = prefix.size();
    while (sent < limit) {
      if (co_await c.WriteAll(asio::buffer(piece))) break;
      sent += piece.size();
    }
    co_return sent;
  }

  testing::TestCA ca;
  asio::io_context io;
  // Where every dial goes instead, as a hostile exit would decide.
  std::function<std::string(const std::string&)> reroute;
  int origin_requests = 0;
  int exit_cap = 0;  // 0: every open succeeds
  int live_streams = 0;
  int refused_opens = 0;
  size_t idle_destinations() const { return proxy_->idle_destinations(); }
  void closeProxy() { proxy_->Close(); }

 private:
  awaitable<void> AcceptOrigin() {
    for (;;) {
      auto [ec, s] = co_await origin_.async_accept(use_nothrow);
      if (ec) co_return;
      base::Spawn(io.get_executor(), ServeOrigin(std::make_unique<base::TcpConn>(std::move(s))));
    }
  }
  awaitable<void> ServeOrigin(std::unique_ptr<base::TcpConn> c) {
    std::string in;
    for (;;) {
      std::string head = co_await ReadHead(*c, in);
      if (head.empty()) co_return;
      ++origin_requests;
      std::string path = Path(head);
      if (auto it = scripts_.find(path); it != scripts_.end()) {
        if (!co_await it->second(*c, head, in)) co_return;
        continue;
      }
      std::string body = "origin saw " + path + "\n";
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (co_await c->WriteAll(asio::buffer(out))) co_return;
    }
  }

  tcp::acceptor front_;
  tcp::acceptor origin_;
  std::shared_ptr<HTTPProxy> proxy_;
  std::map<std::string, Script> scripts_;
};

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Beast throws for a field value of 65,534 bytes or more; the front end must
// refuse such headers on either side without the exception reaching the
// event loop (RunAsync would rethrow it), and keep serving.
TEST_F(HTTPProxyTest, OversizedHeaderFieldsAreRefusedNotThrown) {
  for (size_t n : {size_t(65533), size_t(65534), size_t(1) << 20}) {
    On("/big-response-" + std::to_string(n), [n](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
      std::string out = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(n, 'v') + "\r\nContent-Length: 0\r\n\r\n";
      (void)co_await c.WriteAll(asio::buffer(out));
      co_return false;
    });
  }
  RunAsync(io, [&]() -> awaitable<void> {
    for (size_t n : {size_t(65533), size_t(65534), size_t(1) << 20}) {
      auto c = co_await Client();
      std::string req = "GET " + origin() + "/big-request HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'v') + "\r\n\r\n";
      std::string reply;
      base::Spawn(io.get_executor(), [&c, req]() -> awaitable<void> { (void)co_await c->WriteAll(asio::buffer(req)); });
      reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 431 ")) << n << ": " << reply.substr(0, 40);

      reply = co_await Get("/big-response-" + std::to_string(n));
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 502 ")) << n << ": " << reply.substr(0, 40);

      reply = co_await Get("/next");
      EXPECT_NE(reply.find("origin saw /next\n"), std::string::npos) << n << ": " << reply;
    }
  }());
}

// A client that writes its whole request before it reads (as curl does)
// must get the error answer, not a reset: the proxy stops sending, then
// reads and drops what still comes before it closes.
TEST_F(HTTPProxyTest, ErrorAnswersReachAClientStillSending) {
  const std::string big(1 << 20, 'v');
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"1 MiB header field", "GET " + origin() + "/x HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"bad chunk framing, then more", "POST " + origin() + "/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + big,
       "HTTP/1.1 400 "},
      {"1 MiB body for an unreachable origin",
       "POST http://127.0.0.1:1/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "HTTP/1.1 502 "},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      Error we = co_await c->WriteAll(asio::buffer(k.request));
      EXPECT_FALSE(we) << k.name << ": " << we;
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, k.status_line)) << k.name << ": " << reply.substr(0, 40);
    }
  }(), std::chrono::seconds(30));
}

// A chunk-size line or trailer section that never ends is cut off at the
// buffer bound instead of growing the proxy's memory for as long as the peer
// sends.
TEST_F(HTTPProxyTest, EndlessChunkFramingEndsTheConnection) {
  constexpr size_t kFlood = 64u << 20;
  // Far below the flood, above what loopback socket buffers can soak up.
  constexpr size_t kMostTaken = 16u << 20;
  struct Case {
    const char* name;
    std::string framing;  // after the header; then the fill never ends
  };
  const std::vector<Case> cases = {
      {"chunk line", "1;ext="},
      {"trailer", "1\r\na\r\n0\r\nX-Trailer: "},
  };
  for (const auto& k : cases) {
    std::string path = std::string("/endless-response-") + (k.name[0] == 'c' ? "line" : "trailer");
    auto taken = std::make_shared<size_t>(0);
    On(path, [framing = k.framing, taken](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
      *taken = co_await Flood(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + framing, 'a', kFlood);
      co_return false;
    });
    RunAsync(io, [&]() -> awaitable<void> {
      // Request side: 400, and the proxy stopped reading long before the end.
      auto c = co_await Client();
      size_t sent = 0;
      std::string head = "POST " + origin() + "/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      base::Spawn(io.get_executor(), [&]() -> awaitable<void> { sent = co_await Flood(*c, head + k.framing, 'a', kFlood); });
      std::string reply = co_await ReadToEnd(*c);
      while (sent == 0) co_await base::Sleep(1ms);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 400 ")) << k.name << ": " << reply.substr(0, 40);
      EXPECT_LT(sent, kMostTaken) << k.name;

      // Response side: the head went out, then the connection ends without
      // a complete body.
      reply = co_await Get(path);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << k.name;
      EXPECT_EQ(reply.find("\r\n0\r\n\r\n"), std::string::npos) << k.name;
      while (*taken == 0) co_await base::Sleep(1ms);
      EXPECT_LT(*taken, kMostTaken) << k.name;
    }(), std::chrono::seconds(60));
  }
}

// Only a final chunked tells where a request body ends. Anything else would
// let the body be read as a second request.
TEST_F(HTTPProxyTest, TransferCodingsOtherThanAFinalChunkedAreNotImplemented) {
  std::string seen_head, seen_body;
  On("/upload", [&](base::TcpConn& c, const std::string& head, std::string& in) -> awaitable<bool> {
    seen_head = head;
    char buf[4096];
    while (in.find("0\r\n\r\n") == std::string::npos) {
      auto n = co_await c.Read(asio::buffer(buf));
      if (!n.ok()) co_return false;
      in.append(buf, *n);
    }
    seen_body = in;
    in.clear();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
    co_return !co_await c.WriteAll(asio::buffer(out));
  });
  struct Case {
    std::string coding;
    std::string body;  // as sent
    int status;
    std::string forwarded_coding;
  };
  const std::vector<Case> cases = {
      {"gzip", "hello", 501, ""},
      {"gzip, chunked", "5\r\nhello\r\n0\r\n\r\n", 200, "gzip, chunked"},
      {"chunked, gzip", "5\r\nhello\r\n0\r\n\r\n", 501, ""},
      {"identity", "hello", 501, ""},
      {"chunked", "5\r\nhello\r\n0\r\n\r\n", 200, "chunked"},
      // Two fields with another between them: one list, gzip then chunked.
      {"gzip\r\nX-Between: 1\r\nTransfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", 200, "gzip, chunked"},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      seen_head.clear();
      seen_body.clear();
      int before = origin_requests;
      auto c = co_await Client();
      // A second request rides behind the body: it must never be taken as
      // one of its own.
      std::string req = "POST " + origin() + "/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + k.coding +
                        "\r\n\r\n" + k.body + "GET " + origin() + "/smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 " + std::to_string(k.status) + " ")) << k.coding << ": " << reply;
      if (k.status == 501) {
        EXPECT_EQ(origin_requests, before) << k.coding;
        EXPECT_EQ(reply.find("origin saw"), std::string::npos) << k.coding;
        continue;
      }
      EXPECT_NE(seen_head.find("\r\nTransfer-Encoding: " + k.forwarded_coding + "\r\n"), std::string::npos)
          << k.coding << ": " << seen_head;
      EXPECT_EQ(seen_body, "5\r\nhello\r\n0\r\n\r\n") << k.coding;
      // The request behind the body is a request of its own.
      EXPECT_NE(reply.find("origin saw /smuggled\n"), std::string::npos) << k.coding << ": " << reply;
    }
  }());
}

// A destination connection that switched protocols, or that still holds
// bytes nobody asked for, never serves another request.
TEST_F(HTTPProxyTest, UpgradedOrDirtyConnectionsAreNotReused) {
  On("/upgrade", [](base::TcpConn& c, const std::string&, std::string& in) -> awaitable<bool> {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nUPGRADED\n";
    if (co_await c.WriteAll(asio::buffer(out))) co_return false;
    // Now another protocol: an echo.
    char buf[4096];
    if (!in.empty() && co_await c.WriteAll(asio::buffer(in))) co_return false;
    for (;;) {
      auto n = co_await c.Read(asio::buffer(buf));
      if (!n.ok()) co_return false;
      if (co_await c.WriteAll(asio::buffer(buf, *n))) co_return false;
    }
  });
  On("/dirty", [](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirty\n";
    if (co_await c.WriteAll(asio::buffer(out))) co_return false;
    co_await base::Sleep(20ms);
    std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstray\n";
    co_return !co_await c.WriteAll(asio::buffer(stray));
  });
  RunAsync(io, [&]() -> awaitable<void> {
    auto up = co_await Client();
    std::string req = "GET " + origin() + "/upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
    EXPECT_FALSE(co_await up->WriteAll(asio::buffer(req)));
    std::string in;
    std::string head = co_await ReadHead(*up, in);
    EXPECT_TRUE(StartsWith(head, "HTTP/1.1 101 ")) << head;
    char buf[64];
    while (in.size() < 9) {
      auto n = co_await up->Read(asio::buffer(buf));
      if (!n.ok()) break;
      in.append(buf, *n);
    }
    EXPECT_EQ(in, "UPGRADED\n");

    // Another client, same origin, while the upgraded connection lives.
    std::string reply = co_await Get("/second");
    EXPECT_NE(reply.find("origin saw /second\n"), std::string::npos) << reply;

    // The upgraded connection still carries its own protocol.
    EXPECT_FALSE(co_await up->WriteAll(asio::buffer("ping", 4)));
    auto n = co_await up->Read(asio::buffer(buf));
    EXPECT_TRUE(n.ok() && std::string(buf, *n) == "ping");

    reply = co_await Get("/dirty");
    EXPECT_NE(reply.find("dirty\n"), std::string::npos) << reply;
    co_await base::Sleep(100ms);  // the stray answer lands on the idle connection
    reply = co_await Get("/after-dirty");
    EXPECT_NE(reply.find("origin saw /after-dirty\n"), std::string::npos) << reply;
  }());
}

// Absolute https URLs reach the origin over TLS with the name checked; a
// certificate that does not name the host, or that nobody we trust signed,
// is a destination we could not reach.
TEST_F(HTTPProxyTest, HttpsURLsAreForwardedOverTLS) {
  testing::TestCA stranger;
  auto serve = [](std::unique_ptr<securetls::TlsConn> conn) -> awaitable<void> {
    std::string in;
    for (;;) {
      std::string head = co_await ReadHead(*conn, in);
      if (head.empty()) co_return;
      std::string body = "secure " + Path(head) + "\n";
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (co_await conn->WriteAll(asio::buffer(out))) co_return;
    }
  };
  testing::TlsTestServer trusted(io.get_executor(), ca.Issue({"localhost"}), serve);
  testing::TlsTestServer untrusted(io.get_executor(), stranger.Issue({"localhost"}), serve);
  struct Case {
    std::string url;
    std::string want;  // the start of the reply
  };
  std::string port = std::to_string(trusted.port());
  const std::vector<Case> cases = {
      {"https://localhost:" + port + "/one", "secure /one\n"},
      // The pooled TLS connection serves the next request.
      {"https://localhost:" + port + "/two", "secure /two\n"},
      {"https://127.0.0.1:" + port + "/misnamed", "HTTP/1.1 502 "},
      {"https://localhost:" + std::to_string(untrusted.port()) + "/untrusted", "HTTP/1.1 502 "},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto conn = co_await Client();
      std::string req = "GET " + c.url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      EXPECT_FALSE(co_await conn->WriteAll(asio::buffer(req)));
      std::string reply = co_await ReadToEnd(*conn);
      if (StartsWith(c.want, "HTTP/")) {
        EXPECT_TRUE(StartsWith(reply, c.want)) << c.url << ": " << reply;
      } else {
        EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << c.url << ": " << reply;
        EXPECT_NE(reply.find("\r\n\r\n" + c.want), std::string::npos) << c.url << ": " << reply;
      }
    }
    EXPECT_EQ(trusted.handshakes(), 1);
  }());
}

// Fields for one hop (credentials for this proxy, connection options, and
// whatever Connection names) never reach the origin, over http or https;
// an upgrade keeps Upgrade and its Connection option.
TEST_F(HTTPProxyTest, HopByHopFieldsStayHere) {
  std::string seen;
  auto record = [&seen](base::Conn& c, const std::string& head) -> awaitable<bool> {
    seen = head;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
    co_return !co_await c.WriteAll(asio::buffer(out));
  };
  On("/plain", [&record](base::TcpConn& c, const std::string& head, std::string&) { return record(c, head); });
  testing::TlsTestServer secure(io.get_executor(), ca.Issue({"localhost"}),
                                [&record](std::unique_ptr<securetls::TlsConn> conn) -> awaitable<void> {
                                  std::string in;
                                  std::string head = co_await ReadHead(*conn, in);
                                  if (!head.empty()) (void)co_await record(*conn, head);
                                });
  const std::string hop =
      "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\nProxy-Connection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\nTE: trailers\r\nTrailer: X-Checksum\r\nUpgrade: h2c\r\n"
      "Connection: close, X-Hop\r\nConnection: x-other\r\nX-Hop: 1\r\nX-Other: 2\r\nX-Kept: 3\r\n";
  struct Case {
    std::string url;
    std::string fields;
    std::vector<std::string> want;    // in the origin's head
    std::vector<std::string> absent;  // field names, case-insensitively
  };
  const std::vector<std::string> hop_names = {"proxy-authorization", "proxy-connection", "keep-alive", "te:",
                                              "trailer",             "upgrade",          "connection", "x-hop",
                                              "x-other"};
  const std::vector<Case> cases = {
      {origin() + "/plain", hop, {"\r\nX-Kept: 3\r\n"}, hop_names},
      {"https://localhost:" + std::to_string(secure.port()) + "/secure", hop, {"\r\nX-Kept: 3\r\n"}, hop_names},
      {origin() + "/plain", "Connection: Upgrade\r\nUpgrade: test\r\nKeep-Alive: 1\r\n",
       {"\r\nConnection: Upgrade\r\n", "\r\nUpgrade: test\r\n"}, {"keep-alive"}},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      seen.clear();
      auto c = co_await Client();
      std::string req = "GET " + k.url + " HTTP/1.1\r\nHost: x\r\n" + k.fields + "\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string in;
      std::string head = co_await ReadHead(*c, in);
      EXPECT_TRUE(StartsWith(head, "HTTP/1.1 200 ")) << k.url << ": " << head;
      std::string lower = base::ToLower(seen);
      for (const auto& w : k.want) EXPECT_NE(seen.find(w), std::string::npos) << k.url << " lacks " << w << ": " << seen;
      for (const auto& a : k.absent) {
        EXPECT_EQ(lower.find("\r\n" + a), std::string::npos) << k.url << " has " << a << ": " << seen;
      }
    }
  }());
}

// A body that runs to the end of an https connection is complete only when
// the origin said so with close_notify. A bare FIN may come from anyone on
// the way: the client must see a cut, never a final chunk.
TEST_F(HTTPProxyTest, HttpsBodyWithoutCloseNotifyIsCut) {
  auto serve = [](std::unique_ptr<securetls::TlsConn> conn) -> awaitable<void> {
    std::string in;
    std::string head = co_await ReadHead(*conn, in);
    if (head.empty()) co_return;
    std::string out = "HTTP/1.1 200 OK\r\n\r\nfirst part\n";
    if (co_await conn->WriteAll(asio::buffer(out))) co_return;
    if (Path(head) == "/cut") SSL_set_quiet_shutdown(conn->native(), 1);  // no close_notify
    conn->Close();
  };
  testing::TlsTestServer origin(io.get_executor(), ca.Issue({"localhost"}), serve);
  struct Case {
    std::string path;
    bool complete;
  };
  const std::vector<Case> cases = {{"/clean", true}, {"/cut", false}};
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      std::string req = "GET https://localhost:" + std::to_string(origin.port()) + k.path +
                        " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << k.path << ": " << reply;
      EXPECT_NE(reply.find("first part\n"), std::string::npos) << k.path << ": " << reply;
      EXPECT_EQ(reply.ends_with("\r\n0\r\n\r\n"), k.complete) << k.path << ": " << reply;
    }
  }());
}

// A body that ends with the connection is complete only when the origin
// ended it cleanly. After a reset, an HTTP/1.1 client misses the final chunk
// and an HTTP/1.0 one, which knows no other end, gets a reset too.
TEST_F(HTTPProxyTest, ResetOriginEndsAClosingBodyWithAReset) {
  for (const char* path : {"/fin", "/reset"}) {
    On(path, [](base::TcpConn& c, const std::string& head, std::string&) -> awaitable<bool> {
      std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'b');
      if (co_await c.WriteAll(asio::buffer(out))) co_return false;
      co_await base::Sleep(20ms);  // the body goes ahead of the end
      if (Path(head) == "/reset") {
        c.Abort();
      } else {
        (void)co_await c.CloseWrite();
      }
      co_return false;
    });
  }
  struct Case {
    const char* path;
    const char* version;
    bool complete;
  };
  const Case cases[] = {
      {"/fin", "1.1", true}, {"/reset", "1.1", false}, {"/fin", "1.0", true}, {"/reset", "1.0", false}};
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      std::string name = std::string(k.path) + " HTTP/" + k.version;
      auto c = co_await Client();
      std::string req = "GET " + origin() + k.path + " HTTP/" + k.version + "\r\nHost: x\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string reply;
      Error end;
      char buf[16384];
      for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n.ok()) {
          end = n.error();
          break;
        }
        reply.append(buf, *n);
      }
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << name << ": " << reply.substr(0, 200);
      EXPECT_NE(reply.find(std::string(5000, 'b')), std::string::npos) << name;
      if (std::string_view(k.version) == "1.1") {
        EXPECT_EQ(reply.ends_with("\r\n0\r\n\r\n"), k.complete) << name;
      }
      EXPECT_EQ(end.Is(base::ErrorKind::kEOF), k.complete) << name << ": " << end;
    }
  }());
}

// An exit may route an https request to any origin it likes: only the
// certificate check stands between it and the client. Whatever form the host
// takes, a certificate for another name is never accepted; an IPv6 zone,
// which no certificate can name, is refused outright.
TEST_F(HTTPProxyTest, HttpsHostFormsNeverSkipTheCertificateCheck) {
  auto serve = [](std::unique_ptr<securetls::TlsConn> conn) -> awaitable<void> {
    std::string in;
    if ((co_await ReadHead(*conn, in)).empty()) co_return;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nimpostor\n";
    (void)co_await conn->WriteAll(asio::buffer(out));
  };
  testing::TlsTestServer impostor(io.get_executor(), ca.Issue({"other.test", "203.0.113.9"}), serve);
  reroute = [&impostor](const std::string&) { return impostor.address(); };
  struct Case {
    std::string request_line;
    std::string want;  // the start of the reply
  };
  const std::vector<Case> cases = {
      {"GET https://[fe80::1%25eth0]/ HTTP/1.1", "HTTP/1.1 400 "},
      {"GET https://[2001:db8::1%251]:443/ HTTP/1.1", "HTTP/1.1 400 "},
      {"GET https://[fe80::1%eth0]/ HTTP/1.1", "HTTP/1.1 400 "},
      {"CONNECT [fe80::1%25eth0]:443 HTTP/1.1", "HTTP/1.1 400 "},
      {"CONNECT fe80::1%eth0 HTTP/1.1", "HTTP/1.1 400 "},
      {"GET https://[::ffff:198.51.100.7]/ HTTP/1.1", "HTTP/1.1 502 "},
      {"GET https://[::ffff:203.0.113.9]/ HTTP/1.1", "HTTP/1.1 502 "},
      {"GET https://198.51.100.7/ HTTP/1.1", "HTTP/1.1 502 "},
      {"GET https://origin.test./ HTTP/1.1", "HTTP/1.1 502 "},
      {"GET https://ORIGIN.TEST/ HTTP/1.1", "HTTP/1.1 502 "},
      {"GET https://other.test.evil/ HTTP/1.1", "HTTP/1.1 502 "},
      // The certificate's own name, however written, is accepted.
      {"GET https://OTHER.test./ HTTP/1.1", "HTTP/1.1 200 "},
      {"GET https://203.0.113.9/ HTTP/1.1", "HTTP/1.1 200 "},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      std::string req = k.request_line + "\r\nHost: x\r\nConnection: close\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, k.want)) << k.request_line << ": " << reply;
      if (!StartsWith(k.want, "HTTP/1.1 200 ")) {
        EXPECT_EQ(reply.find("impostor"), std::string::npos) << k.request_line;
      }
    }
  }());
}

// Answers an HTTP client has to read past or through: a run of interim
// answers, an empty gzip body. Each exchange is followed by another request
// on the same client connection, which must still be served.
TEST_F(HTTPProxyTest, InterimAnswersAndEmptyGzipBodies) {
  auto answer = [](std::string out) {
    return [out](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
      co_return !co_await c.WriteAll(asio::buffer(out));
    };
  };
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  On("/five-interim", answer(repeat(interim, 5) + ok));
  // Never a final answer for the client to wait for.
  On("/six-interim", answer(repeat(interim, 6) + ok));
  On("/empty-gzip", answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  struct Case {
    std::string path;
    std::string status_line;
    std::string body_end;  // how the client's copy of the body ends
  };
  const std::vector<Case> cases = {
      {"/five-interim", "HTTP/1.1 200 ", "\r\n\r\nok\n"},
      {"/six-interim", "HTTP/1.1 502 ", kUnreachableText.data()},
      {"/empty-gzip", "HTTP/1.1 200 ", "\r\n\r\n0\r\n\r\n"},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      std::string req = "GET " + origin() + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n" + "GET " + origin() +
                        "/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, k.status_line)) << k.path << ": " << reply;
      auto next = reply.find("HTTP/1.1 200 OK", 1);
      EXPECT_NE(next, std::string::npos) << k.path << ": " << reply;
      if (next == std::string::npos) continue;
      EXPECT_TRUE(reply.substr(0, next).ends_with(k.body_end)) << k.path << ": " << reply;
      EXPECT_TRUE(reply.ends_with("origin saw /next\n")) << k.path << ": " << reply;
    }
  }());
}

// A kept origin connection can end just as a request goes out on it. A
// request that may be repeated goes once more on a new connection; one with
// a body, one the origin had begun to answer, or a second failure is a 502.
// A kept connection the origin ended while idle is never used at all.
TEST_F(HTTPProxyTest, RepeatableRequestsSurviveAKeptConnectionsEnd) {
  std::map<std::string, int> seen;
  auto fail_first = [&seen](std::string first_answer) {
    return [&seen, first_answer](base::TcpConn& c, const std::string& head, std::string& in) -> awaitable<bool> {
      std::string path = Path(head);
      if (++seen[path] == 1 || path == "/always-dropped") {
        if (!first_answer.empty()) (void)co_await c.WriteAll(asio::buffer(first_answer));
        co_return false;
      }
      in.clear();
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nretried\n";
      co_return !co_await c.WriteAll(asio::buffer(out));
    };
  };
  On("/dropped", fail_first(""));
  On("/timed-out", fail_first("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  On("/always-dropped", fail_first(""));
  On("/post-dropped", fail_first(""));
  On("/begun-then-dropped", fail_first("HTTP/1.1 102 Processing\r\n\r\n"));
  // Answers, then ends the kept connection while it is idle.
  On("/warm-then-close", [](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nwarm!\n";
    if (co_await c.WriteAll(asio::buffer(out))) co_return false;
    co_await base::Sleep(20ms);
    co_return false;
  });
  On("/post", [&seen](base::TcpConn& c, const std::string&, std::string& in) -> awaitable<bool> {
    ++seen["/post"];
    char buf[64];
    while (in.size() < 4) {
      auto n = co_await c.Read(asio::buffer(buf));
      if (!n.ok()) co_return false;
      in.append(buf, *n);
    }
    in.erase(0, 4);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nposted\n";
    co_return !co_await c.WriteAll(asio::buffer(out));
  });
  struct Case {
    std::string warm;  // leaves one kept connection to the origin
    std::string method;
    std::string path;
    std::string want;  // the start of the reply
    int origin_saw;
  };
  const std::vector<Case> cases = {
      {"/warm", "GET", "/dropped", "HTTP/1.1 200 ", 2},
      {"/warm", "GET", "/timed-out", "HTTP/1.1 200 ", 2},
      {"/warm", "GET", "/always-dropped", "HTTP/1.1 502 ", 2},
      {"/warm", "POST", "/post-dropped", "HTTP/1.1 502 ", 1},
      {"/warm", "GET", "/begun-then-dropped", "HTTP/1.1 502 ", 1},
      {"/warm-then-close", "POST", "/post", "HTTP/1.1 200 ", 1},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      std::string reply = co_await Get(k.warm);
      EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << k.warm << ": " << reply;
      EXPECT_EQ(idle_destinations(), 1u) << k.path;
      co_await base::Sleep(100ms);  // an origin that ends it has done so
      auto c = co_await Client();
      std::string req = k.method + " " + origin() + k.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
      req += k.method == "POST" ? "Content-Length: 4\r\n\r\ndata" : "\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      reply = co_await ReadToEnd(*c);
      EXPECT_TRUE(StartsWith(reply, k.want)) << k.path << ": " << reply;
      EXPECT_EQ(seen[k.path], k.origin_saw) << k.path;
    }
  }());
}

// A request waiting on an origin that does not answer, or that stopped in
// the middle of its body, ends when the client leaves (resets its
// connection) or the proxy closes: the origin sees its connection closed.
TEST_F(HTTPProxyTest, RequestsWaitingOnAnOriginEndWithTheClientOrTheProxy) {
  std::map<std::string, bool> waiting, saw_close;
  auto stall = [&](std::string first) {
    return [&, first](base::TcpConn& c, const std::string& head, std::string&) -> awaitable<bool> {
      std::string path = Path(head);
      if (!first.empty() && co_await c.WriteAll(asio::buffer(first))) co_return false;
      waiting[path] = true;
      char buf[256];
      for (;;) {
        auto n = co_await c.Read(asio::buffer(buf));
        if (!n.ok()) break;
      }
      saw_close[path] = true;
      co_return false;
    };
  };
  On("/silent", stall(""));
  On("/silent-2", stall(""));
  On("/stalled-body", stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"));
  On("/silent-fin", stall(""));
  enum Leaves { kReset, kFin, kProxyCloses };
  struct Case {
    std::string path;
    Leaves how;
    std::string reply;  // what the client got before the end
  };
  const std::vector<Case> cases = {
      {"/silent", kReset, ""},
      {"/stalled-body", kReset, "first part"},
      // With no request sent ahead, the end of the client's sending is a
      // client that gave up (curl --max-time does just that).
      {"/silent-fin", kFin, ""},
      // Last: the proxy is closed for good.
      {"/silent-2", kProxyCloses, ""},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      std::string req = "GET " + origin() + k.path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      while (!waiting[k.path]) co_await base::Sleep(1ms);
      if (k.how == kProxyCloses) {
        closeProxy();
        std::string reply = co_await ReadToEnd(*c);
        EXPECT_EQ(reply, k.reply) << k.path;
      } else {
        std::string got;
        while (!k.reply.empty() && got.find(k.reply) == std::string::npos) {
          char buf[256];
          auto n = co_await c->Read(asio::buffer(buf));
          if (!n.ok()) break;
          got.append(buf, *n);
        }
        EXPECT_NE(got.find(k.reply), std::string::npos) << k.path << ": " << got;
        if (k.how == kFin) {
          EXPECT_FALSE(co_await c->CloseWrite());
        } else {
          c->socket().set_option(asio::socket_base::linger(true, 0));  // a reset
          c->Close();
        }
      }
      while (!saw_close[k.path]) co_await base::Sleep(1ms);
    }
  }(), std::chrono::seconds(10));
}

// A request sent ahead, while the origin still works on the one before, is
// no sign that the client left: the slow answer still comes, and the next
// one after it, also when the client ends its sending behind them.
TEST_F(HTTPProxyTest, RequestsSentAheadAreNotTakenForTheClientLeaving) {
  On("/slow", [](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
    co_await base::Sleep(200ms);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nslow\n";
    co_return !co_await c.WriteAll(asio::buffer(out));
  });
  struct Case {
    const char* name;
    bool next;           // a second request follows the slow one
    bool together;       // both go at once, else the next 50 ms later
    bool then_end;       // the client ends its sending after its requests
  };
  const std::vector<Case> cases = {
      {"sent while the origin works", true, false, false},
      {"sent together, then ended", true, true, true},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& k : cases) {
      auto c = co_await Client();
      std::string first = "GET " + origin() + "/slow HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string next = "GET " + origin() + "/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      if (k.next && k.together) {
        std::string both = first + next;
        EXPECT_FALSE(co_await c->WriteAll(asio::buffer(both)));
      } else {
        EXPECT_FALSE(co_await c->WriteAll(asio::buffer(first)));
        if (k.next) {
          co_await base::Sleep(50ms);
          EXPECT_FALSE(co_await c->WriteAll(asio::buffer(next)));
        }
      }
      if (k.then_end) {
        EXPECT_FALSE(co_await c->CloseWrite());
      }
      std::string reply = co_await ReadToEnd(*c);
      EXPECT_NE(reply.find("\r\n\r\nslow\n"), std::string::npos) << k.name << ": " << reply;
      if (k.next && !k.together) {
        // In order, behind the slow answer.
        EXPECT_GT(reply.find("origin saw /next\n"), reply.find("\r\n\r\nslow\n")) << reply;
        EXPECT_NE(reply.find("origin saw /next\n"), std::string::npos) << reply;
      }
    }
  }());
}

// One page from each of more hosts than a capped exit has slots: the kept
// connections of earlier pages fill the exit, and the next open is refused
// until they go. Plain GETs and CONNECT tunnels both make room.
TEST_F(HTTPProxyTest, KeptConnectionsMakeRoomAtACappedExit) {
  exit_cap = 3;
  reroute = [this](const std::string&) { return origin().substr(7); };
  RunAsync(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      auto c = co_await Client();
      std::string host = "h" + std::to_string(i) + ".test";
      std::string req = "GET http://" + host + "/page HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string in;
      std::string head = co_await ReadHead(*c, in);
      EXPECT_TRUE(StartsWith(head, "HTTP/1.1 200 ")) << host << ": " << head;
      EXPECT_LE(idle_destinations(), kPoolMaxIdle);
    }
    EXPECT_GT(refused_opens, 0);  // the cap was reached, and room was made
    EXPECT_GT(idle_destinations(), 0u);
    auto c = co_await Client();
    std::string req = "CONNECT tunnel.test:80 HTTP/1.1\r\nHost: tunnel.test:80\r\n\r\n";
    EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
    std::string in;
    EXPECT_EQ(co_await ReadHead(*c, in), kConnectEstablished);
    EXPECT_EQ(idle_destinations(), 0u);
  }());
}

// An origin that resets its connection in the middle of an answer: the
// client must see a cut, never a complete body. A close-delimited body (an
// HTTP/1.0 client) looks whole after a FIN, so the client gets a reset;
// a chunked one also lacks its last chunk.
TEST_F(HTTPProxyTest, AnswersCutByTheOriginReachTheClientCut) {
  const std::string part(5000, 'b');
  On("/reset", [&](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
    std::string out = "HTTP/1.0 200 OK\r\n\r\n" + part;
    (void)co_await c.WriteAll(asio::buffer(out));
    co_await base::Sleep(50ms);
    c.socket().set_option(asio::socket_base::linger(true, 0));
    c.Close();
    co_return false;
  });
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    RunAsync(io, [&]() -> awaitable<void> {
      auto c = co_await Client();
      std::string req = "GET " + origin() + "/reset " + version + "\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string got;
      base::Error end;
      char buf[16384];
      for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n.ok()) {
          end = n.error();
          break;
        }
        got.append(buf, *n);
      }
      EXPECT_NE(got.find(part.substr(0, 100)), std::string::npos) << version;
      EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << version;
      EXPECT_FALSE(end.Is(base::ErrorKind::kEOF)) << version << ": " << end;
    }());
  }
}

// Short limits on an origin that accepts and then says nothing.
class StalledOriginTest : public HTTPProxyTest {
 protected:
  static HTTPProxyTimeouts Short() {
    HTTPProxyTimeouts t;
    t.origin_handshake = 300ms;
    t.response_head = 300ms;
    return t;
  }
  StalledOriginTest() : HTTPProxyTest(Short()) {}
};

// A silent origin gets the limits on its TLS handshake and on the head of
// its answer: the client gets 502 and the origin's connection (a relay
// stream, a slot of the exit) is let go. A client that gives up during the
// handshake takes the origin connection with it at once.
TEST_F(StalledOriginTest, SilentOriginsAreGivenUpAtTheirLimits) {
  bool origin_closed = false;
  On("/silent", [&](base::TcpConn& c, const std::string&, std::string&) -> awaitable<bool> {
    char buf[256];
    while ((co_await c.Read(asio::buffer(buf))).ok()) {
    }
    origin_closed = true;
    co_return false;
  });
  // The origin's reader waits for a request head a ClientHello never ends.
  std::string https = "https://127.0.0.1:" + origin().substr(origin().rfind(':') + 1);
  RunAsync(io, [&]() -> awaitable<void> {
    for (const std::string& url : {origin() + "/silent", https + "/handshake"}) {
      auto c = co_await Client();
      std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
      std::string in;
      std::string head = co_await ReadHead(*c, in);
      EXPECT_TRUE(StartsWith(head, "HTTP/1.1 502 ")) << url << ": " << head;
    }
    EXPECT_TRUE(origin_closed);
    EXPECT_EQ(idle_destinations(), 0u);
  }(), std::chrono::seconds(10));
}

class GivingUpClientTest : public HTTPProxyTest {
 protected:
  static HTTPProxyTimeouts Long() {
    HTTPProxyTimeouts t;
    t.origin_handshake = std::chrono::hours(1);
    return t;
  }
  GivingUpClientTest() : HTTPProxyTest(Long()) {}
};

TEST_F(GivingUpClientTest, ClientThatEndsDuringTheTLSHandshakeTakesTheOriginWithIt) {
  // A raw origin that takes the ClientHello and never answers.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  bool origin_closed = false;
  base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
    auto [ec, s] = co_await silent.async_accept(use_nothrow);
    if (ec) co_return;
    base::TcpConn c(std::move(s));
    char buf[4096];
    while ((co_await c.Read(asio::buffer(buf))).ok()) {
    }
    origin_closed = true;
  });
  RunAsync(io, [&]() -> awaitable<void> {
    auto c = co_await Client();
    std::string req = "GET https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                      "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_FALSE(co_await c->WriteAll(asio::buffer(req)));
    co_await base::Sleep(100ms);
    EXPECT_FALSE(co_await c->CloseWrite());
    while (!origin_closed) co_await base::Sleep(1ms);
  }(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvel::client
