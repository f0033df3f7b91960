// Dialling and listening on TCP with the programs' error texts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/context.h"

namespace korvel::base {

// Connects to "host:port" within timeout; ctx aborts the attempt. Keep-alive
// probes run every keepalive period when it is above zero. Errors read like
// "dial tcp 127.0.0.1:9: connect: connection refused".
awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::shared_ptr<Context> ctx, std::string address,
                                                     Clock::duration timeout,
                                                     std::chrono::seconds keepalive);

// Connects to one endpoint within timeout; same error texts as DialTCP.
awaitable<Result<std::unique_ptr<TcpConn>>> DialEndpoint(std::shared_ptr<Context> ctx,
                                                         asio::ip::tcp::endpoint endpoint,
                                                         Clock::duration timeout,
                                                         std::chrono::seconds keepalive);

// How every name lookup reports a failure: "lookup <host>: <reason>".
Error LookupError(std::string_view host, const Error& reason);
// The reason for a name that has no addresses.
Error NoSuchHost();

// Bounds how long data sent on a TCP socket may stay unacknowledged before
// the kernel gives the connection up (TCP_USER_TIMEOUT).
Error SetUnackedLimit(int fd, Clock::duration limit);
// The same for the socket under a connection (a TLS connection's too);
// fails for one without a TCP socket of its own.
Error SetUnackedLimit(Conn& conn, Clock::duration limit);
// The limit set on fd, for checks.
Result<Clock::duration> UnackedLimit(int fd);

// Raises the soft limit on open descriptors to the hard one: every
// connection and every pending name lookup holds one, and the usual soft
// default of 1024 is far below what the hard limit allows.
void RaiseOpenFileLimit();

// Opens a listener on "host:port" (port 0 picks one). Errors read like
// "listen tcp 127.0.0.1:1080: bind: address already in use".
Result<std::unique_ptr<asio::ip::tcp::acceptor>> Listen(Executor ex, const std::string& address);

// The wait after a failed accept: 5 ms doubling to 1 s, back to nothing
// after a success. Without it an accept loop spins while descriptors or
// memory run out.
class AcceptBackoff {
 public:
  awaitable<void> Wait();
  void Reset() { delay_ = Clock::duration::zero(); }
  Clock::duration delay() const { return delay_; }

 private:
  Clock::duration delay_{};
};

// Accepts on acc and hands each socket, with TCP_NODELAY set, to serve. A
// failed accept is passed to on_error (when set) and retried after an
// AcceptBackoff wait, so running out of descriptors never ends a listener.
// Returns when acc is closed or stopped() (when set) says so. Inside a
// coroutine, make the loop a named local before awaiting it: GCC 12
// destroys the temporaries of a co_await expression twice when the frame
// is destroyed while suspended, and the callbacks here are such temporaries.
awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acc, std::function<void(asio::ip::tcp::socket)> serve,
                           std::function<bool()> stopped = {},
                           std::function<void(const Error&)> on_error = {});

}  // namespace korvel::base
