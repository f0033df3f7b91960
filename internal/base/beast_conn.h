// BeastConn: lets Beast's HTTP reader and writer (and Asio's composed
// operations) run over any Conn. Models AsyncReadStream and AsyncWriteStream.
// Operations do not observe per-operation cancellation: end them by closing
// the Conn or through its deadlines.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <exception>
#include <utility>

#include "internal/base/conn.h"

namespace korvel::base {

class BeastConn {
 public:
  using executor_type = Executor;

  // The lowest layer of its own, so asio::ssl::stream can run over it.
  using lowest_layer_type = BeastConn;

  explicit BeastConn(Conn& conn) : conn_(&conn) {}

  executor_type get_executor() { return conn_->executor(); }
  BeastConn& lowest_layer() { return *this; }
  const BeastConn& lowest_layer() const { return *this; }
  Conn& conn() { return *conn_; }

  // Reads into the first non-empty buffer. End of stream is asio's eof so
  // Beast recognises it.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, first](auto handler) {
          Start(DoRead(conn_, first), std::move(handler));
        },
        token);
  }

  // Writes every byte of up to kMaxGather buffers (the rest on a later
  // call), so composed writes make progress in large steps.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    Gather g;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && g.count < kMaxGather; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) g.bufs[g.count++] = b;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, g](auto handler) { Start(DoWrite(conn_, g), std::move(handler)); }, token);
  }

 private:
  static constexpr size_t kMaxGather = 16;
  struct Gather {
    std::array<asio::const_buffer, kMaxGather> bufs;
    size_t count = 0;
  };
  using Outcome = std::pair<boost::system::error_code, size_t>;

  static boost::system::error_code CodeOf(const Error& e) {
    if (e.Is(ErrorKind::kEOF)) return asio::error::eof;
    if (e.Is(ErrorKind::kClosed)) return asio::error::operation_aborted;
    if (e.Is(ErrorKind::kTimeout)) return asio::error::timed_out;
    if (e.code()) return e.code();
    return asio::error::connection_reset;
  }

  static awaitable<Outcome> DoRead(Conn* c, asio::mutable_buffer b) {
    if (b.size() == 0) co_return Outcome{{}, 0};
    auto r = co_await c->Read(b);
    if (!r.ok()) co_return Outcome{CodeOf(r.error()), 0};
    co_return Outcome{{}, *r};
  }

  static awaitable<Outcome> DoWrite(Conn* c, Gather g) {
    size_t total = 0;
    for (size_t i = 0; i < g.count; ++i) total += g.bufs[i].size();
    if (total == 0) co_return Outcome{{}, 0};
    Error e = co_await c->Write(std::span<const asio::const_buffer>(g.bufs.data(), g.count));
    if (e) co_return Outcome{CodeOf(e), 0};
    co_return Outcome{{}, total};
  }

  template <class Handler>
  void Start(awaitable<Outcome> op, Handler handler) {
    auto ex = asio::get_associated_executor(handler, conn_->executor());
    asio::co_spawn(conn_->executor(), std::move(op),
                   asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr e, Outcome out) mutable {
                     if (e) out = Outcome{asio::error::fault, 0};
                     std::move(h)(out.first, out.second);
                   }));
  }

  Conn* conn_;
};

}  // namespace korvel::base
