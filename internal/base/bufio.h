// A buffered reader over a Conn, so a handshake line and the frames that
// follow it in the same read share one buffer and nothing is lost.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/conn.h"

namespace korvel::base {

class BufferedReader {
 public:
  BufferedReader(Conn& conn, size_t size);

  // Returns the bytes up to and including the first '\n', valid until the
  // next read. A full buffer without one gives "bufio: buffer full"
  // (kBufferFull); a stream error is returned as is.
  awaitable<Result<std::string_view>> ReadLine();
  // Reads at least one byte, from the buffer first; large reads bypass it.
  awaitable<Result<size_t>> Read(asio::mutable_buffer buf);
  // Reads exactly buf.size() bytes (kEOF when none came, kUnexpectedEOF
  // when the stream ended part-way).
  awaitable<Error> ReadFull(asio::mutable_buffer buf);

  // Called after every read from the connection that brought bytes, so a
  // caller can tell a slow link from a dead one while a long record is
  // still arriving.
  void OnBytes(std::function<void()> f) { onBytes_ = std::move(f); }

  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return size_; }
  Conn& conn() { return conn_; }

 private:
  awaitable<Error> Fill();
  awaitable<Result<size_t>> ReadConn(asio::mutable_buffer buf);
  Conn& conn_;
  std::function<void()> onBytes_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t r_ = 0;
  size_t w_ = 0;
};

// A Conn whose reads go through a BufferedReader and writes straight to the
// underlying connection. Owns neither.
class BufferedConn final : public Conn {
 public:
  BufferedConn(Conn& conn, BufferedReader& reader) : conn_(conn), reader_(reader) {}
  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override { return reader_.Read(buf); }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return conn_.Write(bufs); }
  awaitable<Error> CloseWrite() override { return conn_.CloseWrite(); }
  void Close() override { conn_.Close(); }
  bool Reusable() override { return reader_.Buffered() == 0 && conn_.Reusable(); }
  std::string LocalAddress() const override { return conn_.LocalAddress(); }
  std::string RemoteAddress() const override { return conn_.RemoteAddress(); }
  Executor executor() override { return conn_.executor(); }
  void SetReadDeadline(Clock::time_point t) override { conn_.SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { conn_.SetWriteDeadline(t); }

 private:
  Conn& conn_;
  BufferedReader& reader_;
};

}  // namespace korvel::base
