#include "internal/streammux/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/testing/async_test.h"

namespace korvel::streammux {
namespace {

using protocol::Frame;
using testing::RunAsync;
using namespace std::chrono_literals;

// ASSERT_* for coroutine bodies.
#define CO_ASSERT(cond)                    \
  if (!(cond)) {                           \
    ADD_FAILURE() << "failed: " #cond;     \
    co_return;                             \
  }

// The relay's end of a session: raw frames in and out over a socket pair,
// with every frame the client sends collected in order.
struct MuxLink {
  MuxLink() {
    auto [a, b] = base::ConnPair(io.get_executor());
    auto reader = std::make_unique<base::BufferedReader>(*a, protocol::kReaderBufferSize);
    auto writer = std::make_unique<protocol::Writer>(*a);
    session = Session::NewClient(std::move(a), std::move(reader), std::move(writer));
    relay = std::move(b);
    relay_reader = std::make_unique<base::BufferedReader>(*relay, protocol::kReaderBufferSize);
    relay_writer = std::make_unique<protocol::Writer>(*relay);
    asio::co_spawn(io, Collect(), asio::detached);
    asio::co_spawn(
        io,
        [this]() -> awaitable<void> {
          serve_error = co_await session->Serve();
          served = true;
        },
        asio::detached);
  }
  ~MuxLink() {
    session->Close();
    relay->Close();
    io.run_for(100ms);
  }

  awaitable<void> Collect() {
    for (;;) {
      while (!relay_reading) co_await base::Sleep(5ms);
      auto f = co_await protocol::ReadFrame(*relay_reader);
      if (!f.ok()) co_return;
      frames.push_back(std::move(*f));
    }
  }

  awaitable<void> Inject(uint8_t type, uint32_t id, std::span<const uint8_t> payload = {}) {
    Error e = co_await relay_writer->WriteFrame(type, id, payload);
    EXPECT_FALSE(e) << e;
  }

  // Waits (bounded) until pred holds.
  awaitable<bool> WaitFor(std::function<bool()> pred, Clock::duration limit = 3s) {
    // Sleeping between checks hands the io_context to the session and the collector; a plain loop
    // would never let them make the condition true.
    auto until = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > until) co_return false;
      co_await base::Sleep(1ms);
    }
    co_return true;
  }

  // Lets in-flight frames arrive, for checks that something did not happen.
  awaitable<void> Settle() { co_await base::Sleep(30ms); }

  // Returns copies, so the result stays valid when Collect adds frames and the list moves in
  // memory.
  std::vector<Frame> FramesOf(uint8_t type) const {
    std::vector<Frame> out;
    for (const auto& f : frames) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  static std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 'x') { return std::vector<uint8_t>(n, fill); }

  asio::io_context io;
  std::shared_ptr<Session> session;
  std::unique_ptr<base::UnixConn> relay;
  std::unique_ptr<base::BufferedReader> relay_reader;
  std::unique_ptr<protocol::Writer> relay_writer;
  std::vector<Frame> frames;
  bool relay_reading = true;
  Error serve_error;
  // Tells a Serve that returned from one still running, as serve_error also starts out empty.
  bool served = false;
};

class MuxTest : public ::testing::Test, public MuxLink {};

TEST_F(MuxTest, IdsCountUpAndWrapSkippingZeroAndInUse) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s1 = co_await session->OpenStream();
    auto s2 = co_await session->OpenStream();
    EXPECT_EQ((*s1)->id(), 1u);
    EXPECT_EQ((*s2)->id(), 2u);
    // Wrapping onto an id that is still open is refused.
    session->SetNextID(0xFFFFFFFFu);
    // The counter goes from 0xFFFFFFFF to 0, which is skipped, and then to 1, which the first
    // stream still holds.
    auto busy = co_await session->OpenStream();
    CO_ASSERT(!(busy.ok()));
    EXPECT_EQ(busy.error().message(), "io: read/write on closed pipe");
    (*s1)->Close();
    session->SetNextID(0xFFFFFFFFu);
    // The same wrap now succeeds, because closing the first stream took number 1 out of the map at
    // once.
    auto again = co_await session->OpenStream();
    CO_ASSERT(again.ok());
    EXPECT_EQ((*again)->id(), 1u);
    // Four calls make three OPEN frames: the refused one failed before anything was sent.
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kOpen).size() == 3; }));
    auto opens = FramesOf(protocol::kOpen);
    EXPECT_EQ(opens[0].stream, 1u);
    EXPECT_EQ(opens[1].stream, 2u);
    EXPECT_EQ(opens[2].stream, 1u);
    EXPECT_TRUE(opens[0].payload.empty());
  }());
}

