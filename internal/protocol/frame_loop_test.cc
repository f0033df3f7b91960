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

// The peer's end: frames out, frames back.
struct Peer {
  explicit Peer(std::unique_ptr<base::UnixConn> c) : conn(std::move(c)), reader(*conn, kReaderBufferSize), writer(*conn) {}
  awaitable<void> Send(uint8_t type, uint32_t id, std::string_view payload = {}) {
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    EXPECT_FALSE(co_await writer.WriteFrame(type, id, p));
  }
  std::unique_ptr<base::UnixConn> conn;
  base::BufferedReader reader;
  Writer writer;
};

TEST(FrameLoop, RoutesEachFrameAndAnswersPingItself) {
  asio::io_context io;
  auto [a, b] = base::ConnPair(io.get_executor());
  base::BufferedReader in(*a, kReaderBufferSize);
  Writer out(*a);
  Peer peer(std::move(b));
  RecordingSide side;
  struct Case {
    uint8_t type;
    uint32_t id;
    std::string payload;
    std::string call;  // empty: the frame changes nothing
  };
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
  RunAsync(io, [&]() -> awaitable<void> {
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Error ignored = co_await FrameLoop::Run(in, out, side);
          (void)ignored;
          ended = true;
        },
        asio::detached);
    std::vector<std::string> want;
    for (const auto& c : cases) {
      co_await peer.Send(c.type, c.id, c.payload);
      if (!c.call.empty()) want.push_back(c.call);
    }
    // Answered on stream 0 whatever stream the PING named, and only after
    // every frame before it was handled.
    co_await peer.Send(kPing, 7);
    auto pong = co_await ReadFrame(peer.reader);
    EXPECT_TRUE(pong.ok());
    if (pong.ok()) {
      EXPECT_EQ(pong->type, kPong);
      EXPECT_EQ(pong->stream, 0u);
      EXPECT_TRUE(pong->payload.empty());
    }
    EXPECT_EQ(side.calls, want);
    EXPECT_FALSE(ended);
    peer.conn->Close();
    co_await base::Sleep(10ms);
    EXPECT_TRUE(ended);
  }());
}

TEST(FrameLoop, EndsWithTheFirstError) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(Peer&, RecordingSide&)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer closed", [](Peer& p, RecordingSide&) -> awaitable<void> { p.conn->Close(); co_return; }, "EOF"},
      {"callback failed",
       [](Peer& p, RecordingSide& s) -> awaitable<void> {
         s.open_error = Error::New("refused");
         co_await p.Send(kOpen, 5);
       },
       "refused"},
      {"oversize frame",
       [](Peer& p, RecordingSide&) -> awaitable<void> {
         auto header = EncodeHeader(kData, 1, kMaxPayload + 1);
         EXPECT_FALSE(co_await p.conn->WriteAll(asio::buffer(header)));
       },
       "frame payload exceeds limit: 65537"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = base::ConnPair(io.get_executor());
    base::BufferedReader in(*a, kReaderBufferSize);
    Writer out(*a);
    Peer peer(std::move(b));
    RecordingSide side;
    Error got = RunAsync(io, [&]() -> awaitable<Error> {
      co_await c.act(peer, side);
      co_return co_await FrameLoop::Run(in, out, side);
    }());
    EXPECT_EQ(got.message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::protocol
