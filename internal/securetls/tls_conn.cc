#include "internal/securetls/tls_conn.h"

#include <boost/asio/write.hpp>

#include "internal/base/deadline.h"

namespace korvel::securetls {

using base::Error;

namespace {
// Largest gathered write that is copied into one buffer: a full frame.
constexpr size_t kCoalesceLimit = 65536 + 64;
}  // namespace

TlsConn::TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx, std::shared_ptr<void> keep)
    : keep_(std::move(keep)), stream_(std::move(socket), ctx) {
  boost::system::error_code ignored;
  stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
}

Error TlsError(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Error::New(std::string("tls: ") + (reason ? reason : buf));
  }
  return Error::FromCode(ec);
}

awaitable<base::Result<size_t>> TlsConn::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Error::Closed();
  auto out = co_await base::RunWithDeadline(read_deadline_, [&] {
    return stream_.async_read_some(buf, use_nothrow);
  });
  if (out.timed_out) co_return Error::Timeout();
  if (closed_) co_return Error::Closed();
  if (out.ec) co_return TlsError(out.ec);
  co_return out.n;
}

awaitable<Error> TlsConn::Write(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return Error::Closed();
  auto out = co_await base::RunWithDeadline(write_deadline_, [&] {
    return asio::async_write(stream_, bufs, use_nothrow);
  });
  if (out.timed_out) co_return Error::Timeout();
  if (closed_) co_return Error::Closed();
  if (out.ec) co_return TlsError(out.ec);
  co_return Error();
}

awaitable<Error> TlsConn::CloseWrite() {
  if (closed_) co_return Error::Closed();
  boost::system::error_code ec;
  stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
  co_return Error::FromCode(ec);
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  stream_.lowest_layer().close(ec);
}

std::string TlsConn::LocalAddress() const {
  boost::system::error_code ec;
  auto ep = stream_.lowest_layer().local_endpoint(ec);
  return ec ? "" : base::EndpointText(ep);
}

std::string TlsConn::RemoteAddress() const {
  boost::system::error_code ec;
  auto ep = stream_.lowest_layer().remote_endpoint(ec);
  return ec ? "" : base::EndpointText(ep);
}

awaitable<Error> TlsConn::Handshake(Stream::handshake_type type) {
  auto out = co_await base::RunWithDeadline(read_deadline_, [&]() -> awaitable<std::tuple<boost::system::error_code, size_t>> {
    auto [ec] = co_await stream_.async_handshake(type, use_nothrow);
    co_return std::tuple<boost::system::error_code, size_t>{ec, 0};
  });
  if (out.timed_out) co_return Error::Timeout();
  if (out.ec) co_return TlsError(out.ec);
  co_return Error();
}

TlsOverConn::TlsOverConn(base::ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), inner_(std::move(inner)), stream_(base::BeastConn(*inner_), *ctx_) {}

awaitable<Error> TlsOverConn::Handshake(const std::string& host) {
  SSL* ssl = stream_.native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (closed_) co_return Error::Closed();
  if (hec) co_return TlsError(hec);
  co_return Error();
}

awaitable<base::Result<size_t>> TlsOverConn::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Error::Closed();
  auto [ec, n] = co_await stream_.async_read_some(buf, use_nothrow);
  if (closed_) co_return Error::Closed();
  // An origin that closes without close_notify ends its body like EOF; the
  // HTTP framing decides whether that was complete.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Error::EOFError();
  if (ec) co_return TlsError(ec);
  co_return n;
}

awaitable<Error> TlsOverConn::Write(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return Error::Closed();
  std::vector<asio::const_buffer> seq(bufs.begin(), bufs.end());
  auto [ec, n] = co_await asio::async_write(stream_, seq, use_nothrow);
  if (closed_) co_return Error::Closed();
  if (ec) co_return TlsError(ec);
  co_return Error();
}

void TlsOverConn::Close() {
  if (closed_) return;
  closed_ = true;
  inner_->Close();
}

std::shared_ptr<asio::ssl::context> PublicClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace korvel::securetls
