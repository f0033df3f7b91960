// The contributor session: serves one accepted relay connection. The relay
// asks, stream by stream, for TCP connections to destinations; the session
// checks them with the destination policy, races the allowed addresses, and
// carries each stream's bytes both ways with credits and half-close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/contributor/rate_limit.h"
#include "internal/policy/policy.h"
#include "internal/protocol/frame_loop.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"

namespace korvel::contributor {

using base::Error;
using base::Result;

// How a destination is reached: (context, network, "host:port", affinity
// key) to a connected stream. ctx bounds the dial only, never the returned
// connection.
using DialContextFunc = std::function<awaitable<Result<base::ConnPtr>>(
    std::shared_ptr<base::Context> ctx, std::string network, std::string address, std::string affinity)>;

inline constexpr Clock::duration kDialTimeout = std::chrono::seconds(12);
inline constexpr Clock::duration kRaceStep = std::chrono::milliseconds(200);
inline constexpr std::chrono::seconds kDestinationKeepAlive{30};
inline constexpr Clock::duration kDestinationWriteTimeout = std::chrono::seconds(30);
inline constexpr uint32_t kInitialCredits = 64;
inline constexpr size_t kOutboundQueueSize = 17;
// One destination read fills a whole DATA frame when that much is waiting
// (a read takes what is there and never waits for more): each credit
// toward the relay then carries all it may.
inline constexpr size_t kReadBufferSize = protocol::kMaxPayload;
inline constexpr size_t kMaxReasonSize = 65536;
// After this long without a frame from the relay the session sends a PING;
// no frame within kKeepAliveAnswer of it ends the session.
inline constexpr Clock::duration kKeepAliveSilence = std::chrono::seconds(25);
inline constexpr Clock::duration kKeepAliveAnswer = std::chrono::seconds(10);
inline constexpr protocol::KeepAliveTimes kKeepAliveTimes{kKeepAliveSilence, kKeepAliveAnswer,
                                                          Clock::duration::zero()};

// Direct TCP to an IP literal "address:port" (what the policy returns) with
// a 12 s connect limit and 30 s keep-alive probes; the affinity key is
// ignored. Names are refused: only policy-approved addresses are dialled.
awaitable<Result<base::ConnPtr>> DirectDial(std::shared_ptr<base::Context> ctx, std::string network,
                                            std::string address, std::string affinity);

// The race order: the two families alternate, led by the family of the
// first address; a host that is not an IP literal counts as IPv4.
std::vector<std::string> interleaveAddressFamilies(const std::vector<std::string>& addresses);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // dial may be empty (direct TCP), rate too (no limit). The session owns
  // conn and reader; rate is shared with the sessions before and after it.
  static std::shared_ptr<Session> NewSessionWithFlow(std::shared_ptr<base::Conn> conn,
                                                     std::shared_ptr<base::BufferedReader> reader,
                                                     policy::Policy policy, int64_t maxStreams,
                                                     DialContextFunc dial, bool flowControl,
                                                     std::shared_ptr<RateLimit> rate = nullptr);
  ~Session();

  // Runs the frame loop until a frame read (or a PONG write) fails, or a
  // keep-alive goes unanswered, and returns that error, after closing every
  // stream and the relay connection.
  awaitable<Error> Serve();
  // Before Serve; the defaults are kKeepAliveTimes (tests shorten them).
  void SetKeepAlive(protocol::KeepAliveTimes t) { keepAlive_ = t; }
  // Closes the relay connection and every stream; runs once.
  void closeAll();

  // Bytes written to destinations, and read from them and sent as DATA.
  int64_t BytesToInternet() const { return bytesToInternet_; }
  int64_t BytesFromInternet() const { return bytesFromInternet_; }
  size_t StreamCount() const { return streams_.size(); }
  // Open requests holding a place while they resolve or dial.
  size_t PendingOpens() const { return pending_.size(); }

  // Connects to the first address that answers (attempt i starts i race
  // steps after the race start); later winners are closed.
  awaitable<Result<base::ConnPtr>> dialFirst(std::shared_ptr<base::Context> ctx, std::vector<std::string> addresses,
                                             std::string affinity);

  // Test seams for the open request's limit and the race step.
  void SetTimingForTest(Clock::duration dialTimeout, Clock::duration raceStep) {
    dialTimeout_ = dialTimeout;
    raceStep_ = raceStep;
  }

