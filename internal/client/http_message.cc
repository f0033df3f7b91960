/*
 * Builds HTTP/1.1 header text and writes bodies to a connection, plain or chunked. StatusLine
 * opens the short text replies, which go out as one buffer. BodyWriter only refers to its
 * connection, which must outlive it, and a chunked body needs Finish after the last Write.
 */
#include "internal/client/http_message.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <array>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace korvel::client {

namespace http = boost::beast::http;

std::string HTTPDate() { return base::FormatNow("%a, %d %b %Y %H:%M:%S GMT", base::TimeZone::kUTC); }

std::string StatusLine(unsigned code, std::string_view reason) {
  auto known = http::obsolete_reason(http::int_to_status(code));
  // Beast gives "<unknown-status>" for a code it has no name for; only then is reason used, so 200
  // reads "OK" whatever was passed.
  std::string_view text = known == "<unknown-status>" ? reason : std::string_view(known);
  return fmt::format("HTTP/1.1 {:03} {}\r\n", code, text);
}

awaitable<base::Error> WriteTextReply(base::Conn& c, unsigned code, std::string_view text, bool keep_alive) {
  std::string msg = StatusLine(code, "");
  msg += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  msg += "Date: " + HTTPDate() + "\r\n";
  msg += fmt::format("Content-Length: {}\r\n", text.size());
  if (!keep_alive) msg += "Connection: close\r\n";
  msg += "\r\n";
  msg += text;
  co_return co_await c.WriteAll(asio::buffer(msg));
}

std::vector<std::string_view> TransferCodings(const http::fields& f) {
  std::vector<std::string_view> out;
  // Fields of one name need not be adjacent: walk them all.
  for (const auto& field : f) {
    if (field.name() != http::field::transfer_encoding) continue;
    // The views own no text: f must stay alive and unchanged while they are used.
    for (std::string_view coding : base::SplitList(field.value(), ',')) out.push_back(coding);
  }
  return out;
}

std::string JoinCodings(const std::vector<std::string_view>& codings) {
  std::string out;
  for (auto c : codings) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

awaitable<bool> BodyWriter::Write(const uint8_t* p, size_t n) {
  // A zero-size chunk would mark the end of the body.
  if (n == 0) co_return true;
  if (!chunked_) co_return !co_await to_.WriteAll(asio::buffer(p, n));
  // Chunk sizes are hexadecimal: 32768 bytes give "8000".
  std::string size = fmt::format("{:x}\r\n", n);
  std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(p, n), asio::buffer("\r\n", 2)};
  co_return !co_await to_.Write(bufs);
}

awaitable<bool> BodyWriter::Finish() {
  if (!chunked_) co_return true;
  // The length 5 leaves out the literal's terminating NUL.
  co_return !co_await to_.WriteAll(asio::buffer("0\r\n\r\n", 5));
}

}  // namespace korvel::client
