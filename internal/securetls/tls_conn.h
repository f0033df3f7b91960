// A Conn over a TLS stream.
#pragma once

#include <boost/asio/ssl.hpp>

#include <memory>
#include <vector>

#include "internal/base/beast_conn.h"
#include "internal/base/conn.h"

namespace korvel::securetls {

using korvel::Clock;
using korvel::Executor;
namespace asio = boost::asio;

class TlsConn final : public base::Conn {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  // keep holds whatever owns the SSL context for the stream's life.
  TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx, std::shared_ptr<void> keep);
  ~TlsConn() override { Close(); }

  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<base::Error> Write(std::span<const asio::const_buffer> bufs) override;
  // Ends the sending direction at the TCP level; the peer reads EOF.
  awaitable<base::Error> CloseWrite() override;
  void Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  Executor executor() override { return stream_.get_executor(); }

  // Runs the handshake in the given role under the read deadline.
  awaitable<base::Error> Handshake(Stream::handshake_type type);

  Stream& stream() { return stream_; }
  SSL* native() { return stream_.native_handle(); }
  bool SessionReused() { return SSL_session_reused(native()) == 1; }

 private:
  std::shared_ptr<void> keep_;
  Stream stream_;
  bool closed_ = false;
  // Several buffers (a frame header and its payload) go out as one TLS
  // write: fewer records and one send instead of a tiny one first.
  std::vector<uint8_t> scratch_;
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
  awaitable<base::Error> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override;
  Executor executor() override { return inner_->executor(); }
  void SetReadDeadline(Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { inner_->SetWriteDeadline(t); }

  base::Conn& inner() { return *inner_; }
  // Decrypted bytes waiting to be read.
  bool has_pending() { return SSL_pending(stream_.native_handle()) > 0; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  base::ConnPtr inner_;
  asio::ssl::stream<base::BeastConn> stream_;
  bool closed_ = false;
};

// A client context for public origins: the platform's default roots, TLS
// 1.2 or newer, peer verification on.
std::shared_ptr<asio::ssl::context> PublicClientContext();

// The message of the most recent OpenSSL failure for ec, in lower case.
base::Error TlsError(const boost::system::error_code& ec);

}  // namespace korvel::securetls
