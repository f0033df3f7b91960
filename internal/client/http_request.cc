/*
 * Turns a client's absolute-form request into what its origin is sent. ParseProxyURL splits the
 * target into the Host value, the name, the address to dial and the path; BuildOriginRequest
 * writes a new head from that and the parsed fields; SendRequestBody then streams the body through
 * the same parser and buffer. ForwardableFraming belongs before the build, as a request whose last
 * coding is not chunked would get no framing field. The chunked flag from OriginRequest goes on to
 * SendRequestBody, so that the body matches the head.
 */
#include "internal/client/http_request.h"

#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/client/http_message.h"

namespace korvel::client {

namespace http = boost::beast::http;

std::optional<ProxyURL> ParseProxyURL(std::string_view target) {
  auto url = base::ParseAbsoluteURL(target);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  std::string_view authority = url->authority;
  // The last @ ends the user info, so a@b@host leaves host. The check for empty comes after this,
  // which makes user@ fail as well.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  ProxyURL u;
  u.tls = url->scheme == "https";
  u.authority = std::string(authority);
  u.request_uri = std::move(url->path);
  std::string host;
  std::string port = u.tls ? "443" : "80";
  // A split that fails is taken as a host without a port: [2001:db8::1] loses its brackets here
  // and gets them back from JoinHostPort, as [2001:db8::1]:80.
  auto hp = base::SplitHostPort(authority);
  if (hp.ok()) {
    host = hp->host;
    if (!hp->port.empty()) port = hp->port;
  } else {
    host = std::string(authority);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  u.host = host;
  u.address = base::JoinHostPort(host, port);
  return u;
}

// Expects the host without its port, since the port's colon would pass for one of an IPv6 literal.
bool HasZone(std::string_view host) {
  return host.find(':') != std::string_view::npos && host.find('%') != std::string_view::npos;
}

bool ForwardableFraming(const RequestParser& parser) {
  auto codings = TransferCodings(parser.get());
  return codings.empty() || (base::EqualFold(codings.back(), "chunked") && parser.chunked());
}

bool AsksUpgrade(const http::fields& f) {
  if (f.find(http::field::upgrade) == f.end()) return false;
  // Beast keeps fields of one name next to each other, so walking on from the first match sees
  // each Connection line.
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    if (base::HasCommaToken(it->value(), "upgrade")) return true;
  }
  return false;
}

namespace {

// Fields that concern only one hop: the client's connection to us (and
// credentials meant for us), never the origin's. With an upgrade, Upgrade
// and the Connection option naming it go on.
bool HopByHop(const http::fields& req, const http::fields::value_type& f, bool upgrade) {
  switch (f.name()) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authorization:
    case http::field::proxy_authenticate:
    case http::field::te:
    case http::field::trailer:
      return true;
    case http::field::upgrade:
      // Decided here, because the loop below would find upgrade named in Connection and drop the
      // field an upgrade needs.
      return !upgrade;
    default:
      break;
  }
  for (auto it = req.find(http::field::connection); it != req.end() && it->name() == http::field::connection; ++it) {
    if (base::HasCommaToken(it->value(), f.name_string())) return true;
  }
  return false;
}

}  // namespace

OriginRequest BuildOriginRequest(const RequestParser& parser, const ProxyURL& url) {
  const auto& req = parser.get();
  OriginRequest out;
  // A gzipped slice could not be decoded alone, and a HEAD answer has nothing to decode.
  out.requested_gzip = req.find(http::field::accept_encoding) == req.end() &&
                       req.find(http::field::range) == req.end() && req.method() != http::verb::head;
  out.head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string_view(req.method_string()), url.request_uri,
                         url.authority);
  const bool upgrade = AsksUpgrade(req);
  if (upgrade) out.head += "Connection: Upgrade\r\n";
  for (const auto& f : req) {
    auto name = f.name();
    if (name == http::field::host || name == http::field::content_length ||
        name == http::field::transfer_encoding || HopByHop(req, f, upgrade)) {
      continue;
    }
    if (name == http::field::expect && base::EqualFold(f.value(), "100-continue")) out.expect_continue = true;
    out.head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  }
  if (out.requested_gzip) out.head += "Accept-Encoding: gzip\r\n";
  // Tests for presence, not value: Content-Length: 0 is passed on too.
  if (auto len = parser.content_length()) {
    out.head += fmt::format("Content-Length: {}\r\n", *len);
  } else if (parser.chunked()) {
    // Codings before the final chunked are the origin's to undo.
    out.head += "Transfer-Encoding: " + JoinCodings(TransferCodings(req)) + "\r\n";
    out.chunked = true;
  }
  out.head += "\r\n";
  return out;
}

awaitable<BodySent> SendRequestBody(base::BeastConn& client, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                    base::Conn& dest, bool chunked) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
  BodyWriter up(dest, chunked);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    // Reading moves data and size along, so both are set again for each round.
    body.data = buf.get();
    body.size = kBodyBufferSize;
    auto [ec, n] = co_await http::async_read(client, buffer, parser, use_nothrow);
    // need_buffer only means that buf is full and the body goes on.
    if (ec && ec != http::error::need_buffer) {
      // Malformed framing (an endless chunk line or trailer included) is
      // the client's fault; anything else means it went away.
      bool fault = ec.category() == boost::system::error_code(http::error::bad_chunk).category() &&
                   ec != http::error::partial_message && ec != http::error::end_of_stream;
      co_return fault ? BodySent::kClientFault : BodySent::kClientGone;
    }
    size_t got = kBodyBufferSize - body.size;
    if (!co_await up.Write(buf.get(), got)) co_return BodySent::kDestFailed;
  }
  // Reached only with the whole body read, so a chunked body cut short is never given its ending.
  co_return co_await up.Finish() ? BodySent::kAll : BodySent::kDestFailed;
}

}  // namespace korvel::client
