// The local HTTP/1.1 proxy front end. CONNECT requests become tunnels over
// a dialled connection once the destination is reached; other requests with
// an absolute http URL are forwarded by our own HTTP client, whose
// connections also come from the dial function and are kept for reuse.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/memory.h"

namespace korvel::client {

using base::Error;
using base::Result;

inline constexpr Clock::duration kHeaderTimeout = std::chrono::seconds(10);
inline constexpr Clock::duration kClientIdleTimeout = std::chrono::seconds(90);
inline constexpr Clock::duration kPoolIdleTimeout = std::chrono::seconds(60);
// An origin that accepts and then says nothing would hold a relay stream,
// and a slot of a capped exit, for as long as the client waits.
inline constexpr Clock::duration kOriginHandshakeTimeout = std::chrono::seconds(30);
inline constexpr Clock::duration kResponseHeadTimeout = std::chrono::seconds(60);
// After an answer that ends a client connection, what the client still
// sends is read and dropped for at most this long and this much.
inline constexpr Clock::duration kLingerTime = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = 1 << 20;
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kUnreachableText = "KorvelProxy could not reach the destination\n";

// Connects to "host:port"; the HTTP proxy's only way to a destination
// (https origins get TLS on top of what it returns).
using DialFunc =
    std::function<awaitable<Result<base::ConnPtr>>(std::shared_ptr<base::Context>, std::string address)>;

struct HTTPProxyTimeouts {
  Clock::duration header = kHeaderTimeout;
  Clock::duration client_idle = kClientIdleTimeout;
  Clock::duration pool_idle = kPoolIdleTimeout;
  Clock::duration origin_handshake = kOriginHandshakeTimeout;
  Clock::duration response_head = kResponseHeadTimeout;
};

// Whom the forwarding client trusts for https origins; null for the
// platform's default roots.
using OriginTLS = std::shared_ptr<boost::asio::ssl::context>;

class OriginPool;

class HTTPProxy : public std::enable_shared_from_this<HTTPProxy> {
 public:
  // The proxy with its forwarding client; every connection comes from dial.
  static std::shared_ptr<HTTPProxy> New(Executor ex, DialFunc dial, HTTPProxyTimeouts t = {}, OriginTLS tls = nullptr);
  ~HTTPProxy();

  // Serves connections accepted from acc until Close or until acc is
  // closed. A failed accept is retried after a pause, so no error comes
  // back.
  awaitable<Error> Serve(asio::ip::tcp::acceptor& acc);
  // Closes every client connection the server still manages (not taken-over
  // CONNECT tunnels), the destination connections forwarding requests and
  // the idle ones. Idempotent.
  void Close();

  size_t idle_destinations() const;

  // Serves one client connection as Serve does an accepted one, until it
  // closes, idles out or becomes a tunnel.
  awaitable<void> ServeConn(base::ConnPtr conn);

 private:
  HTTPProxy(Executor ex, DialFunc dial, HTTPProxyTimeouts t, OriginTLS tls);
  class ConnState;
  // dial_, once more after closing the kept connections when it failed
  // while some were kept: an exit at its connection cap refuses the open,
  // and our own idle streams may be what fills it.
  awaitable<Result<base::ConnPtr>> DialWithRoom(std::shared_ptr<base::Context> ctx, const std::string& address);

  Executor ex_;
  DialFunc dial_;
  HTTPProxyTimeouts timeouts_;
  OriginTLS tls_;
  std::shared_ptr<base::Context> ctx_;
  std::shared_ptr<base::TrimAfterBurst> trim_;
  std::set<base::Conn*> managed_;
  // Destination connections a forwarded request is using right now.
  std::set<base::Conn*> in_use_;
  std::shared_ptr<OriginPool> pool_;
  bool closed_ = false;

  friend class ConnState;
};

// The CONNECT destination: host as given, ":443" added when no port is
// named (a bare IPv6 address is bracketed first).
std::string ConnectDestination(std::string_view host);

}  // namespace korvel::client
