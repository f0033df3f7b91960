#include "internal/securetls/client.h"

#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "internal/testing/tls_server.h"

namespace korvel::securetls {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;
using testing::TestCA;
using testing::TlsTestServer;

const char kKeyOnly[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
    "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
    "1RTwjmYSi9R5zpBnRBpB6O3L8T4nCX3DF4vHD6gEkzHd+a5lAvw8Jg7S\n"
    "-----END PRIVATE KEY-----\n";

TEST(ClientConfig, CertificateTexts) {
  TestCA ca;
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string pem;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"one cert among other blocks", "junk text\n" + std::string(kKeyOnly) + ca.cert_pem() + "more junk\n", ""},
      {"private key only", kKeyOnly, "CA file contains no valid certificates"},
      {"empty", "", "CA file contains no valid certificates"},
      {"broken certificate block",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "CA file contains no valid certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClientConfig(dir.Write("ca.pem", c.pem), "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
  std::string missing = (dir.path() / "missing.pem").string();
  auto m = ClientConfig(missing, "");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "read CA certificate: open " + missing + ": no such file or directory");
}

// Dials the server and reads one byte, which also lets session tickets in.
awaitable<base::Error> DialAndRead(std::string address, Config cfg) {
  auto ctx = base::Context::Background(co_await asio::this_coro::executor);
  auto conn = co_await DialTLS(ctx, address, cfg, 5s, 30s);
  if (!conn.ok()) co_return conn.error();
  char b;
  auto n = co_await (*conn)->Read(asio::buffer(&b, 1));
  if (!n.ok()) co_return n.error();
  co_return base::Error();
}

TlsTestServer::Handler SendOneByte() {
  return [](std::unique_ptr<TlsConn> c) -> awaitable<void> {
    co_await c->WriteAll(asio::buffer("x", 1));
    char b;
    co_await c->Read(asio::buffer(&b, 1));  // until the client goes away
  };
}

TEST(DialTLS, VerificationCases) {
  TestCA ca, other_ca("Other CA");
  auto localhost = ca.Issue({"localhost"});
  auto ip_cert = ca.Issue({"127.0.0.1"});
  auto relay_name = ca.Issue({"relay.test"});
  auto foreign = other_ca.Issue({"localhost", "127.0.0.1"});
  struct Case {
    std::string name;
    testing::KeyPair cert;
    bool tls12_only;
    std::string host;  // dialled host
    std::string override_name;
    bool ok;
  };
  const Case cases[] = {
      {"dns name", localhost, false, "localhost", "", true},
      {"ip certificate with empty override", ip_cert, false, "127.0.0.1", "", true},
      {"dns certificate dialled by ip", localhost, false, "127.0.0.1", "", false},
      {"override names the certificate", relay_name, false, "127.0.0.1", "relay.test", true},
      {"wrong override", localhost, false, "localhost", "other.test", false},
      {"tls 1.2 only server", localhost, true, "localhost", "", false},
      {"unknown authority", foreign, false, "localhost", "", false},
      // Hosts OpenSSL cannot check must fail, not go unchecked.
      {"override with an IPv6 zone", localhost, false, "localhost", "fe80::1%lo", false},
      {"override with an encoded IPv6 zone", localhost, false, "localhost", "fe80::1%251", false},
      {"override with a NUL", localhost, false, "localhost", std::string("localhost\0.other.test", 21), false},
      {"override with a trailing dot", relay_name, false, "127.0.0.1", "relay.test.", true},
      {"override in capitals", relay_name, false, "127.0.0.1", "RELAY.TEST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TlsTestServer server(io.get_executor(), c.cert, SendOneByte(), c.tls12_only);
    auto cfg = ClientConfigPEM(ca.cert_pem(), c.override_name);
    ASSERT_TRUE(cfg.ok());
    auto err = RunAsync(io, DialAndRead(c.host + ":" + std::to_string(server.port()), *cfg));
    EXPECT_EQ(!err, c.ok) << err;
  }
}

TEST(DialTLS, SecondConnectionResumesSession) {
  TestCA ca;
  asio::io_context io;
  TlsTestServer server(io.get_executor(), ca.Issue({"localhost"}), SendOneByte());
  auto cfg = ClientConfigPEM(ca.cert_pem(), "");
  ASSERT_TRUE(cfg.ok());
  std::string addr = "localhost:" + std::to_string(server.port());
  EXPECT_FALSE(RunAsync(io, DialAndRead(addr, *cfg)));
  EXPECT_GE(CachedSessions(*cfg), 1u);
  EXPECT_FALSE(RunAsync(io, DialAndRead(addr, *cfg)));
  EXPECT_EQ(server.handshakes(), 2);
  EXPECT_EQ(server.resumed(), 1);
}

// A server that leaves the choice to the client ends up with the quickest
// suite, as the relay does.
TEST(DialTLS, ServerTakesTheClientsFirstSuite) {
  TestCA ca;
  asio::io_context io;
  TlsTestServer server(io.get_executor(), ca.Issue({"localhost"}), SendOneByte());
  auto cfg = ClientConfigPEM(ca.cert_pem(), "");
  ASSERT_TRUE(cfg.ok());
  std::string addr = "localhost:" + std::to_string(server.port());
  auto suite = RunAsync(io, [&]() -> awaitable<std::string> {
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    auto conn = co_await DialTLS(ctx, addr, *cfg, 5s, 30s);
    if (!conn.ok()) co_return conn.error().message();
    co_return SSL_CIPHER_get_name(SSL_get_current_cipher((*conn)->native()));
  }());
  EXPECT_EQ(suite, "TLS_AES_128_GCM_SHA256");
}

// Socket options reach a TLS connection's own socket: the relay link's
// bound on unacknowledged bytes is set through the connection it is.
TEST(DialTLS, UnackedLimitReachesTheTlsSocket) {
  TestCA ca;
  asio::io_context io;
  TlsTestServer server(io.get_executor(), ca.Issue({"localhost"}), SendOneByte());
  auto cfg = ClientConfigPEM(ca.cert_pem(), "");
  ASSERT_TRUE(cfg.ok());
  std::string addr = "localhost:" + std::to_string(server.port());
  auto limit = RunAsync(io, [&]() -> awaitable<std::string> {
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    auto conn = co_await DialTLS(ctx, addr, *cfg, 5s, 30s);
    if (!conn.ok()) co_return conn.error().message();
    if (base::Error e = base::SetUnackedLimit(**conn, 20s)) co_return e.message();
    auto got = base::UnackedLimit((*conn)->NativeSocket());
    if (!got.ok()) co_return got.error().message();
    co_return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*got).count()) + "s";
  }());
  EXPECT_EQ(limit, "20s");
}

TEST(DialTLS, SilentServerTimesOut) {
  asio::io_context io;
  auto acceptor = base::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.ok());
  TestCA ca;
  auto cfg = ClientConfigPEM(ca.cert_pem(), "");
  std::string addr = "127.0.0.1:" + std::to_string((*acceptor)->local_endpoint().port());
  auto err = RunAsync(io, [&]() -> awaitable<base::Error> {
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    auto r = co_await DialTLS(ctx, addr, *cfg, 200ms, 30s);
    co_return r.ok() ? base::Error() : r.error();
  }());
  EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout)) << err;
}

}  // namespace
}  // namespace korvel::securetls
