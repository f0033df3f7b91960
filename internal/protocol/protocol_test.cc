/*
 * Checks frames, batching and JSON hello lines at their exact limits. Some tests send bytes
 * through a connected pair and read them back with ReadFrame or ReadJSONLine, sometimes writing
 * raw bytes that the normal writers would refuse. Others give Writer a RecordingConn, which keeps
 * each Write call as a separate string, so they can see how frames were grouped. The message tests
 * need no connection and compare JSON text and decoded fields directly.
 */
#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/testing/async_test.h"

namespace korvel::protocol {
namespace {

using base::ErrorKind;
using testing::RunAsync;

// Records each Write call as one chunk, so tests can see write boundaries.
class RecordingConn final : public base::Conn {
 public:
  explicit RecordingConn(Executor ex) : ex_(ex) {}
  // Reports end of stream at once; the tests that use this class only write.
  awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return Error::EOFError(); }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override {
    // The pieces of one call are joined, so a header and payload sent together show up as a single
    // element of writes.
    std::string chunk;
    for (auto b : bufs) chunk.append(static_cast<const char*>(b.data()), b.size());
    // Yield once so concurrent writers would interleave if not serialised.
    co_await asio::post(ex_, asio::use_awaitable);
    writes.push_back(std::move(chunk));
    co_return Error();
  }
  awaitable<Error> CloseWrite() override { co_return Error(); }
  void Close() override {}
  Executor executor() override { return ex_; }
  std::vector<std::string> writes;

 private:
  Executor ex_;
};

std::string Header(uint8_t type, uint32_t id, uint32_t len) {
  // Uses the production encoder, so these expected bytes show where headers appear but do not
  // check the header layout independently.
  auto h = EncodeHeader(type, id, len);
  return std::string(h.begin(), h.end());
}

TEST(Frames, LimitsBothWays) {
  asio::io_context io;
  auto [a, b] = base::ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    Writer w(*a);
    Bytes max(kMaxPayload, 0x5a);
    Bytes over(kMaxPayload + 1, 0x5a);
    Error too_large = co_await w.WriteFrame(kData, 7, over);
    EXPECT_EQ(too_large.message(), "frame payload is too large: 65537");
    // Nothing reads at the other end until this write returns, so the pair has to take all 65545
    // bytes unread.
    EXPECT_FALSE(co_await w.WriteFrame(kData, 7, max));

    base::BufferedReader r(*b, kReaderBufferSize);
    auto f = co_await ReadFrame(r);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f->type, kData);
    EXPECT_EQ(f->stream, 7u);
    EXPECT_EQ(f->payload, max);  // nothing of the refused frame was written

    // The header is written directly because WriteFrame refuses this length. No payload follows:
    // ReadFrame must fail on the header alone instead of waiting for more.
    std::string hdr = Header(kData, 1, 65537);
    EXPECT_FALSE(co_await a->WriteAll(asio::buffer(hdr)));
    auto g = co_await ReadFrame(r);
    EXPECT_EQ(g.error().message(), "frame payload exceeds limit: 65537");
  }());
}

TEST(Frames, ZeroLengthIsHeaderInOneWrite) {
  asio::io_context io;
  RecordingConn rec(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    Writer w(rec);
    EXPECT_FALSE(co_await w.WriteFrame(kPing, 0));
    // The array returned by EncodeWindowUpdate is a temporary, but it lives to the end of the full
    // expression and so across the co_await that uses it.
    EXPECT_FALSE(co_await w.WriteFrame(kWindow, 0x01020304, EncodeWindowUpdate(1)));
  }());
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], Header(kPing, 0, 0));
  // The explicit length 4 is needed because the literal begins with zero bytes, where a plain C
  // string would end.
  EXPECT_EQ(rec.writes[1], Header(kWindow, 0x01020304, 4) + std::string("\0\0\0\1", 4));
}

