/*
 * Serves lines and byte reads from one fixed buffer in front of a connection. Unread bytes lie
 * between r_ and w_: Fill appends at w_, while ReadLine and Read take from r_. Refills and large
 * direct reads both go through ReadConn, so the byte hook sees either path.
 */
#include "internal/base/bufio.h"

#include <cstring>

namespace korvel::base {

BufferedReader::BufferedReader(Conn& conn, size_t size)
    : conn_(conn), buf_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

awaitable<Error> BufferedReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await ReadConn(asio::buffer(buf_.get() + w_, size_ - w_));
  if (!n.ok()) co_return n.error();
  w_ += *n;
  co_return Error();
}

awaitable<Result<size_t>> BufferedReader::ReadConn(asio::mutable_buffer buf) {
  auto n = co_await conn_.Read(buf);
  if (n.ok() && *n > 0 && onBytes_) onBytes_();
  co_return n;
}

awaitable<Result<std::string_view>> BufferedReader::ReadLine() {
  size_t searched = r_;
  for (;;) {
    auto* start = buf_.get() + searched;
    if (auto* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w_ - searched))) {
      std::string_view line(reinterpret_cast<char*>(buf_.get() + r_), static_cast<size_t>(nl + 1 - (buf_.get() + r_)));
      r_ += line.size();
      co_return line;
    }
    if (Buffered() >= size_) {
      // Drops the unread bytes, so the next call starts with fresh data.
      r_ = w_;
      co_return Error::New("bufio: buffer full", ErrorKind::kBufferFull);
    }
    // Fill moves the unread bytes to the front, so the search offset is rebuilt from their count:
    // with r_ 3 and w_ 8, the 5 bytes already searched land at 0 and the search resumes at 5.
    size_t have = Buffered();
    if (Error e = co_await Fill()) co_return e;
    searched = r_ + have;
  }
}

awaitable<Result<size_t>> BufferedReader::Read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return size_t{0};
  if (Buffered() == 0) {
    // Bypassing is allowed only with nothing buffered; otherwise newer bytes would overtake older
    // ones.
    if (buf.size() >= size_) co_return co_await ReadConn(buf);
    r_ = w_ = 0;
    if (Error e = co_await Fill()) co_return e;
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.get() + r_, n);
  r_ += n;
  co_return n;
}

awaitable<Error> BufferedReader::ReadFull(asio::mutable_buffer buf) {
  BufferedConn view(conn_, *this);
  co_return co_await base::ReadFull(view, buf);
}

}  // namespace korvel::base
