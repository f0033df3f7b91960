// A Conn over a TLS stream.
#pragma once

#include <boost/asio/ssl.hpp>

#include <memory>

#include "internal/base/beast_conn.h"
#include "internal/base/conn.h"

namespace korvel::securetls {

using korvel::Clock;
using korvel::Executor;
namespace asio = boost::asio;

// How long a closed connection may take to hand its close_notify to a peer
// that does not read.
inline constexpr auto kCloseNotifyTimeout = std::chrono::seconds(2);

// OpenSSL runs straight on the socket: one recv brings several records, one
// Read returns all that are at hand, and the records of one Write leave in
// one send.
class TlsConn final : public base::Conn {
 public:
  // The handshake roles, spelled TlsConn::Stream::client and ::server.
  using Stream = asio::ssl::stream_base;
  // keep holds whatever owns the SSL context for the connection's life.
  TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx, std::shared_ptr<void> keep);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Returns as many decrypted bytes as are at hand, up to buf's size.
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<base::Error> Write(std::span<const asio::const_buffer> bufs) override;
  // Ends the sending direction: close_notify, then the TCP half-close; the
  // peer reads EOF and may go on writing.
  awaitable<base::Error> CloseWrite() override;
  // Closes at once. Unless a failure came first or a write is under way,
  // close_notify goes out first (a peer that does not read gets at most
  // kCloseNotifyTimeout for it). A peer's FIN without one reads as an
  // unexpected end.
  void Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  Executor executor() override { return socket_.get_executor(); }
  int NativeSocket() override { return socket_.is_open() ? socket_.native_handle() : -1; }

  // Runs the handshake in the given role under the read deadline.
  awaitable<base::Error> Handshake(Stream::handshake_type type);

  SSL* native() { return ssl_; }
  bool SessionReused() { return SSL_session_reused(ssl_) == 1; }

 private:
  struct Bio;
  struct Wait {
    boost::system::error_code ec;
    bool timed_out = false;
  };
  // Waits until the socket can be read or written, or the deadline passes.
  awaitable<Wait> WaitFor(asio::socket_base::wait_type type, Clock::time_point deadline);
  // Sends the ciphertext waiting in out_.
  awaitable<base::Error> Flush(Clock::time_point deadline);
  // One send of what waits, without waiting; its result, errno set.
  ssize_t SendSome();
  // One try at sending what waits, for alerts after a failure.
  void FlushNow();
  // True while close_notify may and need go out.
  bool MayCloseNotify();
  // Hands what waits in out_ to a task of its own that sends it within a
  // time limit after the connection is closed here.
  void LingerSend();
  base::Error WaitError(const Wait& w) const;
  // The error behind a failed OpenSSL call, given SSL_get_error's answer.
  base::Error Failure(int ssl_error);

  std::shared_ptr<void> keep_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  // The errno of the last failed socket call made for OpenSSL.
  int sys_error_ = 0;
  bool peer_eof_ = false;
  bool writing_ = false;
  // OpenSSL failed (or the peer cut the stream): no close_notify then.
  bool failed_ = false;
  // The failure that ended reading; every later Read returns it. A read
  // that meets it with bytes in hand returns those first.
  base::Error read_error_;
  // Bytes between begin and end of a block borrowed while in use.
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0, begin = 0, end = 0;
    size_t size() const { return end - begin; }
  };
  // Ciphertext received and not yet taken by OpenSSL.
  Buffer in_;
  // Ciphertext not yet sent: OpenSSL writes into it and Flush sends it.
  Buffer out_;
};

// A Conn that runs TLS as a client over another Conn (a relay stream): the
// forwarding HTTP client's way to https origins.
class TlsOverConn final : public base::Conn {
 public:
  // ctx decides whom to trust; it is kept alive by the connection.
  TlsOverConn(base::ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx);
  ~TlsOverConn() override { Close(); }

  // The client handshake with SNI for host and a check that the
  // certificate names it (an IP host is checked as an address).
  awaitable<base::Error> Handshake(const std::string& host);

  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<base::Error> Write(std::span<const asio::const_buffer> bufs) override;
  awaitable<base::Error> CloseWrite() override;
  // Closes at once for the caller. Unless a failure came first or an
  // operation is under way, close_notify goes out first, so the origin
  // knows it was not cut off; the inner connection closes once it is
  // written (within kCloseNotifyTimeout), without waiting for the
  // origin's answer.
  void Close() override;
  Executor executor() override;
  void SetReadDeadline(Clock::time_point t) override;
  void SetWriteDeadline(Clock::time_point t) override;
  bool Reusable() override;

  base::Conn& inner();
  // Decrypted bytes waiting to be read.
  bool has_pending();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A client context for public origins: the platform's default roots, TLS
// 1.2 or newer, peer verification on.
std::shared_ptr<asio::ssl::context> PublicClientContext();

// The message of the most recent OpenSSL failure for ec, in lower case.
base::Error TlsError(const boost::system::error_code& ec);

// Sets whom the peer's certificate must name: SNI and a name check for a
// host name (one trailing dot dropped), an address check for an IP host.
// An error when the host cannot be checked (an IPv6 zone, a NUL byte): the
// handshake must not go ahead, or any certificate a trusted CA signed
// would pass.
base::Error ExpectPeerName(SSL* ssl, std::string_view host);

}  // namespace korvel::securetls