TEST(Frames, EndInsideHeaderOrPayloadIsUnexpected) {
  struct Case {
    std::string bytes;
    ErrorKind kind;
  };
  // The cut falls before any byte, after 5 of the 9 header bytes, right after the header, and
  // after 2 of 4 payload bytes. Only the first is an ordinary end of stream.
  const Case cases[] = {
      {"", ErrorKind::kEOF},
      {Header(kData, 1, 4).substr(0, 5), ErrorKind::kUnexpectedEOF},
      {Header(kData, 1, 4), ErrorKind::kUnexpectedEOF},
      {Header(kData, 1, 4) + "ab", ErrorKind::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = base::ConnPair(io.get_executor());
    RunAsync(io, [&]() -> awaitable<void> {
      if (!c.bytes.empty()) {
        EXPECT_FALSE(co_await a->WriteAll(asio::buffer(c.bytes)));
      }
      // Closing after the write leaves the bytes readable at the other end, followed by the end of
      // stream.
      a->Close();
      base::BufferedReader r(*b, kReaderBufferSize);
      auto f = co_await ReadFrame(r);
      EXPECT_TRUE(f.error().Is(c.kind)) << c.bytes.size() << " bytes: " << f.error();
    }());
  }
}

// Frames queued while a write is in flight leave together in the next write,
// whole and in each writer's order.
TEST(Frames, ConcurrentWritersBatchWithoutInterleaving) {
  asio::io_context io;
  RecordingConn rec(io.get_executor());
  Writer w(rec);
  constexpr int kWriters = 8, kFrames = 20;
  int finished = 0;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the coroutines run only in io.run(), after the loop variable
    // is gone. Everything else lives until the test ends and can be captured by reference.
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      for (int k = 0; k < kFrames; ++k) {
        // Length and fill byte both depend on the writer, so a mixed-up frame shows. The buffer
        // must stay unchanged until WriteFrame returns, since Writer keeps only a span of it.
        Bytes p(100 + i, static_cast<uint8_t>('a' + i));
        p[0] = static_cast<uint8_t>(k);  // sequence within the writer
        EXPECT_FALSE(co_await w.WriteFrame(kData, i + 1, p));
      }
      ++finished;
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(finished, kWriters);
  // The sequence number expected next from each writer. Stream ids start at 1, so element 0 is
  // unused.
  std::vector<int> next(kWriters + 1, 0);
  int frames = 0;
  for (const auto& chunk : rec.writes) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      ASSERT_GE(rest.size(), kHeaderSize);
      // Ids go up to 8, so the last of the four big-endian stream bytes holds the whole id.
      uint32_t id = uint8_t(rest[4]);
      ASSERT_TRUE(id >= 1 && id <= uint32_t(kWriters));
      // Writer i sends 100 + i bytes on stream i + 1, which is 99 + id: stream 3 carries 102 bytes
      // filled with 'c'.
      size_t len = 99 + id;
      ASSERT_EQ(Header(kData, id, len), rest.substr(0, kHeaderSize));
      ASSERT_GE(rest.size(), kHeaderSize + len);
      std::string_view body = rest.substr(kHeaderSize, len);
      EXPECT_EQ(uint8_t(body[0]), next[id]++) << "writer " << id << " out of order";
      EXPECT_EQ(body.substr(1), std::string(len - 1, static_cast<char>('a' + id - 1)));
      rest.remove_prefix(kHeaderSize + len);
      ++frames;
    }
  }
  EXPECT_EQ(frames, kWriters * kFrames);
  // One write per frame would give 8 * 20 = 160 chunks, so fewer proves that at least two frames
  // shared a write.
  EXPECT_LT(rec.writes.size(), size_t(kWriters * kFrames)) << "no frames were batched";
}

// A batch never grows past kBatchBytes, and the frame that did not fit goes
// out in the next write.
TEST(Frames, BatchesAreBounded) {
  asio::io_context io;
  RecordingConn rec(io.get_executor());
  Writer w(rec);
  // All ten coroutines send this one buffer, which works because Writer only reads it and it
  // outlives io.run().
  Bytes big(kMaxPayload, 'x');
  constexpr int kCount = 10;  // 640 KiB queued at once
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(io, [&]() -> awaitable<void> { EXPECT_FALSE(co_await w.WriteFrame(kData, 1, big)); },
                   asio::detached);
  }
  io.run();
  size_t total = 0;
  for (const auto& chunk : rec.writes) {
    EXPECT_LE(chunk.size(), Writer::kBatchBytes + 0u);
    total += chunk.size();
  }
  // Ten frames of 65545 bytes are 655450 in all, so nothing was dropped when a batch was cut
  // short.
  EXPECT_EQ(total, kCount * (kHeaderSize + kMaxPayload));
  // 655450 bytes at no more than 262144 a write need at least three writes.
  EXPECT_GE(rec.writes.size(), 3u);
}

TEST(JsonLines, SizeLimitAndNothingLostAfterResponse) {
  asio::io_context io;
  auto [a, b] = base::ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    // {"token":"<t>","country":"DE"} is 27 bytes plus the token.
    ClientHello fits{std::string(8191 - 27, 't'), "DE"};
    // With its line feed this message is 8192 bytes, exactly the size of the reader's buffer and
    // the longest line allowed.
    EXPECT_EQ(EncodeJSON(fits).size(), 8191u);
    ClientHello over{std::string(8192 - 27, 't'), "DE"};
    // The refusal must come before any byte is written, or the next line read below would not be
    // the one from fits.
    EXPECT_EQ((co_await WriteJSONLine(*a, over)).message(), "JSON message is too large");
    EXPECT_FALSE(co_await WriteJSONLine(*a, fits));
    base::BufferedReader rb(*b, kReaderBufferSize);
    ClientHello got;
    EXPECT_FALSE(co_await ReadJSONLine(rb, got));
    EXPECT_TRUE(got.token == fits.token);

    // Response line and the first frame arrive in one write.
    std::string both = EncodeJSON(HelloResponse{true, "", true}) + "\n" + Header(kPing, 0, 0);
    EXPECT_FALSE(co_await a->WriteAll(asio::buffer(both)));
    HelloResponse resp;
    EXPECT_FALSE(co_await ReadJSONLine(rb, resp));
    EXPECT_TRUE(resp.ok);
    EXPECT_TRUE(resp.flow_control);
    // Reads from the same BufferedReader as the response. Reading the line may already have pulled
    // the PING header into its buffer, and a new reader would miss it.
    auto f = co_await ReadFrame(rb);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f->type, kPing);

    // A line that does not fit the buffer.
    std::string huge(9000, 'x');
    // 9000 bytes without a line feed exceed the 8192-byte buffer, so the reader's own error comes
    // back before the JSON size check is reached.
    EXPECT_FALSE(co_await a->WriteAll(asio::buffer(huge)));
    EXPECT_TRUE((co_await ReadJSONLine(rb, resp)).Is(ErrorKind::kBufferFull));
  }());
}