TEST_F(MuxTest, DataFollowsOpenWithoutWaitingForOpenOK) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    std::string hello = "hello";
    EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(hello)));
    // No OPEN_OK was injected, so both frames went out without an answer from the relay.
    EXPECT_TRUE(co_await WaitFor([&] { return frames.size() == 2; }));
    EXPECT_EQ(frames[0].type, protocol::kOpen);
    EXPECT_EQ(frames[1].type, protocol::kData);
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "hello");
  }());
}

TEST_F(MuxTest, LargeWriteIsCutIntoFullFramesUnderCredit) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    auto big = Bytes(200000);
    EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(big)));
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kData).size() == 4; }));
    std::vector<size_t> sizes;
    for (const auto& f : FramesOf(protocol::kData)) sizes.push_back(f.payload.size());
    // 200000 bytes are three full frames of 65536, together 196608, and a rest of 3392. The four
    // frames leave 16 - 4 = 12 credits.
    EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ((*s)->credits(), 12u);

    // Small pieces of one gather write share a frame.
    std::string a = "ab", b = "cd";
    std::array<asio::const_buffer, 2> parts{asio::buffer(a), asio::buffer(b)};
    EXPECT_FALSE(co_await (*s)->Write(parts));
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kData).size() == 5; }));
    auto last = FramesOf(protocol::kData).back();
    EXPECT_EQ(std::string(last.payload.begin(), last.payload.end()), "abcd");
  }());
}

TEST_F(MuxTest, WriteWaitsForCreditAndFailsWhenFinishedMeanwhile) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    auto sixteen = Bytes(16 * 10);
    // A credit pays for a frame whatever its size, so sixteen writes of 10 bytes use up the whole
    // initial window.
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(sixteen.data(), 10)));
    EXPECT_EQ((*s)->credits(), 0u);

    bool wrote = false;
    Error result;
    // The seventeenth write has to wait, so it runs in its own coroutine while the test body goes
    // on to play the relay.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          result = co_await (*s)->WriteAll(asio::buffer(sixteen.data(), 10));
          wrote = true;
        },
        asio::detached);
    co_await Settle();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(FramesOf(protocol::kData).size(), 16u);
    // One credit releases exactly the waiting write and leaves the window at zero, so the next
    // write waits again.
    auto one = protocol::EncodeWindowUpdate(1);
    co_await Inject(protocol::kWindow, (*s)->id(), one);
    EXPECT_TRUE(co_await WaitFor([&] { return wrote; }));
    EXPECT_FALSE(result);

    wrote = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          result = co_await (*s)->WriteAll(asio::buffer(sixteen.data(), 10));
          wrote = true;
        },
        asio::detached);
    co_await Settle();
    EXPECT_FALSE(wrote);
    // The relay's CLOSE fires the stream's done event, which the wait for credit also watches; the
    // write fails instead of waiting for a credit that will not come.
    co_await Inject(protocol::kClose, (*s)->id());
    EXPECT_TRUE(co_await WaitFor([&] { return wrote; }));
    EXPECT_TRUE(result.Is(base::ErrorKind::kClosedPipe)) << result;
    EXPECT_EQ(result.message(), "io: read/write on closed pipe");
  }());
}

