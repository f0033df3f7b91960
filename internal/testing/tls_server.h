// A TLS server on loopback for tests: accepts, completes the handshake and
// hands each connection to a handler coroutine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/securetls/tls_conn.h"
#include "internal/testing/certs.h"

namespace korvel::testing {

class TlsTestServer {
 public:
  using Handler = std::function<awaitable<void>(std::unique_ptr<securetls::TlsConn>)>;

  // Listens on 127.0.0.1 (or bind_host) with an ephemeral port. With
  // tls12_only the server offers nothing newer than TLS 1.2.
  TlsTestServer(Executor ex, const KeyPair& cert, Handler handler, bool tls12_only = false,
                const std::string& bind_host = "127.0.0.1");
  ~TlsTestServer();

  uint16_t port() const { return port_; }
  std::string address() const;
  int handshakes() const { return *handshakes_; }
  int resumed() const { return *resumed_; }
  void Stop();

 private:
  awaitable<void> AcceptLoop();
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::string host_;
  uint16_t port_ = 0;
  std::shared_ptr<int> handshakes_ = std::make_shared<int>(0);
  std::shared_ptr<int> resumed_ = std::make_shared<int>(0);
};

}  // namespace korvel::testing
