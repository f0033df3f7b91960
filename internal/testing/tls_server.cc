/*
 * Listens on a port the system picks and serves TLS connections to a handler. The constructor
 * loads the certificate, binds, and starts the accept loop, which gives each connection its own
 * coroutine for handshake and handler. The counters are shared with those coroutines, so they stay
 * valid after the server object is gone.
 */
#include "internal/testing/tls_server.h"

#include "internal/base/conn.h"

namespace korvel::testing {

using asio::ip::tcp;

TlsTestServer::TlsTestServer(Executor ex, const KeyPair& cert, Handler handler, bool tls12_only,
                             const std::string& bind_host)
    : ctx_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
      acceptor_(ex),
      handler_(std::move(handler)),
      host_(bind_host) {
  ctx_->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx_->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
  tcp::endpoint ep(asio::ip::make_address(bind_host), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Binding to port 0 left the choice to the system, so the real port is known only now.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, AcceptLoop(), asio::detached);
}

TlsTestServer::~TlsTestServer() { Stop(); }

// Ends accepting only; connections already accepted run on.
void TlsTestServer::Stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string TlsTestServer::address() const {
  // An IPv6 host needs brackets: "::1" with port 4433 gives "[::1]:4433".
  return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + std::to_string(port_)
                                              : host_ + ":" + std::to_string(port_);
}

awaitable<void> TlsTestServer::AcceptLoop() {
  // Captures by value so connections outlive a stopped server object.
  auto ctx = ctx_;
  auto handler = handler_;
  auto handshakes = handshakes_;
  auto resumed = resumed_;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
    // Closing the acceptor fails the pending accept, which ends the loop here without touching
    // members again.
    if (ec) co_return;
    asio::co_spawn(
        sock.get_executor(),
        [ctx, handler, handshakes, resumed, s = std::move(sock)]() mutable -> awaitable<void> {
          auto conn = std::make_unique<securetls::TlsConn>(std::move(s), *ctx, ctx);
          // Bounds the handshake, so a silent client cannot hold the coroutine; lifted before the
          // handler takes over.
          conn->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
          base::Error err = co_await conn->Handshake(securetls::TlsConn::Stream::server);
          if (err) co_return;
          conn->SetReadDeadline(Clock::time_point::max());
          ++*handshakes;
          if (conn->SessionReused()) ++*resumed;
          if (handler) co_await handler(std::move(conn));
        },
        asio::detached);
  }
}

}  // namespace korvel::testing
