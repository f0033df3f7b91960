/*
 * Carries byte streams over TCP and Unix sockets, with deadlines, half-close, reset and a look at
 * the peer's state. Read and Write run their socket operation through RunWithDeadline and turn the
 * outcome into an Error. They and WaitPeerEnded test closed_ before they start and again after
 * they resume, because a Close can happen while they are suspended. Reusable and WaitPeerEnded
 * judge the peer through peek, which leaves received bytes in place.
 */
#include "internal/base/conn.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/async.h"
#include "internal/base/deadline.h"

namespace korvel::base {

// buf lives in this coroutine's frame, which keeps the one-element span valid until Write
// finishes.
awaitable<Error> Conn::WriteAll(asio::const_buffer buf) {
  co_return co_await Write(std::span<const asio::const_buffer>(&buf, 1));
}

awaitable<bool> Conn::WaitPeerEnded() {
  co_await WaitUntilCancelled();
  co_return false;
}

// Each round reads into what is left of buf. With 10 bytes wanted and 4 received, an end of stream
// becomes kUnexpectedEOF; other errors pass unchanged, and an empty buf succeeds without reading.
awaitable<Error> ReadFull(Conn& c, asio::mutable_buffer buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf + got);
    if (!r.ok()) {
      if (r.error().kind() == ErrorKind::kEOF && got > 0) co_return Error::UnexpectedEOF();
      co_return r.error();
    }
    got += *r;
  }
  co_return Error();
}

template <class Socket>
SocketConn<Socket>::SocketConn(Socket socket) : socket_(std::move(socket)) {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

template <class Socket>
awaitable<Result<size_t>> SocketConn<Socket>::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Error::Closed();
  auto out = co_await RunWithDeadline(read_deadline_, [&] {
    return socket_.async_read_some(buf, use_nothrow);
  });
  if (out.timed_out) co_return Error::Timeout();
  // A local Close shows up as an aborted operation; name it as such.
  if (closed_) co_return Error::Closed();
  if (out.ec) co_return Error::FromCode(out.ec);
  co_return out.n;
}

template <class Socket>
awaitable<Error> SocketConn<Socket>::Write(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return Error::Closed();
  auto out = co_await RunWithDeadline(write_deadline_, [&] {
    return asio::async_write(socket_, bufs, use_nothrow);
  });
  // Part of bufs may already have been sent by now, and the count is not reported.
  if (out.timed_out) co_return Error::Timeout();
  if (closed_) co_return Error::Closed();
  if (out.ec) co_return Error::FromCode(out.ec);
  co_return Error();
}

template <class Socket>
awaitable<Error> SocketConn<Socket>::CloseWrite() {
  if (closed_) co_return Error::Closed();
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  co_return Error::FromCode(ec);
}

template <class Socket>
void SocketConn<Socket>::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

template <class Socket>
void SocketConn<Socket>::Abort() {
  if (closed_) return;
  // A zero linger time makes the close send RST instead of FIN. Unix
  // sockets have no such signal and just close.
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  Close();
}

template <class Socket>
typename SocketConn<Socket>::Peer SocketConn<Socket>::peek() {
  char b;
  // MSG_PEEK keeps the byte for the next Read, and MSG_DONTWAIT makes an idle socket return EAGAIN
  // instead of blocking the thread. A result of 0 means the peer's FIN arrived and nothing is left
  // to read.
  ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::kSent;
  if (n == 0) return Peer::kFinished;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::kSilent;
  return Peer::kFailed;  // a reset or other error
}

template <class Socket>
bool SocketConn<Socket>::Reusable() {
  // A kept connection the peer closed while idle holds nothing to read but
  // cannot carry another exchange.
  return !closed_ && peek() == Peer::kSilent;
}

template <class Socket>
awaitable<bool> SocketConn<Socket>::WaitPeerEnded() {
  // After the peer's FIN the socket stays readable; from then on only an
  // error (a reset) is news.
  bool finished = false;
  for (;;) {
    if (closed_) co_return false;
    // Once the FIN is seen, a wait for readability would complete at once each time and spin this
    // loop, so only the error condition is awaited.
    auto [ec] = co_await socket_.async_wait(finished ? Socket::wait_error : Socket::wait_read, use_nothrow);
    // Tested before peek, since a Close during the wait leaves no descriptor to look at.
    if (ec || closed_) co_return false;
    switch (peek()) {
      case Peer::kFailed:
        co_return true;
      case Peer::kSent:
        co_return false;
      case Peer::kFinished:
        finished = true;
        break;
      case Peer::kSilent:
        break;  // woken without cause
    }
  }
}

namespace {

// "ip:port" for TCP, the path for Unix sockets; empty when unknown.
template <class Endpoint>
std::string AddressText(const Endpoint& ep, const boost::system::error_code& ec) {
  if (ec) return "";
  if constexpr (std::is_same_v<Endpoint, asio::ip::tcp::endpoint>) {
    return EndpointText(ep);
  } else {
    return ep.path();
  }
}

}  // namespace

template <class Socket>
std::string SocketConn<Socket>::LocalAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return AddressText(ep, ec);
}

template <class Socket>
std::string SocketConn<Socket>::RemoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return AddressText(ep, ec);
}

// The member templates are defined in this .cc file, so other sources can link only against the
// socket types instantiated here; a further type needs its own line.
template class SocketConn<asio::ip::tcp::socket>;
template class SocketConn<asio::local::stream_protocol::socket>;

std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>> ConnPair(Executor ex) {
  asio::local::stream_protocol::socket a(ex), b(ex);
  // This overload takes no error code and throws on failure.
  asio::local::connect_pair(a, b);
  return {std::make_unique<UnixConn>(std::move(a)), std::make_unique<UnixConn>(std::move(b))};
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  // Brackets part the address's own colons from the port: ::1 with port 443 gives [::1]:443.
  if (addr.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

// One period serves as both idle time and probe interval: with 30 seconds, the first probe goes
// out after 30 idle seconds and unanswered ones repeat every 30. Failures to set the options are
// ignored.
void SetKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace korvel::base
