// The response side of the HTTP front end's forwarding: the head the client
// gets for an origin's answer, and the body passed on over a socket pair.
#include "internal/client/http_response.h"

#include <gtest/gtest.h>

#include "internal/testing/async_test.h"

namespace korvel::client {
namespace {

using testing::RunAsync;

// Makes one complete gzip member. 16 + MAX_WBITS asks zlib for the gzip header and trailer, the
// form GzipDecoder is set up to read.
std::string Gzip(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The 64 spare bytes cover the 18 of a plain gzip header and trailer and the few a short text
  // may gain, as the single deflate call below must fit it all.
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise be fed to the decoder after the member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The head with the value of a Date field the proxy added (a real date,
// unlike the table's origins' "d") shown as "*", so a table can hold it.
std::string WithoutDate(std::string head) {
  // The leading line break ties the match to the start of a field line. The pattern is 8
  // characters long, so at + 8 is where the value begins.
  auto at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  auto end = head.find("\r\n", at + 2);
  // A date from the proxy ends in GMT; the table's d and then do not, and such heads come back
  // unchanged.
  if (head.compare(end - 4, 4, " GMT") != 0) return head;
  return head.replace(at + 8, end - at - 8, "*");
}

TEST(BuildClientResponse, FramingForTheClient) {
  struct Case {
    std::string name;
    std::string origin_head;
    ForwardedRequest asked;
    std::string client_head;  // Date values shown as "*"
    bool bodiless, decode, pass_length, chunked, close_after;
  };
  const ForwardedRequest get11{false, false, 11, true};
  const ForwardedRequest get10{false, false, 10, true};
  const ForwardedRequest gzip11{false, true, 11, true};
  const Case cases[] = {
      {"known length passes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", get11,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\n", false, false, true, false, false},
      {"the origin's date stays", "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n", get11,
       "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n", false, false, true, false, false},
      {"unknown length goes down chunked", "HTTP/1.1 200 OK\r\nDate: d\r\n\r\n", get11,
       "HTTP/1.1 200 OK\r\nDate: d\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false, true, false},
      {"an HTTP/1.0 client reads to the end", "HTTP/1.1 200 OK\r\nDate: d\r\n\r\n", get10,
       "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\n\r\n", false, false, false, false, true},
      {"gzip asked for us is undone",
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Encoding: gzip\r\nContent-Length: 30\r\n\r\n", gzip11,
       "HTTP/1.1 200 OK\r\nDate: d\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, false, true, false},
      {"gzip the client asked for stays",
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Encoding: gzip\r\nContent-Length: 30\r\n\r\n", get11,
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Encoding: gzip\r\nContent-Length: 30\r\n\r\n", false, false, true,
       false, false},
      {"the origin's own codings stay", "HTTP/1.1 200 OK\r\nDate: d\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       get11, "HTTP/1.1 200 OK\r\nDate: d\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, false, false, true,
       false},
      {"no content", "HTTP/1.1 204 No Content\r\nDate: d\r\n\r\n", get11,
       "HTTP/1.1 204 No Content\r\nDate: d\r\n\r\n", true, false, false, false, false},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nDate: d\r\nTransfer-Encoding: chunked\r\n\r\n", get11,
       "HTTP/1.1 304 Not Modified\r\nDate: d\r\n\r\n", true, false, false, false, false},
      {"the origin closes once", "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       get11, "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, false, true,
       false, true},
      // Fields for the origin's connection to us stay here, and so do the
      // ones its Connection field names.
      {"hop-by-hop fields stay",
       "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authenticate: Basic realm=\"x\"\r\nTE: trailers\r\n"
       "Trailer: X-Sum\r\nUpgrade: h2c\r\nX-Hop: 1\r\nX-Kept: 2\r\nContent-Length: 0\r\n\r\n",
       get11, "HTTP/1.1 200 OK\r\nDate: d\r\nX-Kept: 2\r\nContent-Length: 0\r\n\r\n", false, false, true, false,
       false},
      {"the client closes", "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\n\r\n", {false, false, 11, false},
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, false, true, false,
       true},
      {"unknown reasons stay", "HTTP/1.1 299 Fine Anyway\r\nDate: d\r\nContent-Length: 0\r\n\r\n", get11,
       "HTTP/1.1 299 Fine Anyway\r\nDate: d\r\nContent-Length: 0\r\n\r\n", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    ResponseParser rp;
    boost::system::error_code ec;
    rp.put(asio::buffer(c.origin_head), ec);
    ASSERT_TRUE(rp.is_header_done()) << c.name << ": " << ec.message();
    ClientResponse out = BuildClientResponse(rp, c.asked);
    EXPECT_EQ(WithoutDate(out.head), c.client_head) << c.name;
    EXPECT_EQ(out.bodiless, c.bodiless) << c.name;
    EXPECT_EQ(out.decode, c.decode) << c.name;
    EXPECT_EQ(out.pass_length, c.pass_length) << c.name;
    EXPECT_EQ(out.chunked, c.chunked) << c.name;
    EXPECT_EQ(out.close_after, c.close_after) << c.name;
  }
  // A HEAD answer announces a body it does not carry.
  ResponseParser head;
  head.skip(true);
  boost::system::error_code ec;
  head.put(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n")), ec);
  EXPECT_TRUE(BuildClientResponse(head, {true, false, 11, true}).bodiless);
}

// The origin's bytes go through one end of a socket pair (then it closes);
// what the client end receives is compared.
TEST(CopyResponseBody, WholeBodiesOnlyInTheClientsFraming) {
  // Two members make the decoder reset itself midway. Each one's text comes out as its own piece,
  // hence the chunks of 6 and 4 bytes in the rows below.
  std::string hello_gz = Gzip("hello ") + Gzip("gzip");  // two members
  struct Case {
    std::string name;
    std::string origin;  // the whole answer, interim ones included
    ForwardedRequest asked;
    bool ok;
    std::string client;  // the body as the client gets it
  };
  // The three bytes abc go down chunked as 3, abc and, when whole, the closing 0 chunk. The
  // chunked rows cut short expect the pieces without that 0, which is how the client learns of the
  // cut.
  const Case cases[] = {
      {"interim answers are skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {}, true, "hello"},
      {"a short body fails", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", {}, false, "hel"},
      {"to the end, chunked", "HTTP/1.1 200 OK\r\n\r\nabc", {}, true, "3\r\nabc\r\n0\r\n\r\n"},
      {"to the end, for HTTP/1.0", "HTTP/1.1 200 OK\r\n\r\nabc", {false, false, 10, true}, true, "abc"},
      {"chunked stays chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {},
       true, "3\r\nabc\r\n0\r\n\r\n"},
      {"a chunked body cut short fails", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", {},
       false, "3\r\nabc\r\n"},
      {"gzip undone across members",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(hello_gz.size()) +
           "\r\n\r\n" + hello_gz,
       {false, true, 11, true}, true, "6\r\nhello \r\n4\r\ngzip\r\n0\r\n\r\n"},
      // The second member's trailer is missing: its text went out, the end
      // of the body did not.
      {"gzip cut inside a member fails",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + hello_gz.substr(0, hello_gz.size() - 3),
       {false, true, 11, true}, false, "6\r\nhello \r\n4\r\ngzip\r\n"},
      {"bad gzip fails", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip at all", {false, true, 11, true},
       false, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // The first pair is the origin's connection and the second the client's; the code under test
    // holds the two middle ends.
    auto [origin_end, proxy_origin] = base::ConnPair(io.get_executor());
    auto [proxy_client, client_end] = base::ConnPair(io.get_executor());
    RunAsync(io, [&]() -> awaitable<void> {
      // Written whole before anything reads, which works as these answers are small enough for the
      // socket's own buffer.
      EXPECT_FALSE(co_await origin_end->WriteAll(asio::buffer(c.origin)));
      // The close ends the bodies that have no length and cuts the ones that promise more.
      origin_end->Close();
      boost::beast::flat_buffer buffer(kMaxBufferedBytes);
      std::optional<ResponseParser> rp;
      auto ec = co_await ReadResponseHead(*proxy_origin, buffer, rp, c.asked.head_request);
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      // EXPECT does not stop the coroutine, and without a head there is nothing to build a plan
      // from. ASSERT would not compile here, as it uses a plain return.
      if (ec) co_return;
      // The plan's head is not sent, so the client end sees the body only.
      ClientResponse plan = BuildClientResponse(*rp, c.asked);
      bool ok = co_await CopyResponseBody(*proxy_origin, buffer, *rp, plan, *proxy_client);
      EXPECT_EQ(ok, c.ok) << c.name;
      // Without this the read loop below would wait on, as its only way out is a failed read.
      proxy_client->Close();
      std::string got;
      char buf[256];
      for (;;) {
        auto n = co_await client_end->Read(asio::buffer(buf));
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, c.client) << c.name;
    }());
  }
}

}  // namespace
}  // namespace korvel::client
