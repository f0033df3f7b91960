// HTTP/1.1 framing that the front end writes itself: status lines, its own
// short replies, transfer codings and body pieces. Shared by the request
// and the response side of the forwarding.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"

namespace korvel::client {

// The piece size of every body copy.
inline constexpr size_t kBodyBufferSize = 32 * 1024;
// Beast throws (from inside a completion handler) for a field value of
// 65,534 bytes or more. A whole header of at most 64 KiB cannot hold such a
// field, so the parser refuses it with header_limit instead. Requests and
// responses share the limit.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The most either side may leave unparsed in our read buffer: bounds a
// chunk-size line or a trailer section that never ends. Not below the
// header limit, so an over-long header still reads as header_limit.
inline constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate();

// "HTTP/1.1 <code> <reason>\r\n": the standard reason for a known code,
// else the one given.
std::string StatusLine(unsigned code, std::string_view reason);

// A reply the proxy makes itself, framed like a server's standard error.
awaitable<base::Error> WriteTextReply(base::Conn& c, unsigned code, std::string_view text, bool keep_alive);

// The transfer codings of all Transfer-Encoding fields, in order, each
// trimmed; empty when the message has none.
std::vector<std::string_view> TransferCodings(const boost::beast::http::fields& f);
// The codings as one field value: "gzip, chunked".
std::string JoinCodings(const std::vector<std::string_view>& codings);

// Writes body pieces to one side either as they are or chunked.
class BodyWriter {
 public:
  BodyWriter(base::Conn& to, bool chunked) : to_(to), chunked_(chunked) {}
  // False when the write failed.
  awaitable<bool> Write(const uint8_t* p, size_t n);
  // The last chunk, when chunked.
  awaitable<bool> Finish();

 private:
  base::Conn& to_;
  bool chunked_;
};

}  // namespace korvel::client
