/*
 * Drives FrameLoop over a connected pair and checks which callback each incoming frame reaches and
 * which error ends the loop. Frames written at the peer's end are read by FrameLoop::Run, which
 * calls into RecordingSide, and that turns every callback into a line of text to compare. The
 * first test runs the loop beside the sender and closes the peer to stop it. The second puts the
 * failing input in place first and then runs the loop to its error.
 */
#include "internal/protocol/frame_loop.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/testing/async_test.h"

namespace korvel::protocol {
namespace {

using testing::RunAsync;
using namespace std::chrono_literals;

// A side holding streams 1 and 2 that writes down every callback.
class RecordingSide {
 public:
  std::vector<std::string> calls;
  Error open_error;  // what OnOpen returns

 private:
  // The callbacks are private, so FrameLoop can reach them only through this friendship.
  friend struct protocol::FrameLoop;
  struct Held {
    uint32_t id;
  };

  awaitable<Error> OnOpen(Frame& f) {
    calls.push_back(fmt::format("open {} {}", f.stream, Text(f.payload)));
    co_return open_error;
  }
  awaitable<Error> OnStray(const Frame& f) {
    calls.push_back(fmt::format("stray {} type {}", f.stream, f.type));
    co_return Error();
  }
  // Ids 1 and 2 map to elements 0 and 1. A null result for any other id is what sends a frame such
  // as DATA on stream 3 to OnStray.
  const Held* FindStream(uint32_t id) const { return id == 1 || id == 2 ? &streams_[id - 1] : nullptr; }
  void OnData(const Held* s, Bytes payload) { calls.push_back(fmt::format("data {} {}", s->id, Text(payload))); }
  void OnEOF(const Held* s) { calls.push_back(fmt::format("eof {}", s->id)); }
  void OnClose(const Held* s) { calls.push_back(fmt::format("close {}", s->id)); }
  void OnWindow(const Held* s, std::span<const uint8_t> payload) {
    calls.push_back(fmt::format("window {} of {} bytes", s->id, payload.size()));
  }
  void OnOpenAnswer(const Held* s, bool ok, std::string_view reason) {
    calls.push_back(fmt::format("answer {} {} {}", s->id, ok ? "ok" : "failed", reason));
  }

  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  Held streams_[2] = {{1}, {2}};
};

// Both ends of a connection: the side's, served by FrameLoop, and its
// peer's.
struct Link {
  awaitable<void> Send(uint8_t type, uint32_t id, std::string_view payload = {}) {
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the frame was
    // written.
    EXPECT_FALSE(co_await peer_out.WriteFrame(type, id, p));
  }
  awaitable<Error> Serve() { co_return co_await FrameLoop::Run(in, out, side); }

  // Declaration order matters: the connections need the io_context's executor, and the readers and
  // writers keep references to the connections. Destruction runs the other way round, so nothing
  // outlives what it refers to.
  asio::io_context io;
  std::pair<std::unique_ptr<base::UnixConn>, std::unique_ptr<base::UnixConn>> conns = base::ConnPair(io.get_executor());
  base::BufferedReader in{*conns.first, kReaderBufferSize};
  Writer out{*conns.first};
  base::BufferedReader peer_in{*conns.second, kReaderBufferSize};
  Writer peer_out{*conns.second};
  RecordingSide side;
};

TEST(FrameLoop, RoutesEachFrameAndAnswersPingItself) {
  struct Case {
    uint8_t type;
    uint32_t id;
    std::string payload;
    std::string call;  // empty: the frame changes nothing
  };
  // Stream 9 is not held, yet its OPEN goes to OnOpen, while other known types on streams 3 and 0
  // go to OnStray. The stray texts show the raw type number, 4 for kData and 2 for kOpenOK.
  const std::vector<Case> cases = {
      {kOpen, 9, "req", "open 9 req"},
      {kData, 1, "abc", "data 1 abc"},
      {kEOF, 2, "", "eof 2"},
      {kWindow, 1, "wxyz", "window 1 of 4 bytes"},
      {kOpenOK, 1, "", "answer 1 ok "},
      {kOpenFailed, 2, "no route", "answer 2 failed no route"},
      {kClose, 2, "", "close 2"},
      {kPong, 0, "", ""},
      {42, 1, "x", ""},  // unknown type on a held stream
      {kData, 3, "lost", "stray 3 type 4"},
      {kOpenOK, 0, "", "stray 0 type 2"},
  };
  Link link;
  RunAsync(link.io, [&]() -> awaitable<void> {
    bool ended = false;
    // The loop has to run as its own coroutine, because it returns only on an error and this one
    // still has frames to send.
    asio::co_spawn(
        link.io,
        [&]() -> awaitable<void> {
          Error ignored = co_await link.Serve();
          (void)ignored;
          ended = true;
        },
        asio::detached);
    std::vector<std::string> want;
    for (const auto& c : cases) {
      co_await link.Send(c.type, c.id, c.payload);
      if (!c.call.empty()) want.push_back(c.call);
    }
    // Answered on stream 0 whatever stream the PING named, and only after
    // every frame before it was handled.
    co_await link.Send(kPing, 7);
    // Frames are handled in order, so once the PONG is here every earlier callback has been
    // recorded and calls can be compared without a sleep.
    auto pong = co_await ReadFrame(link.peer_in);
    EXPECT_TRUE(pong.ok());
    if (pong.ok()) {
      EXPECT_EQ(pong->type, kPong);
      EXPECT_EQ(pong->stream, 0u);
      EXPECT_TRUE(pong->payload.empty());
    }
    EXPECT_EQ(link.side.calls, want);
    EXPECT_FALSE(ended);
    link.conns.second->Close();
    // The loop notices the close only when it is resumed, so this coroutine steps aside before it
    // looks at ended.
    co_await base::Sleep(10ms);
    EXPECT_TRUE(ended);
  }());
}

TEST(FrameLoop, EndsWithTheFirstError) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(Link&)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer closed", [](Link& l) -> awaitable<void> { l.conns.second->Close(); co_return; }, "EOF"},
      {"callback failed",
       [](Link& l) -> awaitable<void> {
         l.side.open_error = Error::New("refused");
         co_await l.Send(kOpen, 5);
       },
       "refused"},
      {"oversize frame",
       [](Link& l) -> awaitable<void> {
         // Only the 9 header bytes are sent, announcing 65536 + 1 = 65537. WriteFrame would refuse
         // such a payload, so the header goes out directly.
         auto header = EncodeHeader(kData, 1, kMaxPayload + 1);
         EXPECT_FALSE(co_await l.conns.second->WriteAll(asio::buffer(header)));
       },
       "frame payload exceeds limit: 65537"},
  };
  for (const auto& c : cases) {
    Link link;
    Error got = RunAsync(link.io, [&]() -> awaitable<Error> {
      // The input is complete before Serve starts, so the loop meets it at once and its returned
      // error is the result under test.
      co_await c.act(link);
      co_return co_await link.Serve();
    }());
    EXPECT_EQ(got.message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::protocol
