#include "internal/client/http_response.h"

#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <memory>

#include "internal/base/strings.h"

namespace korvel::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// 1xx answers skipped before the real response, as an HTTP client does.
constexpr int kMaxInformational = 5;

// Fields of the origin's answer that concern only its connection to us:
// the client's connection is ours to describe. Proxy-Authenticate would
// ask the client for credentials meant for this proxy.
bool HopByHop(const http::fields& res, const http::fields::value_type& f) {
  switch (f.name()) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::te:
    case http::field::trailer:
    case http::field::upgrade:
      return true;
    default:
      break;
  }
  for (auto it = res.find(http::field::connection); it != res.end() && it->name() == http::field::connection; ++it) {
    if (base::HasCommaToken(it->value(), f.name_string())) return true;
  }
  return false;
}

// A body of known length, passed as it is.
awaitable<bool> CopyExact(base::Conn& origin, beast::flat_buffer& buffer, uint64_t left, BodyWriter& out) {
  // Reading the head may have taken body bytes along, and these go first. With left 5 and 8 bytes
  // buffered, 5 are written and 3 stay in buffer.
  if (buffer.size() > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (!co_await out.Write(static_cast<const uint8_t*>(buffer.data().data()), n)) co_return false;
    buffer.consume(n);
    left -= n;
  }
  std::unique_ptr<uint8_t[]> buf;
  while (left > 0) {
    if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
    // Asking for no more than left keeps bytes after the body unread.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBodyBufferSize));
    auto n = co_await origin.Read(asio::buffer(buf.get(), want));
    if (!n.ok()) co_return false;
    if (!co_await out.Write(buf.get(), *n)) co_return false;
    left -= *n;
  }
  co_return true;
}

// A chunked, close-delimited or gzip body, read through the parser.
awaitable<bool> CopyParsed(base::Conn& origin, beast::flat_buffer& buffer, ResponseParser& rp, BodyWriter& out,
                           bool decode) {
  base::BeastConn stream(origin);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
  std::unique_ptr<GzipDecoder> gz;
  if (decode) gz = std::make_unique<GzipDecoder>();
  auto emit = [&out](const uint8_t* p, size_t n) { return out.Write(p, n); };
  while (!rp.is_done()) {
    auto& body = rp.get().body();
    body.data = buf.get();
    body.size = kBodyBufferSize;
    auto [ec, n] = co_await http::async_read(stream, buffer, rp, use_nothrow);
    bool more = !ec || ec == http::error::need_buffer;
    size_t got = kBodyBufferSize - body.size;
    // Handled before the error is looked at, so what was decoded ahead of a cut still reaches the
    // client.
    if (got > 0) {
      bool ok = gz ? co_await gz->Feed(buf.get(), got, emit) : co_await out.Write(buf.get(), got);
      if (!ok) co_return false;
    }
    if (!more) co_return false;
  }
  // A body that runs to the connection's end is done for the parser even if it stops inside a gzip
  // member; only the decoder can tell.
  if (gz && !gz->complete()) co_return false;
  co_return true;
}

}  // namespace

awaitable<boost::system::error_code> ReadResponseHead(base::Conn& origin, beast::flat_buffer& buffer,
                                                      std::optional<ResponseParser>& rp, bool head_request) {
  base::BeastConn stream(origin);
  for (int i = 0;; ++i) {
    // A parser takes one message, so each interim answer costs a new one, while buffer keeps what
    // was read past it.
    rp.emplace();
    rp->header_limit(kMaxHeaderBytes);
    // Beast limits body size by default, which would fail large answers.
    rp->body_limit(boost::none);
    // The Content-Length of a HEAD answer has no body behind it, and the parser must not wait for
    // one.
    if (head_request) rp->skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *rp, use_nothrow);
    // After an interim answer the origin has begun on the request: an end
    // there is a partial answer, never one that has not started.
    if (ec && i > 0) co_return http::error::partial_message;
    if (ec) co_return ec;
    unsigned code = rp->get().result_int();
    if (code < 100 || code >= 200 || code == 101) co_return boost::system::error_code();
    // Passing on an interim answer as final would leave the client waiting
    // for an answer that never comes.
    if (i >= kMaxInformational) co_return http::error::bad_status;
  }
}

ClientResponse BuildClientResponse(const ResponseParser& rp, const ForwardedRequest& req) {
  const auto& res = rp.get();
  unsigned code = res.result_int();
  ClientResponse out;
  auto codings = TransferCodings(res);
  if (!codings.empty() && base::EqualFold(codings.back(), "chunked")) codings.pop_back();
  out.bodiless = req.head_request || code == 204 || code == 304 || (code >= 100 && code < 200);
  out.decode = req.requested_gzip && !out.bodiless && base::EqualFold(res[http::field::content_encoding], "gzip");
  out.pass_length = !out.decode && rp.content_length().has_value();
  out.close_after = !req.keep_alive;

  out.head = StatusLine(code, res.reason());
  bool has_date = false;
  for (const auto& f : res) {
    auto name = f.name();
    // An origin that ends its connection after this answer still ends
    // ours (the client may rely on it), in a field of our own.
    if (name == http::field::connection && base::HasCommaToken(f.value(), "close")) out.close_after = true;
    if (name == http::field::transfer_encoding || HopByHop(res, f)) continue;
    if (out.decode && (name == http::field::content_encoding || name == http::field::content_length)) continue;
    if (name == http::field::date) has_date = true;
    out.head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  }
  if (!has_date) out.head += "Date: " + HTTPDate() + "\r\n";
  if (!out.bodiless && !out.pass_length) {
    if (req.version >= 11) {
      codings.push_back("chunked");
      out.chunked = true;
    } else {
      out.close_after = true;  // the end of the body is the end of the connection
    }
  }
  // The origin's own codings (other than chunked) stay on the body.
  if (!out.bodiless && !codings.empty()) out.head += "Transfer-Encoding: " + JoinCodings(codings) + "\r\n";
  if (out.close_after) out.head += "Connection: close\r\n";
  out.head += "\r\n";
  return out;
}

awaitable<bool> CopyResponseBody(base::Conn& origin, beast::flat_buffer& buffer, ResponseParser& rp,
                                 const ClientResponse& plan, base::Conn& client) {
  BodyWriter writer(client, plan.chunked);
  if (!plan.bodiless && !rp.is_done()) {
    // pass_length is set only when there is a length, so the dereference holds.
    bool ok = plan.pass_length ? co_await CopyExact(origin, buffer, *rp.content_length(), writer)
                               : co_await CopyParsed(origin, buffer, rp, writer, plan.decode);
    // Leaving without Finish keeps the last chunk from a chunked client, which shows it the cut.
    if (!ok) co_return false;
  }
  co_return co_await writer.Finish();
}

}  // namespace korvel::client