TEST(Messages, KeyOrderAndOmitRules) {
  // Members left out of the braces take their defaults, and those optional keys must not appear.
  // Token and country are written in any case.
  EXPECT_EQ(EncodeJSON(ClientHello{"t", "IN"}), R"({"token":"t","country":"IN"})");
  EXPECT_EQ(EncodeJSON(ClientHello{"t", "IN", "Pune", "e1", "s1", true}),
            R"({"token":"t","country":"IN","city":"Pune","exit_id":"e1","session_id":"s1","multiplex":true})");
  EXPECT_EQ(EncodeJSON(AgentHello{"t", false}), R"({"token":"t"})");
  EXPECT_EQ(EncodeJSON(AgentHello{"t", true}), R"({"token":"t","flow_control":true})");
  EXPECT_EQ(EncodeJSON(HelloResponse{false, "", false}), R"({"ok":false})");
  EXPECT_EQ(EncodeJSON(HelloResponse{true, "hi", true}), R"({"ok":true,"message":"hi","flow_control":true})");
  EXPECT_EQ(EncodeJSON(OpenRequest{"example.com", 443, ""}), R"({"host":"example.com","port":443})");
  // Port 0 is still written, because port is not an optional key.
  EXPECT_EQ(EncodeJSON(OpenRequest{"::1", 0, "a"}), R"({"host":"::1","port":0,"affinity":"a"})");
}

TEST(Messages, DecodingIsLenientForAbsenceStrictForType) {
  struct Case {
    std::string json;
    bool ok;
    OpenRequest want;
  };
  // The port cases sit on both edges of int64_t: 9223372036854775807 passes and one more fails,
  // while the lowest negative value passes. Numbers with a fraction or exponent fail even when
  // their value is whole, as 1e2 does.
  const Case cases[] = {
      {R"({"host":"h","port":80,"extra":[1,2]})", true, {"h", 80, ""}},
      {R"({"host":null,"port":null})", true, {"", 0, ""}},
      {R"({"port":443.0})", false, {}},
      {R"({"host":"h","port":1e300})", false, {}},
      {R"({"host":"h","port":1e2})", false, {}},
      {R"({"host":"h","port":-1e300})", false, {}},
      {R"({"host":"h","port":18446744073709551615})", false, {}},
      {R"({"host":"h","port":9223372036854775808})", false, {}},
      {R"({"host":"h","port":9223372036854775807})", true, {"h", 9223372036854775807, ""}},
      {R"({"host":"h","port":-9223372036854775808})", true, {"h", std::numeric_limits<int64_t>::min(), ""}},
      {R"({"host":"h","port":"80"})", false, {}},
      {R"({"host":"h","port":80.5})", false, {}},
      {R"({"host":7})", false, {}},
      {R"([1])", false, {}},
      {R"({"host":"h")", false, {}},
      {"", false, {}},
      {R"({"host":"h","port":70000})", true, {"h", 70000, ""}},
      {R"({"host":"h","port":-1})", true, {"h", -1, ""}},
  };
  for (const auto& c : cases) {
    OpenRequest got;
    Error e = DecodeJSON(c.json, got);
    // !e is true on success. The fields are compared only then, since a failed decode may have
    // filled some of them.
    EXPECT_EQ(!e, c.ok) << c.json << " -> " << e;
    if (c.ok) {
      EXPECT_EQ(got.host, c.want.host) << c.json;
      EXPECT_EQ(got.port, c.want.port) << c.json;
    }
  }
  HelloResponse r;
  EXPECT_TRUE(DecodeJSON(R"({"ok":"yes"})", r));
  // The line feed counts as whitespace to the parser, so a line can be decoded with its
  // terminator. The null leaves flow_control as it was.
  EXPECT_FALSE(DecodeJSON("{\"ok\":true,\"flow_control\":null}\n", r));
  EXPECT_TRUE(r.ok);
}

}  // namespace
}  // namespace korvel::protocol