TEST_F(MuxTest, OverflowClosesStreamButQueuedChunksStayReadable) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    uint32_t id = (*s)->id();
    // Nobody reads meanwhile, so the first 17 chunks fill the queue and the eighteenth overruns
    // it. Each chunk carries its own index, which lets the reads below check the order.
    for (int i = 0; i < 18; ++i) {
      uint8_t b = static_cast<uint8_t>(i);
      co_await Inject(protocol::kData, id, std::span<const uint8_t>(&b, 1));
    }
    EXPECT_TRUE(co_await WaitFor([&] { return !FramesOf(protocol::kClose).empty(); }));
    EXPECT_EQ(FramesOf(protocol::kClose)[0].stream, id);
    EXPECT_TRUE((*s)->finished());
    // The stream has left the session's map although the test still owns the object.
    EXPECT_EQ(session->stream_count(), 0u);
    for (int i = 0; i < 17; ++i) {
      uint8_t b = 0xFF;
      auto n = co_await (*s)->Read(asio::buffer(&b, 1));
      CO_ASSERT(n.ok());
      EXPECT_EQ(b, i);
    }
    uint8_t b;
    // An overrun sets no cut error on the stream, so the reader gets end of file after the queued
    // chunks.
    auto end = co_await (*s)->Read(asio::buffer(&b, 1));
    EXPECT_TRUE(end.error().Is(base::ErrorKind::kEOF));
  }());
}

TEST_F(MuxTest, OneWindowPerChunkOnItsLastByte) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    uint32_t id = (*s)->id();
    auto chunk = Bytes(65536);
    co_await Inject(protocol::kData, id, chunk);
    std::vector<uint8_t> buf(1000);
    size_t total = 0;
    int reads = 0;
    while (total < chunk.size()) {
      auto n = co_await (*s)->Read(asio::buffer(buf));
      CO_ASSERT(n.ok());
      total += *n;
      ++reads;
      if (total < chunk.size()) {
        // Gives the collector a turn, so a WINDOW sent too early would already be in the list.
        co_await base::Sleep(0ms);
        EXPECT_TRUE(FramesOf(protocol::kWindow).empty()) << "after read " << reads;
      }
    }
    // 65 reads of 1000 bytes and a last one of 536 make 65536.
    EXPECT_EQ(reads, 66);
    co_await Settle();
    auto windows = FramesOf(protocol::kWindow);
    CO_ASSERT((windows.size()) == (1u));
    EXPECT_EQ(windows[0].stream, id);
    EXPECT_EQ(*protocol::DecodeWindowUpdate(windows[0].payload), 1u);

    // A chunk taken whole earns its credit at once.
    co_await Inject(protocol::kData, id, std::span<const uint8_t>(chunk.data(), 10));
    auto c = co_await (*s)->ReadChunk();
    CO_ASSERT(c.ok());
    // No Read has touched this chunk, so its offset is 0 and all 10 bytes are unread.
    EXPECT_EQ(c->data.size() - c->offset, 10u);
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kWindow).size() == 2; }));
  }());
}

TEST_F(MuxTest, RelayEOFEndsReadsButWritesGoOn) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    uint32_t id = (*s)->id();
    std::string tail = "tail";
    co_await Inject(protocol::kData, id, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(tail.data()), 4));
    co_await Inject(protocol::kEOF, id);
    EXPECT_TRUE(co_await WaitFor([&] { return (*s)->remote_ended(); }));
    EXPECT_TRUE((*s)->has_unread());
    char buf[16];
    auto n = co_await (*s)->Read(asio::buffer(buf));
    CO_ASSERT(n.ok());
    EXPECT_EQ(std::string(buf, *n), "tail");
    // The EOF marker is still queued, but has_unread counts data chunks only.
    EXPECT_FALSE((*s)->has_unread()) << "only the end is left";
    // The first read takes the marker from the queue; the second is answered by the flag the first
    // one set, and would otherwise wait on an empty queue.
    for (int i = 0; i < 2; ++i) {
      auto end = co_await (*s)->Read(asio::buffer(buf));
      EXPECT_TRUE(end.error().Is(base::ErrorKind::kEOF));
    }
    EXPECT_TRUE((*s)->remote_ended());
    // The relay's EOF ends one direction and does not finish the stream, so writing goes on.
    EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(tail)));
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kData).size() == 1; }));
  }());
}

