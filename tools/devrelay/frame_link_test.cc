// A FrameLink between a raw peer on the test's loop and a "hub" (the test
// body) on the same loop, the link's I/O on a thread of its own.
#include "tools/devrelay/frame_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/net.h"
#include "internal/testing/async_test.h"
#include "tools/devrelay/test_loops.h"

namespace korvel::devrelay {
namespace {

using base::Error;
using protocol::Bytes;
using protocol::Frame;
using base::Spawn;
using testing::RunAsync;

// Frame i of a sequence: its stream, type and content follow from i.
struct Spec {
  uint8_t type;
  uint32_t stream;
  Bytes payload;
};
Spec Make(int i, size_t size) {
  Bytes p(size);
  for (size_t k = 0; k < size; ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
  return Spec{i % 3 == 0 ? protocol::kWindow : protocol::kData, static_cast<uint32_t>(1 + i % 40), std::move(p)};
}
void Append(std::vector<uint8_t>& out, const Spec& s) {
  auto h = protocol::EncodeHeader(s.type, s.stream, static_cast<uint32_t>(s.payload.size()));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), s.payload.begin(), s.payload.end());
}
std::string Describe(const Frame& f) {
  return fmt::format("type {} stream {} size {}", int(f.type), f.stream, f.payload.size());
}

class FrameLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { loops_.Start(1); }
  void TearDown() override {
    Finish();
    loops_.Stop();
  }
  // Closes the link and waits until it is freed.
  void Finish() {
    if (!link_) return;
    link_->Close();
    std::weak_ptr<FrameLink> gone = link_;
    link_.reset();
    // Its loop-side tasks end and free it.
    for (int i = 0; i < 1000 && !gone.expired(); ++i) {
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone.expired()) << "the link outlived its close";
  }

  // The peer's end stays on the test's loop, the link's moves to the I/O
  // loop.
  void Open(FrameLink::Limits limits = {}) {
    auto [a, b] = base::ConnPair(io_.get_executor());
    peer_ = std::move(a);
    Executor ex = loops_.Next();
    auto& sock = b->socket();
    auto protocol = sock.local_endpoint().protocol();
    asio::local::stream_protocol::socket moved(ex, protocol, sock.release());
    link_ = std::make_shared<FrameLink>(std::make_unique<base::UnixConn>(std::move(moved)), ex, io_.get_executor(),
                                        limits);
    link_->Start();
  }
  // Hello line exchanged; frames may follow.
  awaitable<void> Greet() {
    EXPECT_FALSE(co_await peer_->WriteAll(asio::buffer(std::string_view("{\"token\":\"t\"}\n"))));
    auto line = co_await link_->ReadLine();
    EXPECT_TRUE(line.ok());
    EXPECT_FALSE(co_await link_->WriteLine("{\"ok\":true}", false));
    std::string answer;
    while (answer.empty() || answer.back() != '\n') {
      char c;
      auto n = co_await peer_->Read(asio::buffer(&c, 1));
      if (!n.ok()) break;
      answer.push_back(c);
    }
    EXPECT_EQ(answer, "{\"ok\":true}\n");
  }
  // Takes frames until want are in (or the link ends); the batches' sizes
  // go to batches.
  awaitable<std::vector<Frame>> Take(size_t want, std::vector<size_t>* batches = nullptr, Error* end = nullptr) {
    std::vector<Frame> got, batch;
    while (got.size() < want) {
      Error e = co_await link_->NextFrames(batch);
      if (e) {
        if (end) *end = e;
        break;
      }
      if (batches) batches->push_back(batch.size());
      for (auto& f : batch) got.push_back(std::move(f));
    }
    co_return got;
  }
  static void ExpectSame(const std::vector<Frame>& got, const std::vector<Spec>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(got[i].type == want[i].type && got[i].stream == want[i].stream && got[i].payload == want[i].payload)
          << "frame " << i << ": " << Describe(got[i]);
    }
  }

  IoLoops loops_;  // outlives io_
  asio::io_context io_;
  std::unique_ptr<base::UnixConn> peer_;
  std::shared_ptr<FrameLink> link_;
};

