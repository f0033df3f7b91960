// A Conn over a TLS stream.
#pragma once

#include <boost/asio/ssl.hpp>

#include <memory>
#include <vector>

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

// The message of the most recent OpenSSL failure for ec, in lower case.
base::Error TlsError(const boost::system::error_code& ec);

}  // namespace korvel::securetls