// CLOSE behind the relay's EOF is the orderly end; without an EOF the far
// side failed part-way (a destination that reset its connection), and the
// reader must see a cut after the bytes that did arrive, never a clean end.
TEST_F(MuxTest, CloseWithoutEOFIsACutAfterTheQueuedBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frames;  // sent after "part" in order
    bool clean;
  };
  const std::vector<Case> cases = {
      {"EOF then CLOSE", {protocol::kEOF, protocol::kClose}, true},
      {"CLOSE alone", {protocol::kClose}, false},
      {"malformed WINDOW", {protocol::kWindow}, false},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto s = co_await session->OpenStream();
      CO_ASSERT(s.ok());
      uint32_t id = (*s)->id();
      std::string part = "part";
      co_await Inject(protocol::kData, id, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(part.data()), 4));
      for (uint8_t type : c.frames) co_await Inject(type, id);  // an empty WINDOW is malformed
      EXPECT_TRUE(co_await WaitFor([&] { return (*s)->finished(); })) << c.name;
      char buf[16];
      auto n = co_await (*s)->Read(asio::buffer(buf));
      CO_ASSERT(n.ok());
      EXPECT_EQ(std::string(buf, *n), "part") << c.name;
      for (int i = 0; i < 2; ++i) {  // the end stays what it is
        auto end = co_await (*s)->Read(asio::buffer(buf));
        CO_ASSERT(!end.ok());
        EXPECT_EQ(end.error().Is(base::ErrorKind::kEOF), c.clean) << c.name << ": " << end.error();
        if (!c.clean) {
          EXPECT_EQ(end.error().code(), asio::error::connection_reset) << c.name;
          EXPECT_EQ(end.error().message(), "connection reset by peer");
        }
      }
    }
  }());
}

TEST_F(MuxTest, CloseRepeatsButCloseWriteSendsOneEOF) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    EXPECT_FALSE(co_await (*s)->CloseWrite());
    EXPECT_FALSE(co_await (*s)->CloseWrite());
    (*s)->Close();
    (*s)->Close();
    // Close sends its frame from a separate task, so both CLOSE frames need time to arrive.
    co_await Settle();
    EXPECT_EQ(FramesOf(protocol::kEOF).size(), 1u);
    EXPECT_EQ(FramesOf(protocol::kClose).size(), 2u);
    std::string x = "x";
    // The window still holds all 16 credits; Write fails because it looks at the done event before
    // it asks for one.
    EXPECT_TRUE((co_await (*s)->WriteAll(asio::buffer(x))).Is(base::ErrorKind::kClosedPipe));
  }());
}

TEST_F(MuxTest, RelayDropEndsPendingReadsAfterQueuedData) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto a = co_await session->OpenStream();
    auto b = co_await session->OpenStream();
    std::string q = "queued";
    co_await Inject(protocol::kData, (*a)->id(), std::span<const uint8_t>(reinterpret_cast<uint8_t*>(q.data()), q.size()));
    co_await Settle();
    bool b_ended = false;
    // This reader is already waiting on an empty queue when the relay goes away, while the other
    // stream has a chunk waiting.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          char c;
          auto r = co_await (*b)->Read(asio::buffer(&c, 1));
          b_ended = r.error().Is(base::ErrorKind::kEOF);
        },
        asio::detached);
    relay->Close();
    EXPECT_TRUE(co_await WaitFor([&] { return served && b_ended; }));
    // An orderly end reaches the streams without a cut error, which is why the waiting reader saw
    // end of file.
    EXPECT_TRUE(serve_error.Is(base::ErrorKind::kEOF)) << serve_error;
    EXPECT_TRUE(session->closed());
    char buf[16];
    // The queued chunk outlives the connection, and the read returns it even though its WINDOW can
    // no longer reach the relay.
    auto n = co_await (*a)->Read(asio::buffer(buf));
    CO_ASSERT(n.ok());
    EXPECT_EQ(std::string(buf, *n), "queued");
    EXPECT_TRUE((co_await (*a)->Read(asio::buffer(buf))).error().Is(base::ErrorKind::kEOF));
    auto late = co_await session->OpenStream();
    EXPECT_FALSE(late.ok());
  }());
}

