// The request side of the HTTP front end's forwarding: where an absolute
// target leads and the head the origin gets.
#include "internal/client/http_request.h"

#include <gtest/gtest.h>

#include "internal/client/http_message.h"

namespace korvel::client {
namespace {

TEST(ParseProxyURL, AbsoluteHttpAndHttpsTargets) {
  struct Case {
    std::string target;
    // Rows with ok false stop here; their other members stay empty and are not compared.
    bool ok;
    bool tls;
    std::string authority, host, address, request_uri;
  };
  const Case cases[] = {
      {"http://example.com/a?b", true, false, "example.com", "example.com", "example.com:80", "/a?b"},
      {"HTTPS://Example.com", true, true, "Example.com", "Example.com", "Example.com:443", "/"},
      {"http://example.com:8080#frag", true, false, "example.com:8080", "example.com", "example.com:8080", "/"},
      // User info never reaches the origin.
      {"http://user:pw@example.com/x", true, false, "example.com", "example.com", "example.com:80", "/x"},
      {"https://[2001:db8::1]:8443/v6", true, true, "[2001:db8::1]:8443", "2001:db8::1", "[2001:db8::1]:8443", "/v6"},
      {"http://[2001:db8::1]/v6", true, false, "[2001:db8::1]", "2001:db8::1", "[2001:db8::1]:80", "/v6"},
      {"ftp://example.com/f", false},
      {"/origin-form", false},
      {"http:///no-host", false},
      {"http://user@/no-host", false},
      {"http://:80/no-host", false},
  };
  for (const auto& c : cases) {
    auto u = ParseProxyURL(c.target);
    // With both sides equal, the skip below can only be reached by rows that are meant to fail.
    ASSERT_EQ(u.has_value(), c.ok) << c.target;
    if (!u) continue;
    EXPECT_EQ(u->tls, c.tls) << c.target;
    EXPECT_EQ(u->authority, c.authority) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->address, c.address) << c.target;
    EXPECT_EQ(u->request_uri, c.request_uri) << c.target;
  }
  // Pooled connections of the two schemes never mix.
  EXPECT_NE(ParseProxyURL("http://h:443/")->pool_key(), ParseProxyURL("https://h/")->pool_key());
}

// Compares the head as one string, so the order counts too: request line, Host, the client's
// fields in their own order, then Accept-Encoding and the framing. The HEAD row comes in as
// HTTP/1.0 and leaves as HTTP/1.1.
TEST(BuildOriginRequest, OriginFormHostFromTheURLAndFramingReplaced) {
  struct Case {
    std::string name;
    std::string client_head;  // as the client sent it, to the blank line
    std::string origin_head;  // what the origin gets
    bool chunked, expect_continue, requested_gzip;
  };
  // In the last row the two Transfer-Encoding lines around X-B become one, gzip, chunked, after
  // the fields that were kept. In the first, Host: elsewhere gives way to the URL's o.test:8080.
  const Case cases[] = {
      {"plain GET asks for gzip",
       "GET http://o.test:8080/p?q HTTP/1.1\r\nHost: elsewhere\r\nProxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n",
       "GET /p?q HTTP/1.1\r\nHost: o.test:8080\r\nX-A: 1\r\nAccept-Encoding: gzip\r\n\r\n", false, false, true},
      {"the client's own encodings stay",
       "GET http://o.test/ HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: o.test\r\nAccept-Encoding: br\r\n\r\n", false, false, false},
      {"ranges are not asked gzipped", "GET http://o.test/ HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: o.test\r\nRange: bytes=0-9\r\n\r\n", false, false, false},
      {"HEAD has no body to gzip", "HEAD http://o.test/ HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: o.test\r\n\r\n",
       false, false, false},
      {"length passed on", "POST http://o.test/u HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
       "POST /u HTTP/1.1\r\nHost: o.test\r\nExpect: 100-Continue\r\nAccept-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       false, true, true},
      {"codings before chunked are the origin's",
       "POST http://o.test/u HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX-B: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST /u HTTP/1.1\r\nHost: o.test\r\nX-B: 2\r\nAccept-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       true, false, true},
  };
  for (const auto& c : cases) {
    // A parser takes one message, so each row has its own.
    RequestParser parser;
    boost::system::error_code ec;
    parser.put(asio::buffer(c.client_head), ec);
    // Only a head is fed, so a row with Content-Length: 5 is never done as a message; the head is
    // all that BuildOriginRequest reads.
    ASSERT_TRUE(parser.is_header_done()) << c.name << ": " << ec.message();
    // BuildOriginRequest relies on this having passed; the gzip, chunked row does so by its final
    // coding.
    ASSERT_TRUE(ForwardableFraming(parser)) << c.name;
    auto url = ParseProxyURL(parser.get().target());
    ASSERT_TRUE(url) << c.name;
    OriginRequest out = BuildOriginRequest(parser, *url);
    EXPECT_EQ(out.head, c.origin_head) << c.name;
    EXPECT_EQ(out.chunked, c.chunked) << c.name;
    EXPECT_EQ(out.expect_continue, c.expect_continue) << c.name;
    EXPECT_EQ(out.requested_gzip, c.requested_gzip) << c.name;
  }
}

}  // namespace
}  // namespace korvel::client
