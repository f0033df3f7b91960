// The frame loop every end of a tunnel connection runs (the client's
// multiplexer, the agent's session, both sides of the relay), and the
// queue a stream keeps of what its peer sent.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "internal/base/async.h"
#include "internal/base/queue.h"
#include "internal/protocol/protocol.h"

namespace korvel::protocol {

// The OPEN_FAILED reason of a side that never accepts streams from its peer.
inline constexpr std::string_view kRemoteOpenRefused = "remote streams are not allowed";

// Answers an OPEN with OPEN_FAILED carrying reason.
awaitable<Error> RefuseOpen(Writer& out, uint32_t stream, std::string_view reason);

// What a peer sent on one stream and the receiving side has not passed on
// yet: a DATA payload, or the end of the peer's data.
struct Inbound {
  Bytes data;
  bool eof = false;
};

// Filled by the frame loop, which never waits: a peer that sends more than
// its credit allows overflows it. Sized credits + 1 (the EOF).
using InboundQueue = base::Queue<Inbound>;

// How a side of a relay link tells a live link from a dead one. A path can
// die without a word (a NAT that forgot the connection, a suspended
// laptop): TCP alone would keep retransmitting for many minutes.
struct KeepAliveTimes {
  // A PING this often (LinkWatch::kEvery), or after this long without a
  // frame from the peer (LinkWatch::kAfterSilence).
  Clock::duration interval = std::chrono::seconds(25);
  // A PING after which no frame at all arrives within this ends the link.
  Clock::duration answer = std::chrono::seconds(10);
  // While work waits on the peer, this long without a frame sends a PING at
  // once; zero sends none.
  Clock::duration probe = Clock::duration::zero();
};

// What the kernel may keep unacknowledged on a relay socket before it gives
// the connection up (TCP_USER_TIMEOUT): longer than a keep-alive answer may
// take, far shorter than TCP's own retransmission schedule.
inline constexpr Clock::duration kRelayUnackedLimit = std::chrono::seconds(20);

// The cause a link ends with when a PING goes unanswered:
// "relay did not answer a keep-alive within 10s" (kTimeout).
Error NoKeepAliveAnswer(Clock::duration answer);

// Watches one link: the frame loop reports every frame (Heard), the side
// reports frames that the peer answers (Sent), and Run sends the PINGs and
// says when the link is dead. One executor, no locks.
class LinkWatch {
 public:
  enum class Pace { kEvery, kAfterSilence };
  LinkWatch(Executor ex, KeepAliveTimes times, Pace pace);

  // A frame arrived: the link lives, and a pending PING is answered.
  void Heard();
  // Bytes arrived, perhaps part of a frame: on a slow link one full frame
  // may take longer than an answer time, and it still shows the link lives.
  // What Sent marked waits on for the whole frame.
  void BytesArrived() {
    last_heard_ = Clock::now();
    pending_ = false;
  }
  // Something went out that the peer acts on (OPEN, DATA, WINDOW); a link
  // silent for the probe time gets its PING now instead of at the next
  // wake-up.
  void Sent() {
    if (sent_since_heard_) return;
    sent_since_heard_ = true;
    if (!probe_armed_) wake_.Notify();
  }
  // Runs until stop fires (no error) or a PING goes unanswered (the cause).
  // ping sends a PING without waiting for the write: a dead link may hold
  // writes for long, and the deadline must not wait behind them. waiting,
  // when set, tells whether work waits on the peer beyond what Sent marked.
  awaitable<Error> Run(base::Event& stop, std::function<void()> ping, std::function<bool()> waiting = {});

 private:
  KeepAliveTimes times_;
  Pace pace_;
  base::Notifier wake_;
  Clock::time_point last_heard_;
  bool pending_ = false;
  Clock::time_point deadline_;
  bool sent_since_heard_ = false;
  bool probe_armed_ = false;
};

// Reads frames until a read fails or a callback returns an error, and
// returns that error. PING is answered with PONG on stream 0 and PONG is
// dropped; OPEN goes to OnOpen; the frames of a stream the side holds go to
// the callback of their type (unknown types are dropped), and frames for
// any other id to OnStray. The per-stream callbacks never wait: one slow
// stream must not hold up the connection.
//
// A side, which may keep these private and befriend FrameLoop, provides
//   awaitable<Error> OnOpen(Frame&)
//   awaitable<Error> OnStray(const Frame&)
//   S FindStream(uint32_t id)                       (null when not held)
//   void OnData(S, Bytes payload)
//   void OnEOF(S)
//   void OnClose(S)
//   void OnWindow(S, std::span<const uint8_t> payload)
//   void OnOpenAnswer(S, bool ok, std::string_view reason)  (OPEN_OK, OPEN_FAILED)
// and may provide void OnFrame(), called for every frame read (a watched
// link's sign of life).
struct FrameLoop {
  template <class Side>
  static awaitable<Error> Run(base::BufferedReader& in, Writer& out, Side& side) {
    for (;;) {
      auto f = co_await ReadFrame(in);
      if (!f.ok()) co_return f.error();
      if (Error err = co_await Handle(*f, out, side)) co_return err;
    }
  }

  // One frame as Run handles it, for a side that reads its frames some other
  // way; Out is anything with WriteFrame(type, stream).
  template <class Out, class Side>
  static awaitable<Error> Handle(Frame& f, Out& out, Side& side) {
    if constexpr (requires { side.OnFrame(); }) side.OnFrame();
    switch (f.type) {
      case kPing:
        co_return co_await out.WriteFrame(kPong, 0);
      case kPong:
        co_return Error();
      case kOpen:
        co_return co_await side.OnOpen(f);
      default:
        break;
    }
    if (auto s = side.FindStream(f.stream)) {
      Dispatch(side, s, f);
      co_return Error();
    }
    co_return co_await side.OnStray(f);
  }

 private:
  template <class Side, class S>
  static void Dispatch(Side& side, const S& s, Frame& f) {
    switch (f.type) {
      case kData:
        side.OnData(s, std::move(f.payload));
        break;
      case kEOF:
        side.OnEOF(s);
        break;
      case kClose:
        side.OnClose(s);
        break;
      case kWindow:
        side.OnWindow(s, f.payload);
        break;
      case kOpenOK:
        side.OnOpenAnswer(s, true, {});
        break;
      case kOpenFailed:
        side.OnOpenAnswer(s, false, std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
        break;
      default:
        break;
    }
  }
};

}  // namespace korvel::protocol