TEST_F(FrameLinkTest, CutsFramesInOrderWhateverTheReadsBring) {
  // Sizes around the buffer's cuts: empty, a header's worth, just below and
  // above where the rest of a payload is read in place and a TLS record,
  // and the maximum.
  const std::vector<size_t> mixed = {0, 9, 1, 4095, 4096, 16383, 16384, 16385, 65536, 100, 40000, 3};
  const std::vector<size_t> small = {0, 13, 100, 1};
  struct Case {
    const char* name;
    const std::vector<size_t>& sizes;
    int frames;
    size_t chunk;  // the peer writes the sequence in pieces of this size; 0: in one
  };
  const Case cases[] = {
      {"all in one write", mixed, 400, 0},
      {"byte by byte", mixed, int(mixed.size()), 1},
      {"pieces of 7", mixed, int(2 * mixed.size()), 7},
      {"pieces of 70000", mixed, 400, 70000},
      {"small frames in one write", small, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    RunAsync(io_, [&]() -> awaitable<void> {
      co_await Greet();
      std::vector<Spec> want;
      std::vector<uint8_t> wire;
      for (int i = 0; i < c.frames; ++i) {
        want.push_back(Make(i, c.sizes[size_t(i) % c.sizes.size()]));
        Append(wire, want.back());
      }
      Spawn(io_.get_executor(), [](base::Conn& peer, std::vector<uint8_t> wire, size_t chunk) -> awaitable<void> {
        if (chunk == 0) chunk = wire.size();
        for (size_t at = 0; at < wire.size(); at += chunk) {
          if (co_await peer.WriteAll(asio::buffer(wire.data() + at, std::min(chunk, wire.size() - at)))) co_return;
        }
      }(*peer_, std::move(wire), c.chunk));
      std::vector<size_t> batches;
      auto got = co_await Take(want.size(), &batches);
      ExpectSame(got, want);
      if (&c.sizes == &small && c.chunk == 0) {
        // Small frames that came together go over together.
        EXPECT_LT(batches.size(), want.size() / 4);
      }
    }());
    Finish();
  }
}

TEST_F(FrameLinkTest, FramesRightBehindTheHelloLineAreKept) {
  Open();
  RunAsync(io_, [&]() -> awaitable<void> {
    std::vector<Spec> want = {Make(1, 5), Make(2, 0), Make(3, 20000)};
    std::vector<uint8_t> wire;
    std::string line = "{\"token\":\"t\"}\n";
    wire.insert(wire.end(), line.begin(), line.end());
    for (auto& s : want) Append(wire, s);
    EXPECT_FALSE(co_await peer_->WriteAll(asio::buffer(wire)));
    auto got_line = co_await link_->ReadLine();
    EXPECT_TRUE(got_line.ok() && *got_line == line);
    ExpectSame(co_await Take(want.size()), want);
  }());
}

TEST_F(FrameLinkTest, EndsOfReading) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // after two whole frames, then the peer closes
    std::string want;           // what NextFrames reports after the frames
  };
  auto header_only = [](uint32_t length) {
    auto h = protocol::EncodeHeader(protocol::kData, 1, length);
    return std::vector<uint8_t>(h.begin(), h.end());
  };
  std::vector<uint8_t> half_payload = header_only(30000);
  half_payload.resize(half_payload.size() + 100, 'x');
  const Case cases[] = {
      {"clean end between frames", {}, Error::EOFError().message()},
      {"end inside a header", {protocol::kData, 0, 0}, Error::UnexpectedEOF().message()},
      {"end inside a payload", half_payload, Error::UnexpectedEOF().message()},
      {"payload over the limit", header_only(protocol::kMaxPayload + 1), "frame payload exceeds limit: 65537"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    RunAsync(io_, [&]() -> awaitable<void> {
      co_await Greet();
      std::vector<Spec> want = {Make(1, 10), Make(2, 20)};
      std::vector<uint8_t> wire;
      for (auto& s : want) Append(wire, s);
      wire.insert(wire.end(), c.tail.begin(), c.tail.end());
      EXPECT_FALSE(co_await peer_->WriteAll(asio::buffer(wire)));
      (void)co_await peer_->CloseWrite();
      Error end;
      auto got = co_await Take(want.size() + 1, nullptr, &end);
      ExpectSame(got, want);
      EXPECT_EQ(end.message(), c.want);
      // The end stays.
      std::vector<Frame> more;
      EXPECT_EQ((co_await link_->NextFrames(more)).message(), c.want);
    }());
    Finish();
  }
}