TEST_F(MuxTest, PingIsAnsweredWhileStreamsAreBusyAndRemoteOpensRefused) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    // Seventeen full frames need one credit more than the initial window has, so the write stays
    // unfinished for the rest of the test.
    auto big = Bytes(17 * 65536);
    bool wrote = false;
    // Blocks on credit after 16 frames.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Error ignored = co_await (*s)->WriteAll(asio::buffer(big));
          (void)ignored;
          wrote = true;
        },
        asio::detached);
    co_await Inject(protocol::kPing, 0);
    // Number 0 belongs to the connection and 77 is unused, yet both are refused alike, as the
    // client accepts no stream from the relay.
    co_await Inject(protocol::kOpen, 0);
    co_await Inject(protocol::kOpen, 77);
    EXPECT_TRUE(co_await WaitFor([&] {
      return !FramesOf(protocol::kPong).empty() && FramesOf(protocol::kOpenFailed).size() == 2;
    }));
    EXPECT_FALSE(wrote);
    EXPECT_EQ(FramesOf(protocol::kPong)[0].stream, 0u);
    EXPECT_TRUE(FramesOf(protocol::kPong)[0].payload.empty());
    auto refused = FramesOf(protocol::kOpenFailed);
    EXPECT_EQ(refused[0].stream, 0u);
    EXPECT_EQ(refused[1].stream, 77u);
    EXPECT_EQ(std::string(refused[1].payload.begin(), refused[1].payload.end()), "remote streams are not allowed");
    // Just the client's own stream is registered; the refused numbers left no entry behind.
    EXPECT_EQ(session->stream_count(), 1u);
  }());
}

TEST_F(MuxTest, MalformedWindowClosesTheStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  // A valid payload is a count of four bytes above zero, so these miss it by length on either side
  // and by value.
  const std::vector<Case> cases = {
      {"three bytes", {0, 0, 1}},
      {"five bytes", {0, 0, 0, 1, 0}},
      {"zero count", {0, 0, 0, 0}},
  };
  RunAsync(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      // Each case finishes its stream, so the next one needs a new stream.
      auto s = co_await session->OpenStream();
      co_await Inject(protocol::kWindow, (*s)->id(), c.payload);
      EXPECT_TRUE(co_await WaitFor([&] { return (*s)->finished(); })) << c.name;
      // A refused count must not change the window, which still holds its initial 16 credits.
      EXPECT_EQ((*s)->credits(), kInitialCredits) << c.name;
    }
    EXPECT_EQ(session->stream_count(), 0u);
  }());
}

// The relay's answer to each PING decides whether the session lives: any
// frame at all counts, silence ends the session with a cause that says so,
// and the streams' readers get that cause rather than a clean end.
TEST_F(MuxTest, KeepAliveNeedsSomeFrameAfterEachPing) {
  struct Case {
    const char* name;
    std::optional<uint8_t> answer;  // sent for each PING; none: silence
    bool lives;
  };
  const Case cases[] = {
      {"pong", protocol::kPong, true},
      {"a frame for no stream", protocol::kEOF, true},
      {"silence", std::nullopt, false},
  };
  for (const auto& c : cases) {
    MuxLink t;
    t.session->SetKeepAlive({20ms, 150ms, Clock::duration::zero()});
    RunAsync(t.io, [&]() -> awaitable<void> {
      auto s = co_await t.session->OpenStream();
      CO_ASSERT(s.ok());
      size_t answered = 0;
      auto until = Clock::now() + 600ms;
      while (Clock::now() < until && !t.served) {
        size_t pings = t.FramesOf(protocol::kPing).size();
        for (; answered < pings; ++answered) {
          if (c.answer) co_await t.Inject(*c.answer, 999);
        }
        co_await base::Sleep(5ms);
      }
      if (c.lives) {
        EXPECT_FALSE(t.served) << c.name << ": " << t.serve_error;
        EXPECT_GE(t.FramesOf(protocol::kPing).size(), 3u) << c.name;
        EXPECT_FALSE((*s)->finished()) << c.name;
        co_return;
      }
      EXPECT_TRUE(co_await t.WaitFor([&] { return t.served; })) << c.name;
      EXPECT_EQ(t.serve_error.message(), "relay did not answer a keep-alive within 150ms") << c.name;
      EXPECT_TRUE(t.serve_error.Is(base::ErrorKind::kTimeout)) << c.name;
      // One PING at a time: the ticker sends no second one into the silence.
      EXPECT_EQ(t.FramesOf(protocol::kPing).size(), 1u) << c.name;
      char b;
      auto r = co_await (*s)->Read(asio::buffer(&b, 1));
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error().message(), "relay did not answer a keep-alive within 150ms") << c.name;
    }());
  }
}

