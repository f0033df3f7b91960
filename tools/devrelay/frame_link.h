// A tunnel connection whose TLS and socket work runs on an I/O loop of its
// own thread while the hub, on its loop, keeps every rule about what the
// frames mean. The I/O loop reads as much as TLS has, cuts it into whole
// frames and hands them over in batches (one post per batch); frames the
// hub sends go into an outgoing queue that the I/O loop drains with one
// write per batch. Nothing but the two queues is shared between threads.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/conn.h"
#include "internal/protocol/protocol.h"

namespace korvel::devrelay {

class FrameLink : public std::enable_shared_from_this<FrameLink> {
 public:
  struct Limits {
    // Frames and payload bytes handed to the hub and not yet taken by it;
    // at either the reader stops reading, so a hub that falls behind holds
    // up the peer's TCP as it would on one thread.
    size_t inbox_frames = 1024;
    size_t inbox_bytes = 1024 * 1024;
    // Encoded bytes queued toward the peer (written or not) beyond which a
    // hub task that sends waits for the I/O loop to catch up. Big enough
    // that the I/O loop has a whole gather write ready while the hub fills
    // the next, small enough that a peer that does not read holds the
    // relay's memory for this connection to about twice this.
    size_t outgoing_bytes = 1024 * 1024;
    // The peer's hello line must come within this (the TLS handshake's own
    // limit starts over here).
    Clock::duration hello = std::chrono::seconds(10);
  };

  // conn must belong to io; hub is the executor of every caller of the
  // methods below. Start begins reading.
  FrameLink(std::unique_ptr<base::Conn> conn, Executor io, Executor hub, Limits limits);
  ~FrameLink();
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;

  void Start();

  // The peer's first line (without the line feed), or why none came.
  awaitable<base::Result<std::string>> ReadLine();
  // Sends the hello answer line (adding the line feed), under the hello
  // limit; frames are written only after it. With wait (a refusal, which
  // must reach the peer before the connection closes) it returns once the
  // line is written; else at once, so that what the hub does next on
  // accepting happens before the peer can see the answer.
  awaitable<base::Error> WriteLine(std::string line, bool wait);

  // Moves the frames read since the last call into out (which is cleared
  // first), waiting for some; an error once the connection ended (its
  // cause: kEOF for a clean end between frames) or was closed here.
  awaitable<base::Error> NextFrames(std::vector<protocol::Frame>& out);

  // Queues one frame, in call order. Returns at once unless the queue is
  // over its bound, then once the I/O loop wrote enough of it; an error
  // when the connection has failed or was closed.
  awaitable<base::Error> WriteFrame(uint8_t type, uint32_t stream, std::span<const uint8_t> payload = {});
  // The same, taking the payload over instead of copying it: the I/O loop
  // encrypts straight from it.
  awaitable<base::Error> WriteFrameOwned(uint8_t type, uint32_t stream, protocol::Bytes payload);

  // Closes both directions: the I/O loop's tasks end, waiting hub tasks
  // get kClosed. Idempotent.
  void Close();

  const std::string& remote() const { return remote_; }

  // For tests: frames and bytes handed over and not yet taken, bytes
  // queued toward the peer.
  size_t inbox_frames() const;
  size_t outgoing_bytes() const;

 private:
  // I/O loop side.
  awaitable<void> readLoop(std::shared_ptr<FrameLink> self);
  // hello: the first write carries the hello answer; its deadline ends
  // with it.
  awaitable<void> writeLoop(std::shared_ptr<FrameLink> self, bool hello);
  // Hands a batch over; false once the connection is closed.
  awaitable<bool> handOver(std::vector<protocol::Frame>& batch);
  void endReading(base::Error cause);
  // Hub side.
  void wakeHub();
  // Queues an encoded frame; the payload is copied unless owned is given.
  awaitable<base::Error> queue(uint8_t type, uint32_t stream, std::span<const uint8_t> payload,
                               protocol::Bytes* owned);

  std::shared_ptr<base::Conn> conn_;
  Executor io_, hub_;
  Limits limits_;
  std::string remote_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<protocol::Frame> inbox_;
  size_t inbox_bytes_ = 0;
  bool line_ready_ = false;
  std::string line_;
  base::Error line_error_;
  bool read_ended_ = false;
  base::Error read_end_;
  bool hub_notified_ = false;  // a wake-up of the hub is on its way
  bool reader_waiting_ = false;
  std::vector<uint8_t> outgoing_;  // encoded frames not yet taken for a write
  // Payloads taken over, each to go after outgoing_'s first `at` bytes.
  struct Owned {
    size_t at;
    protocol::Bytes bytes;
  };
  std::vector<Owned> outgoing_owned_;
  size_t outgoing_total_ = 0;      // those and the write under way
  bool writer_idle_ = false;       // the I/O loop waits for frames to write
  bool hub_writers_waiting_ = false;
  bool hello_written_ = false;
  bool failed_ = false;  // a write failed: write_error_
  base::Error write_error_;
  bool closed_ = false;

  // Each touched on its own loop only.
  base::Notifier reader_wake_;  // io
  base::Notifier writer_wake_;  // io
  base::Notifier hub_wake_;     // hub
  asio::steady_timer space_;    // hub: cancelled when the outgoing queue drained
};

}  // namespace korvel::devrelay
