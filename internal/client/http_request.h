// The request side of forwarding: where a client's absolute-form target
// leads, the head the origin gets, and the client's body streamed up.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/beast_conn.h"

namespace korvel::client {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct ProxyURL {
  bool tls = false;       // https
  std::string authority;  // Host header value
  std::string host;       // the name (or address) the certificate must carry
  std::string address;    // host:port to dial
  std::string request_uri;
  // Pooled connections are kept apart by scheme as well as address.
  std::string pool_key() const { return (tls ? "https://" : "http://") + address; }
};

// Accepts only absolute http and https URLs; anything else cannot be
// forwarded.
std::optional<ProxyURL> ParseProxyURL(std::string_view target);

// An IPv6 literal with a zone ("fe80::1%eth0", "%25" in URLs): it names an
// interface of whichever machine reads it, and no certificate can name it.
bool HasZone(std::string_view host);

// An upgrade asked for as HTTP/1.1 has it: Upgrade, and Connection naming it.
bool AsksUpgrade(const boost::beast::http::fields& f);

// Only a final chunked tells where a body ends; with any other coding last,
// the body would be read as the next request.
bool ForwardableFraming(const RequestParser& parser);

struct OriginRequest {
  std::string head;              // request line and fields, blank line included
  bool chunked = false;          // the body goes up chunked
  bool expect_continue = false;  // the client waits for "100 Continue"
  bool requested_gzip = false;   // gzip asked for on the client's behalf
};

// The head sent to the origin for the request whose head parser has read:
// origin form, Host from the URL, hop-by-hop fields dropped (framing
// replaced, an upgrade's Connection option kept).
OriginRequest BuildOriginRequest(const RequestParser& parser, const ProxyURL& url);

enum class BodySent { kAll, kClientFault, kClientGone, kDestFailed };

// Streams what is left of the client's body (read through buffer) to dest.
awaitable<BodySent> SendRequestBody(base::BeastConn& client, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                    base::Conn& dest, bool chunked);

}  // namespace korvel::client
