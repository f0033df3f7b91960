// The response side of forwarding: the origin's head read past interim
// answers, the head the client gets, and the body passed on as it is,
// chunked for HTTP/1.1 clients when its length is not known, or gunzipped
// when gzip was asked for on the client's behalf.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <zlib.h>

#include <optional>
#include <string>

#include "internal/base/beast_conn.h"
#include "internal/client/http_message.h"

namespace korvel::client {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Reads the head of the origin's answer into rp, skipping up to five
// interim (1xx) answers as an HTTP client does (one more is bad_status, a
// failure after one is partial_message); a 101 is returned as it is.
awaitable<boost::system::error_code> ReadResponseHead(base::Conn& origin, boost::beast::flat_buffer& buffer,
                                                      std::optional<ResponseParser>& rp, bool head_request);

// What the forwarded request asked for, as far as the answer depends on it.
struct ForwardedRequest {
  bool head_request = false;
  bool requested_gzip = false;
  unsigned version = 11;
  bool keep_alive = true;
};

// What the client is sent for the origin's answer.
struct ClientResponse {
  std::string head;          // status line and fields, blank line included
  bool bodiless = false;     // no body follows the head
  bool decode = false;       // the body is gunzipped on the way
  bool pass_length = false;  // exactly Content-Length bytes follow
  bool chunked = false;      // the body goes down chunked
  bool close_after = false;  // the client connection ends after it
};

ClientResponse BuildClientResponse(const ResponseParser& rp, const ForwardedRequest& req);

// Copies the body of the answer whose head rp read from origin to client,
// framed as `plan` says; false when it was cut short (by either side, or by
// bad data), so the client must not take it as complete.
awaitable<bool> CopyResponseBody(base::Conn& origin, boost::beast::flat_buffer& buffer, ResponseParser& rp,
                                 const ClientResponse& plan, base::Conn& client);

// Decodes a gzip body (concatenated members allowed) as it streams by.
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Feeds input; calls out(piece, size), an awaitable<bool>, for each
  // decoded piece. False on bad data or when out says so.
  template <class Out>
  awaitable<bool> Feed(const uint8_t* p, size_t n, Out out) {
    if (!ok_) co_return false;
    if (n > 0) fed_ = true;
    zs_.next_in = const_cast<Bytef*>(p);
    zs_.avail_in = static_cast<uInt>(n);
    while (zs_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&zs_) != Z_OK) co_return false;
        ended_ = false;
      }
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) co_return false;
      size_t made = sizeof out_ - zs_.avail_out;
      if (made > 0 && !co_await out(out_, made)) co_return false;
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && made == 0) break;
    }
    co_return true;
  }
  // Whole members only: a body that stops inside one is truncated. An empty
  // body holds no member at all and is complete.
  bool complete() const { return ended_ || !fed_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  bool fed_ = false;
  uint8_t out_[kBodyBufferSize];
};

}  // namespace korvel::client
