// A Conn that serves fuzz input in reads of varying size (picked by the
// input's own bytes), then EOF; writes vanish. Shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/conn.h"

namespace korvel::fuzz {

class InputConn final : public base::Conn {
 public:
  // A read takes at most 1 + (next byte % modulo) * step bytes.
  InputConn(Executor ex, const uint8_t* data, size_t size, size_t modulo = 61, size_t step = 257)
      : ex_(ex), data_(data), size_(size), modulo_(modulo), step_(step) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return base::Error::Closed();
    if (pos_ >= size_) co_return base::Error::EOFError();
    size_t n = std::min({buf.size(), size_ - pos_, size_t(1) + (data_[pos_] % modulo_) * step_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<base::Error> Write(std::span<const asio::const_buffer>) override {
    if (closed_) co_return base::Error::Closed();
    co_return base::Error();
  }
  awaitable<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override { closed_ = true; }
  Executor executor() override { return ex_; }
  // Bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  Executor ex_;
  const uint8_t* data_;
  size_t size_;
  size_t modulo_;
  size_t step_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace korvel::fuzz