// With the ticker far off, a PING goes out only once work waits on a silent
// relay: an unacknowledged DATA, or a frame sent after a long silence. An
// idle session sends none.
TEST_F(MuxTest, WaitingWorkOnASilentLinkProbesAtOnce) {
  session->SetKeepAlive({1h, 200ms, 50ms});
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    CO_ASSERT(s.ok());
    // The relay answers the OPEN's traffic (and a probe it may have
    // brought along on a slow start): nothing waits any more.
    co_await Inject(protocol::kPong, 0);
    co_await Settle();
    size_t pings = FramesOf(protocol::kPing).size();
    co_await base::Sleep(250ms);
    EXPECT_EQ(FramesOf(protocol::kPing).size(), pings) << "an idle session probed";
    EXPECT_FALSE(served);
    // Silent for longer than the probe time, so the DATA brings its PING
    // along at once, and the relay's answer keeps the session.
    std::string hello = "hello";
    EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(hello)));
    EXPECT_TRUE(co_await WaitFor([&] { return FramesOf(protocol::kPing).size() == pings + 1; }));
    co_await Inject(protocol::kWindow, (*s)->id(), protocol::EncodeWindowUpdate(1));
    co_await base::Sleep(300ms);
    EXPECT_FALSE(served) << serve_error;
    EXPECT_EQ(FramesOf(protocol::kPing).size(), pings + 1) << "acknowledged work probed again";
    // DATA the relay never acknowledges: a probe after the probe time, and
    // the session ends when that goes unanswered too.
    EXPECT_FALSE(co_await (*s)->WriteAll(asio::buffer(hello)));
    EXPECT_TRUE(co_await WaitFor([&] { return served; }));
    EXPECT_EQ(FramesOf(protocol::kPing).size(), pings + 2);
    EXPECT_EQ(serve_error.message(), "relay did not answer a keep-alive within 200ms");
    EXPECT_TRUE((*s)->finished());
  }());
}

// A relay link whose writes stall (the peer stopped reading): the deadline
// still ends the session, though the PING never leaves the queue.
TEST_F(MuxTest, StalledWritesDoNotHoldTheDeadline) {
  session->SetKeepAlive({1h, 200ms, 50ms});
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    CO_ASSERT(s.ok());
    // Fill the socket pair until a write blocks: the relay reads nothing.
    relay_reading = false;
    auto chunk = Bytes(65536);
    bool blocked = false;
    auto writer = [](Stream* st, std::vector<uint8_t>* data, const bool* ended, bool* done) -> awaitable<void> {
      // 16 credits of 64 KiB are far more than the socket pair holds.
      for (int i = 0; i < 16 && !*ended; ++i) {
        (void)co_await st->WriteAll(asio::buffer(*data));
      }
      *done = true;
    };
    asio::co_spawn(io, writer(s->get(), &chunk, &served, &blocked), asio::detached);
    EXPECT_TRUE(co_await WaitFor([&] { return served; }, 5s));
    EXPECT_EQ(serve_error.message(), "relay did not answer a keep-alive within 200ms");
    EXPECT_TRUE(co_await WaitFor([&] { return blocked; }));
  }());
}

