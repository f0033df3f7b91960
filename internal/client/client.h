// The consumer client: authenticates to the relay once, multiplexes every
// local connection over that one connection, and offers a SOCKS5 front end
// (bytes passed through raw) and an HTTP/HTTPS proxy front end (streams
// negotiated with SOCKS5 toward the relay). It does not reconnect: when the
// relay connection ends, Run ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/securetls/client.h"
#include "internal/streammux/session.h"

namespace korvel::client {

using base::Error;
using base::Result;

inline constexpr Clock::duration kRelayHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::seconds kRelayKeepAlive{30};
inline constexpr size_t kSessionIDBytes = 24;
// A local read fills a whole DATA frame when that much is waiting (a read
// takes what is there and never waits for more): each credit toward the
// relay then carries all it may.
inline constexpr size_t kCopyBufferSize = protocol::kMaxPayload;
inline constexpr size_t kMaxSocksHostname = 255;
// Time a local application has for its SOCKS5 greeting and request when
// the client answers the greeting itself.
inline constexpr Clock::duration kLocalSocksTimeout = std::chrono::seconds(30);
// When the relay link is found dead, how long HTTP requests that it failed
// have to write their 502 before the proxy closes every client connection.
inline constexpr Clock::duration kAnswerGrace = std::chrono::milliseconds(500);
// Period of the usage line, written only when bytes moved since the last one.
inline constexpr Clock::duration kUsageInterval = std::chrono::seconds(5);

struct Options {
  std::string relay_address;
  std::string token;
  std::string country;
  std::string city;
  std::string exit_id;
  securetls::Config tls;
  std::string socks_listen;
  std::string http_listen;
  base::LogFunc log;
  // Bounds connecting and the hello exchange; shortened only by tests.
  Clock::duration handshake_timeout = kRelayHandshakeTimeout;
  // How the relay session notices a dead link; shortened only by tests.
  protocol::KeepAliveTimes keepalive = streammux::kKeepAliveTimes;
};

// Runs the client until ctx is cancelled (returns no error) or the relay
// session ends or start-up fails (returns the error).
awaitable<Error> Run(std::shared_ptr<base::Context> ctx, Options opts);

struct RelayConn {
  std::unique_ptr<securetls::TlsConn> conn;
  std::unique_ptr<base::BufferedReader> reader;  // 8192 bytes, may hold early frames
};

struct HelloParams {
  std::string address;
  std::string country;  // already upper case
  std::string city;
  std::string exit_id;
  std::string session_id;
  std::string token;
  Clock::duration timeout = kRelayHandshakeTimeout;
};

// Connects to the relay over TLS and exchanges the hello lines, always
// asking for a multiplexed session; the connection is returned only when
// the relay accepted it with flow control.
awaitable<Result<RelayConn>> authenticateRelay(std::shared_ptr<base::Context> ctx, HelloParams p,
                                               const securetls::Config& tls);

// 24 random bytes as unpadded URL-safe base64: 32 characters.
Result<std::string> newSessionID();

// Opens a loopback-only TCP listener; an address that is empty after
// trimming gives no listener and no error. label names it in the error.
Result<std::unique_ptr<asio::ip::tcp::acceptor>> listenLoopback(Executor ex, const std::string& address,
                                                                const std::string& label);

class RelaySocks;

// Carries one accepted SOCKS connection over a new stream until both
// directions end, one fails, or ctx is cancelled. Without mode the
// application's bytes pass unchanged; with it, the client answers a
// greeting that offers "no authentication" itself and pipelines the
// request as mode says (see RelaySocks).
awaitable<Error> tunnel(std::shared_ptr<base::Context> ctx, base::ConnPtr local,
                        std::shared_ptr<streammux::Session> session, std::shared_ptr<RelaySocks> mode = nullptr);

// Copies both ways; a clean end of one direction half-closes the other side
// and leaves the other direction running, a failure aborts both (Abort).
// Returns the first error, after both directions have stopped.
awaitable<Error> copyBoth(base::Conn& local, base::Conn& remote);

// How one relay connection takes the SOCKS5 CONNECT of the client's own
// streams. The request goes right behind the greeting (two round trips to
// the first byte instead of three: the only method offered is "no
// authentication"), until the relay once ends a stream or refuses the
// method before it answered such a request; from then on, for the life of
// the connection, the greeting's answer comes first.
class RelaySocks {
 public:
  bool pipelined() const { return pipelined_; }
  void NegotiateFirst() { pipelined_ = false; }
  // What a local application has for the greeting and request the client
  // answers itself; shortened only by tests.
  Clock::duration local_timeout = kLocalSocksTimeout;

 private:
  bool pipelined_ = true;
};

// Opens a stream and negotiates a SOCKS5 CONNECT to address ("host:port")
// with the relay; the stream then carries the destination's bytes. With
// mode, the request is pipelined as mode says, and a refused pipelined
// request is tried once more on a new stream the negotiated way (which
// mode then keeps); without it, the negotiated way only.
awaitable<Result<base::ConnPtr>> dialRelay(std::shared_ptr<base::Context> ctx,
                                           std::shared_ptr<streammux::Session> session, std::string address,
                                           std::shared_ptr<RelaySocks> mode = nullptr);

// The SOCKS5 client side of one stream: greeting, CONNECT request, reply.
awaitable<Error> socksConnect(base::Conn& stream, std::string_view host, uint16_t port);

// The same with the request sent right behind the greeting. refused is
// set when the relay ended the stream or refused the method before it
// answered the request: the relay may not take pipelined requests.
struct PipelinedSocks {
  Error error;
  bool refused = false;
};
awaitable<PipelinedSocks> socksConnectPipelined(base::Conn& stream, std::string_view host, uint16_t port);

// The CONNECT request bytes for host and port (IPv4, mapped IPv6 as IPv4,
// IPv6, or a name of 1 to 255 bytes).
Result<std::vector<uint8_t>> EncodeSocksRequest(std::string_view host, uint16_t port);

}  // namespace korvel::client