 private:
  // One open stream and its destination. What the relay sent waits in
  // outbound (an EOF there is the relay's half-close).
  struct TargetStream {
    TargetStream(Executor ex, uint32_t id, base::ConnPtr c);
    void close();
    uint32_t id;
    base::ConnPtr conn;
    // The relay sent EOF: a CLOSE after it is the orderly end.
    bool relayEOF = false;
    // Closed by the relay after its EOF: what it sent before still goes to
    // the destination, then the stream closes; nothing more is told.
    bool draining = false;
    protocol::InboundQueue outbound;
    base::Event done;
    protocol::SendWindow sendWindow;
  };
  using StreamPtr = std::shared_ptr<TargetStream>;

  Session(std::shared_ptr<base::Conn> conn, std::shared_ptr<base::BufferedReader> reader, policy::Policy policy,
          int64_t maxStreams, DialContextFunc dial, bool flowControl, std::shared_ptr<RateLimit> rate);

  awaitable<void> open(uint32_t id, protocol::Bytes payload);
  awaitable<void> openFailed(uint32_t id, std::string_view reason);
  bool atCapacity(uint32_t id) const;
  // Queues what the relay sent for the destination; never waits.
  void offer(const StreamPtr& s, protocol::Inbound item);
  // Removes s (never a newer stream that reuses its id) and closes it.
  void closeStream(const StreamPtr& s);
  // Sends a frame from its own task, for callers that must not wait.
  void sendDetached(uint8_t type, uint32_t id);
  awaitable<void> writeTarget(StreamPtr s);
  awaitable<void> readTarget(StreamPtr s);
  awaitable<void> keepAlive(std::shared_ptr<base::Event> stop);

  // Frame-loop callbacks (see protocol::FrameLoop).
  friend struct protocol::FrameLoop;
  void OnFrame() {
    if (watch_) watch_->Heard();
  }
  awaitable<Error> OnOpen(protocol::Frame& f);
  awaitable<Error> OnStray(const protocol::Frame&) { co_return Error(); }
  StreamPtr FindStream(uint32_t id) const;
  void OnData(const StreamPtr& s, protocol::Bytes payload) { offer(s, protocol::Inbound{std::move(payload), false}); }
  void OnEOF(const StreamPtr& s) {
    s->relayEOF = true;
    offer(s, protocol::Inbound{{}, true});
  }
  // A CLOSE with no EOF before it: the sender failed part-way, and the
  // destination hears a reset rather than a clean end. After an EOF it is
  // the orderly end, and the bytes still queued for the destination (the
  // last DATA often arrives together with EOF and CLOSE) are delivered.
  void OnClose(const StreamPtr& s);
  void OnWindow(const StreamPtr& s, std::span<const uint8_t> payload);
  void OnOpenAnswer(const StreamPtr&, bool, std::string_view) {}  // the agent opens no streams

  std::shared_ptr<base::Conn> conn_;
  std::shared_ptr<base::BufferedReader> reader_;
  protocol::Writer writer_;
  policy::Policy policy_;
  int64_t maxStreams_;
  Clock::duration dialTimeout_ = kDialTimeout;
  Clock::duration raceStep_ = kRaceStep;
  DialContextFunc dialContext_;
  bool flowControl_;
  // Null without a limit: then the data path has no wait of its own.
  std::shared_ptr<RateLimit> rate_;
  // One thread runs the session, its streams' tasks and the sharing loop
  // that reads the counters, so nothing here needs a lock or an atomic.
  std::unordered_map<uint32_t, StreamPtr> streams_;
  // Open requests past their first checks that are still resolving or
  // dialling: each holds a place toward maxStreams_ (and its id) until it
  // becomes a stream or fails, so requests that never connect cannot pile
  // up sockets beyond the cap.
  std::unordered_set<uint32_t> pending_;
  // Streams the relay closed that still hand their last bytes to the
  // destination: each keeps its socket, so each keeps its place.
  std::unordered_set<StreamPtr> draining_;
  bool closed_ = false;
  protocol::KeepAliveTimes keepAlive_ = kKeepAliveTimes;
  std::unique_ptr<protocol::LinkWatch> watch_;
  // The unanswered keep-alive that ended the session: what Serve returns
  // instead of the read error that follows.
  Error endedBy_;
  int64_t bytesToInternet_ = 0;
  int64_t bytesFromInternet_ = 0;
};

}  // namespace korvel::contributor
