// The frame loop every end of a tunnel connection runs (the client's
// multiplexer, the agent's session, both sides of the relay), and the
// queue a stream keeps of what its peer sent.
#pragma once

#include <span>
#include <string_view>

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
struct FrameLoop {
  template <class Side>
  static awaitable<Error> Run(base::BufferedReader& in, Writer& out, Side& side) {
    for (;;) {
      auto f = co_await ReadFrame(in);
      if (!f.ok()) co_return f.error();
      Error err;
      switch (f->type) {
        case kPing:
          err = co_await out.WriteFrame(kPong, 0);
          break;
        case kPong:
          break;
        case kOpen:
          err = co_await side.OnOpen(*f);
          break;
        default:
          if (auto s = side.FindStream(f->stream)) {
            Dispatch(side, s, *f);
          } else {
            err = co_await side.OnStray(*f);
          }
          break;
      }
      if (err) co_return err;
    }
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
