// Conn: the one interface for every byte stream (TCP sockets, TLS streams,
// multiplexed streams, proxied connections). Copy loops, the HTTP proxy and
// the dial race work on it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <span>
#include <string>

#include "internal/base/asio.h"
#include "internal/base/error.h"

namespace korvel::base {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf, or returns an error: kEOF at the end
  // of the stream, kClosed after a local Close, kTimeout past the deadline.
  virtual awaitable<Result<size_t>> Read(asio::mutable_buffer buf) = 0;
  // Writes every byte of bufs, in order, as one operation.
  virtual awaitable<Error> Write(std::span<const asio::const_buffer> bufs) = 0;
  // Ends the sending direction; reading goes on.
  virtual awaitable<Error> CloseWrite() = 0;
  // Closes both directions at once; pending operations end with kClosed.
  // Idempotent.
  virtual void Close() = 0;
  // Closes after a failure: where the transport can say so, the peer learns
  // that the connection broke (a TCP reset) rather than ended, so bytes it
  // got so far do not pass for the whole stream. Defaults to Close.
  virtual void Abort() { Close(); }
  // The operating system's socket under the connection, for socket options;
  // -1 where there is none of its own (a multiplexed stream, a pipe).
  virtual int NativeSocket() { return -1; }

  // True while the connection could carry another exchange: not closed,
  // not ended by the peer, and no received byte waiting to be read, so a
  // pool that hands it out again cannot pass bytes of an earlier answer off
  // as the next one. Connections that cannot tell say true.
  virtual bool Reusable() { return true; }

  // Waits while the peer is silent. True once it has reset the connection
  // (or the connection failed); a FIN is not an end, since a peer that only
  // ended its sending may still read. False as soon as bytes wait to be
  // read (an end may come behind them), or when cancelled or closed. Reads
  // nothing. Connections that cannot tell wait until cancelled.
  virtual awaitable<bool> WaitPeerEnded();

  virtual std::string LocalAddress() const { return ""; }
  virtual std::string RemoteAddress() const { return ""; }
  virtual Executor executor() = 0;

  // Deadlines apply to operations started after they are set;
  // Clock::time_point::max() clears them.
  virtual void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  virtual void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Convenience: one buffer.
  awaitable<Error> WriteAll(asio::const_buffer buf);

 protected:
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes: kEOF when none arrived, kUnexpectedEOF
// when the stream ended part-way.
awaitable<Error> ReadFull(Conn& c, asio::mutable_buffer buf);

// A Conn over an Asio stream socket (TCP or Unix).
template <class Socket>
class SocketConn final : public Conn {
 public:
  // TCP sockets get TCP_NODELAY: frames and handshakes are small writes
  // that must not wait for the peer's delayed acknowledgement.
  explicit SocketConn(Socket socket);
  ~SocketConn() override { Close(); }

  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  awaitable<Error> CloseWrite() override;
  void Close() override;
  void Abort() override;
  bool Reusable() override;
  awaitable<bool> WaitPeerEnded() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  Executor executor() override { return socket_.get_executor(); }

  Socket& socket() { return socket_; }
  int NativeSocket() override { return socket_.is_open() ? socket_.native_handle() : -1; }
  bool closed() const { return closed_; }

 private:
  enum class Peer { kSilent, kSent, kFinished, kFailed };
  // What the socket holds, seen without consuming or waiting.
  Peer peek();

  Socket socket_;
  bool closed_ = false;
};

using TcpConn = SocketConn<asio::ip::tcp::socket>;
using UnixConn = SocketConn<asio::local::stream_protocol::socket>;

// A connected pair of in-kernel stream sockets, for tests and local plumbing.
std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>> ConnPair(Executor ex);

// "ip:port" of an endpoint, IPv6 in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Enables TCP keep-alive probes every period.
void SetKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period);

}  // namespace korvel::base
