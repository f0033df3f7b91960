// The client's stream multiplexer: one relay connection carries many
// numbered streams, each a Conn with its own credit window. The client only
// opens streams; the frame loop never waits on a slow stream (a stream whose
// receive queue overflows is closed instead).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/base/conn.h"
#include "internal/protocol/frame_loop.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"

namespace korvel::streammux {

using base::Error;
using base::Result;

// Credits a new stream starts with toward the relay.
inline constexpr uint32_t kInitialCredits = 16;
// Chunks the relay may have unacknowledged, plus the end-of-data marker.
inline constexpr size_t kReceiveQueueSize = 17;
// A PING this often; no frame within kKeepAliveAnswer of one ends the
// session. While work waits on the relay (a frame sent since the last one
// heard, DATA not yet acknowledged), kProbeAfter of silence sends a PING at
// once, so a stalled transfer ends within about 15 s.
inline constexpr Clock::duration kKeepAliveInterval = std::chrono::seconds(25);
inline constexpr Clock::duration kKeepAliveAnswer = std::chrono::seconds(10);
inline constexpr Clock::duration kProbeAfter = std::chrono::seconds(5);
inline constexpr protocol::KeepAliveTimes kKeepAliveTimes{kKeepAliveInterval, kKeepAliveAnswer, kProbeAfter};

class Session;

// Payload bytes carried in DATA frames and streams opened, since the
// session began.
struct Usage {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t streams = 0;
  bool operator==(const Usage&) const = default;
};

// One multiplexed stream. Deadlines are accepted and ignored. Destroying a
// stream that is still open closes it.
class Stream final : public base::Conn {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Returns queued bytes first; end of file once the relay sent EOF or the
  // stream was closed locally; "connection reset by peer" after a CLOSE
  // that no EOF preceded, or the error of a relay connection that was cut. A chunk's credit goes back when its last byte is read.
  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override;
  // A chunk handed over whole (no copy), with the offset where unread bytes
  // start; same credit and end-of-file rules as Read.
  struct Chunk {
    protocol::Bytes data;
    size_t offset = 0;
  };
  awaitable<Result<Chunk>> ReadChunk();
  // Sends DATA frames of at most 64 KiB, one credit each.
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  // Sends EOF once; later calls return nothing.
  awaitable<Error> CloseWrite() override;
  // Sends CLOSE (on every call) and finishes the stream.
  void Close() override;
  // Like Close, but waits for CLOSE to be written and returns its error.
  awaitable<Error> CloseAndWait();

  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  Executor executor() override;
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  bool Reusable() override { return !finished() && !remote_ended() && !has_unread(); }

  uint32_t id() const { return id_; }
  bool finished() const { return done_.fired(); }
  // True once the relay's EOF is queued: nothing more will be received.
  bool remote_ended() const { return remote_eof_; }
  // True while received bytes wait to be read.
  bool has_unread() const { return pending_pos_ < pending_.size() || queued_data_ > 0; }
  uint32_t credits() const { return window_.credits(); }

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> session, uint32_t id);

  // Frame-loop side; none of these wait.
  void Deliver(protocol::Bytes data);
  void DeliverEOF();
  // The relay's CLOSE (or a malformed WINDOW). Behind its EOF that is the
  // orderly end; without one the sender failed part-way, and a reader must
  // not take what came as the whole stream.
  void RemoteClose() {
    if (!remote_eof_ && !done_.fired()) cut_ = Error::FromCode(asio::error::connection_reset);
    Finish();
  }
  // The session ended under the stream: cut names how, when it was not an
  // orderly end.
  void SessionEnded(const Error& cut) {
    cut_ = cut;
    Finish();
  }
  // What a read past the last queued chunk returns.
  Error EndError() const { return eof_read_ || !cut_ ? Error::EOFError() : cut_; }
  // The relay sent beyond the window: closing keeps the frame loop moving.
  void Overrun();
  void Finish();