// A slow link: one full frame takes many answer times to arrive. Every byte
// read is a sign of life, so the session waits for the frame to finish
// instead of calling the link dead half-way through it.
TEST_F(MuxTest, FrameTricklingInSlowerThanTheDeadlineKeepsTheLink) {
  session->SetKeepAlive({50ms, 150ms, 50ms});
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    CO_ASSERT(s.ok());
    auto payload = Bytes(protocol::kMaxPayload, 'p');
    auto header = protocol::EncodeHeader(protocol::kData, (*s)->id(), payload.size());
    std::vector<uint8_t> wire(header.begin(), header.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    // About 1.3 s for the frame, a slice every 40 ms: never silent for an
    // answer time, never a whole frame within one.
    const size_t slices = 32;
    const size_t step = (wire.size() + slices - 1) / slices;
    for (size_t off = 0; off < wire.size() && !served; off += step) {
      size_t n = std::min(step, wire.size() - off);
      CO_ASSERT(!co_await relay->WriteAll(asio::buffer(wire.data() + off, n)));
      co_await base::Sleep(40ms);
    }
    EXPECT_FALSE(served) << serve_error;
    std::vector<uint8_t> got(payload.size());
    EXPECT_FALSE(co_await base::ReadFull(**s, asio::buffer(got)));
    EXPECT_EQ(got, payload);
    // Silence after the frame still ends the link.
    EXPECT_TRUE(co_await WaitFor([&] { return served; }));
    EXPECT_EQ(serve_error.message(), "relay did not answer a keep-alive within 150ms");
  }());
}

// Bad relay input never crashes the client: frames for unknown ids and of
// unknown types are dropped; garbage or an oversize header ends the session.
TEST_F(MuxTest, UnknownFramesAreIgnored) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    auto chunk = Bytes(100);
    // The open stream has number 1, so none of these numbers finds a stream, including 0, the
    // connection's own.
    for (uint32_t id : {0u, 2u, 999u, 0xFFFFFFFFu}) {
      for (uint8_t type : std::vector<uint8_t>{protocol::kData, protocol::kEOF, protocol::kClose, protocol::kWindow, 0, 200}) {
        co_await Inject(type, id, chunk);
      }
    }
    // Answers to OPEN have no effect on the stream, not even a failure: OnOpenAnswer does nothing.
    co_await Inject(protocol::kOpenOK, (*s)->id());
    co_await Inject(protocol::kOpenFailed, (*s)->id(), chunk);
    co_await Inject(42, (*s)->id(), chunk);
    // The ping goes last because frames are handled in order: once its PONG arrives, the loop has
    // got past all the frames before it.
    co_await Inject(protocol::kPing, 0);
    EXPECT_TRUE(co_await WaitFor([&] { return !FramesOf(protocol::kPong).empty(); }));
    EXPECT_FALSE((*s)->finished());
    EXPECT_FALSE(served);
  }());
}

// The relay connection's clean end (RelayDropEndsPendingReadsAfterQueuedData)
// leaves the streams an end of file; a failure is passed on.
TEST_F(MuxTest, GarbageOrOversizeFrameEndsTheSession) {
  RunAsync(io, [&]() -> awaitable<void> {
    auto s = co_await session->OpenStream();
    // A header announcing 65537 bytes.
    auto header = protocol::EncodeHeader(protocol::kData, (*s)->id(), 65537);
    // The header is written straight to the socket with no payload behind it. The announced
    // length, one byte over the limit of 65536, is enough to end the session.
    EXPECT_FALSE(co_await relay->WriteAll(asio::buffer(header)));
    EXPECT_TRUE(co_await WaitFor([&] { return served; }));
    EXPECT_EQ(serve_error.message(), "frame payload exceeds limit: 65537");
    EXPECT_TRUE((*s)->finished());
    // A failed relay connection cut the stream: its reader must not take
    // that for a clean end.
    char c;
    // The frame loop's error was stored in the stream when the session closed, and the read
    // returns it because no EOF marker was read before.
    auto r = co_await (*s)->Read(asio::buffer(&c, 1));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "frame payload exceeds limit: 65537");
  }());
}

}  // namespace
}  // namespace korvel::streammux