TEST_F(FrameLinkTest, ReaderStopsWhileTheHubTakesNothing) {
  FrameLink::Limits l;
  l.inbox_frames = 4;
  Open(l);
  RunAsync(io_, [&]() -> awaitable<void> {
    co_await Greet();
    // Far more than the socket, the read buffer and the bound hold.
    std::vector<Spec> want;
    std::vector<uint8_t> wire;
    for (int i = 0; i < 128; ++i) {
      want.push_back(Make(i, protocol::kMaxPayload));
      Append(wire, want.back());
    }
    bool sent = false;
    Spawn(io_.get_executor(), [](base::Conn& peer, std::vector<uint8_t> wire, bool& sent) -> awaitable<void> {
      EXPECT_FALSE(co_await peer.WriteAll(asio::buffer(wire)));
      sent = true;
    }(*peer_, std::move(wire), sent));
    for (int i = 0; i < 500 && link_->inbox_frames() < l.inbox_frames; ++i) {
      co_await base::Sleep(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(link_->inbox_frames(), l.inbox_frames);
    // It stays there, and the peer cannot finish sending.
    co_await base::Sleep(std::chrono::milliseconds(100));
    EXPECT_EQ(link_->inbox_frames(), l.inbox_frames);
    EXPECT_FALSE(sent);
    // Taking frames lets the rest in, in order.
    std::vector<size_t> batches;
    auto got = co_await Take(want.size(), &batches);
    ExpectSame(got, want);
    for (size_t n : batches) EXPECT_LE(n, l.inbox_frames);
    for (int i = 0; i < 500 && !sent; ++i) co_await base::Sleep(std::chrono::milliseconds(5));
    EXPECT_TRUE(sent);
  }());
}

TEST_F(FrameLinkTest, HubWritesWaitOnlyOverTheOutgoingBound) {
  FrameLink::Limits l;
  l.outgoing_bytes = 256 * 1024;
  Open(l);
  RunAsync(io_, [&]() -> awaitable<void> {
    co_await Greet();
    std::vector<Spec> want;
    for (int i = 0; i < 200; ++i) want.push_back(Make(i, i % 5 == 0 ? 0 : i % 7 == 0 ? 100 : 50000));
    // The peer reads nothing yet: the kernel takes some, then the queue
    // fills past its bound and the hub's writes start to wait.
    int done = 0;
    // Copied and taken-over payloads alternate: they leave in call order.
    Spawn(io_.get_executor(), [](FrameLink& link, const std::vector<Spec>& want, int& done) -> awaitable<void> {
      for (auto& s : want) {
        if (done % 2) EXPECT_FALSE(co_await link.WriteFrameOwned(s.type, s.stream, s.payload));
        else EXPECT_FALSE(co_await link.WriteFrame(s.type, s.stream, s.payload));
        ++done;
      }
    }(*link_, want, done));
    for (int i = 0; i < 500 && link_->outgoing_bytes() <= l.outgoing_bytes; ++i) {
      co_await base::Sleep(std::chrono::milliseconds(5));
    }
    int before = done;
    co_await base::Sleep(std::chrono::milliseconds(100));
    EXPECT_EQ(done, before) << "writes went on over the bound";
    EXPECT_LT(done, int(want.size()));
    EXPECT_GT(link_->outgoing_bytes(), l.outgoing_bytes);
    EXPECT_LE(link_->outgoing_bytes(), l.outgoing_bytes + protocol::kHeaderSize + 50000);
    // Once the peer reads, everything arrives in order and the writes end.
    base::BufferedReader in(*peer_, protocol::kReaderBufferSize);
    for (size_t i = 0; i < want.size(); ++i) {
      auto f = co_await protocol::ReadFrame(in);
      if (!f.ok() || f->type != want[i].type || f->stream != want[i].stream || f->payload != want[i].payload) {
        ADD_FAILURE() << "frame " << i << ": " << (f.ok() ? Describe(*f) : f.error().message());
        co_return;
      }
    }
    for (int i = 0; i < 500 && done < int(want.size()); ++i) co_await base::Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(done, int(want.size()));
    EXPECT_EQ(link_->outgoing_bytes(), 0u);
  }());
}

TEST_F(FrameLinkTest, CloseEndsBothSidesWhileTheyWait) {
  // The reader waits on a full inbox and a hub task on a full outgoing
  // queue; closing, from the hub or by the peer, ends both.
  for (bool by_peer : {false, true}) {
    SCOPED_TRACE(by_peer ? "the peer closes" : "the hub closes");
    FrameLink::Limits l;
    l.inbox_frames = 2;
    l.outgoing_bytes = 64 * 1024;
    Open(l);
    RunAsync(io_, [&]() -> awaitable<void> {
      co_await Greet();
      std::vector<uint8_t> wire;
      for (int i = 0; i < 64; ++i) Append(wire, Make(i, protocol::kMaxPayload));
      Spawn(io_.get_executor(), [](base::Conn& peer, std::vector<uint8_t> wire) -> awaitable<void> {
        (void)co_await peer.WriteAll(asio::buffer(wire));
      }(*peer_, std::move(wire)));
      Error write_end;
      bool write_done = false;
      Spawn(io_.get_executor(), [](FrameLink& link, Error& end, bool& done) -> awaitable<void> {
        Bytes p(protocol::kMaxPayload, 'w');
        for (;;) {
          if (Error e = co_await link.WriteFrame(protocol::kData, 1, p)) {
            end = e;
            break;
          }
        }
        done = true;
      }(*link_, write_end, write_done));
      for (int i = 0; i < 500 && (link_->inbox_frames() < l.inbox_frames || link_->outgoing_bytes() <= l.outgoing_bytes);
           ++i) {
        co_await base::Sleep(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(link_->inbox_frames(), l.inbox_frames);
      EXPECT_GT(link_->outgoing_bytes(), l.outgoing_bytes);
      if (by_peer) peer_->Close();
      else link_->Close();
      for (int i = 0; i < 500 && !write_done; ++i) co_await base::Sleep(std::chrono::milliseconds(5));
      EXPECT_TRUE(write_done);
      EXPECT_TRUE(write_end);
      if (by_peer) {
        // The frames handed over still come, then the end.
        std::vector<Frame> batch;
        Error e;
        for (int i = 0; i < 100 && !(e = co_await link_->NextFrames(batch)); ++i) {
        }
        EXPECT_TRUE(e);
      } else {
        std::vector<Frame> batch;
        EXPECT_TRUE((co_await link_->NextFrames(batch)).Is(base::ErrorKind::kClosed));
        EXPECT_TRUE(write_end.Is(base::ErrorKind::kClosed)) << write_end.message();
      }
    }());
    Finish();
  }
}

}  // namespace
}  // namespace korvel::devrelay