  // Waits for the next chunk into pending_; false at end of file.
  awaitable<bool> FillPending();
  awaitable<void> ConsumedChunk();

  std::shared_ptr<Session> session_;
  uint32_t id_;
  protocol::InboundQueue queue_;
  // DATA chunks queued ahead of the relay's EOF: what a reader can still get.
  size_t queued_data_ = 0;
  base::Event done_;
  bool half_closed_ = false;
  bool remote_eof_ = false;
  bool eof_read_ = false;
  Error cut_;
  base::AsyncMutex read_mu_;
  protocol::Bytes pending_;
  size_t pending_pos_ = 0;
  protocol::SendWindow window_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session over an authenticated relay connection; frames are
  // read from reader (which may hold bytes that followed the hello) and
  // written through writer. Remote opens are refused.
  static std::shared_ptr<Session> NewClient(std::unique_ptr<base::Conn> conn,
                                            std::unique_ptr<base::BufferedReader> reader,
                                            std::unique_ptr<protocol::Writer> writer);
  ~Session();

  // Registers a new stream and sends OPEN; does not wait for OPEN_OK.
  awaitable<Result<std::unique_ptr<Stream>>> OpenStream();
  // Runs the frame loop until the connection fails; returns that error.
  awaitable<Error> Serve();
  // Closes the relay connection and finishes every stream. Idempotent.
  void Close() { Close(Error()); }

  bool closed() const { return done_.fired(); }
  awaitable<void> Done() { return done_.Wait(); }
  size_t stream_count() const { return streams_.size(); }
  const Usage& usage() const { return usage_; }
  base::Conn& conn() { return *conn_; }
  Executor executor() { return conn_->executor(); }

  // Before Serve; the defaults are kKeepAliveTimes (tests shorten them).
  void SetKeepAlive(protocol::KeepAliveTimes t);
  // Test seam.
  void SetNextID(uint32_t last_used) { next_id_ = last_used; }

 private:
  friend class Stream;
  Session(std::unique_ptr<base::Conn> conn, std::unique_ptr<base::BufferedReader> reader,
          std::unique_ptr<protocol::Writer> writer);

  // Close, where cut (when set) is how the relay connection failed: the
  // streams' readers get it instead of end of file.
  void Close(const Error& cut);
  awaitable<void> KeepAlive(std::shared_ptr<base::Event> stop);
  void SendPing();
  // True while a stream's DATA waits for its WINDOW.
  bool WorkWaits() const;
  void Remove(uint32_t id, const Stream* s);
  awaitable<Error> Send(uint8_t type, uint32_t id, std::span<const uint8_t> payload = {});
  // Sends a frame from its own task, for callers that must not wait.
  void SendDetached(uint8_t type, uint32_t id);

  // Frame-loop callbacks (see protocol::FrameLoop).
  friend struct protocol::FrameLoop;
  void OnFrame() { watch_->Heard(); }
  awaitable<Error> OnOpen(protocol::Frame& f);
  awaitable<Error> OnStray(const protocol::Frame& f);
  Stream* FindStream(uint32_t id) const;
  void OnData(Stream* s, protocol::Bytes payload);
  void OnEOF(Stream* s) { s->DeliverEOF(); }
  void OnClose(Stream* s) { s->RemoteClose(); }
  void OnWindow(Stream* s, std::span<const uint8_t> payload);
  void OnOpenAnswer(Stream*, bool, std::string_view) {}  // streams carry data before OPEN_OK anyway

  std::unique_ptr<base::Conn> conn_;
  std::unique_ptr<base::BufferedReader> reader_;
  std::unique_ptr<protocol::Writer> writer_;
  std::unordered_map<uint32_t, Stream*> streams_;
  uint32_t next_id_ = 0;
  base::Event done_;
  std::unique_ptr<protocol::LinkWatch> watch_;
  // Why the session was ended from our side (an unanswered keep-alive):
  // what Serve returns instead of the read error that follows.
  Error ended_by_;
  Usage usage_;
};

}  // namespace korvel::streammux
