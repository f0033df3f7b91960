// The tunnel protocol: 9-byte-header frames, JSON hello lines and the
// messages both tunnel programs exchange with the relay.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/base/conn.h"

namespace korvel::protocol {

using base::Error;
using base::Result;

enum FrameType : uint8_t {
  kOpen = 1,
  kOpenOK = 2,
  kOpenFailed = 3,
  kData = 4,
  kEOF = 5,
  kClose = 6,
  kPing = 7,
  kPong = 8,
  kWindow = 9,
};

inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxPayload = 65536;
// Size of the buffered reader both programs put on the relay connection; a
// hello line must fit in it.
inline constexpr size_t kReaderBufferSize = 8192;
inline constexpr size_t kMaxJSONLine = 8192;  // including the line feed

// A byte buffer whose elements are left uninitialised on resize: frame
// payloads are filled by a read right away.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

struct Frame {
  uint8_t type = 0;
  uint32_t stream = 0;
  Bytes payload;
};

// Builds the 9-byte header.
std::array<uint8_t, kHeaderSize> EncodeHeader(uint8_t type, uint32_t stream, uint32_t length);

// Writes whole frames on one connection; shared by every task that sends
// on it. Frames leave in call order, each header and payload together and
// never interleaved with another frame. Frames queued while a write is in
// flight leave together in the next one (one TLS write and one system call
// for many frames); WriteFrame returns once its own frame is written.
class Writer {
 public:
  explicit Writer(base::Conn& out) : ex_(out.executor()), out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  awaitable<Error> WriteFrame(uint8_t type, uint32_t stream, std::span<const uint8_t> payload = {});

  // Bytes one write gathers at most; a frame past it waits for the next.
  static constexpr size_t kBatchBytes = 256 * 1024;

 private:
  // One waiting frame; lives in its caller's coroutine frame, which does not
  // end before the frame is written (or failed) and the slot released.
  struct Slot {
    std::array<uint8_t, kHeaderSize> header;
    std::span<const uint8_t> payload;
    std::optional<asio::steady_timer> wake;  // only when it had to wait
    bool done = false;
    bool lead = false;  // this caller writes the next batch
    Error result;
  };
  awaitable<void> WriteBatch();
  static void Wake(Slot& s);

  Executor ex_;
  base::Conn& out_;
  bool busy_ = false;
  std::deque<Slot*> queued_;
  std::vector<Slot*> batch_;
  std::vector<asio::const_buffer> bufs_;
};

// Reads one frame. End of stream between frames is kEOF; inside a frame it
// is kUnexpectedEOF. An announced length above kMaxPayload is refused before
// anything more is read.
awaitable<Result<Frame>> ReadFrame(base::BufferedReader& in);

struct ClientHello {
  std::string token;
  std::string country;
  std::string city;
  std::string exit_id;
  std::string session_id;
  bool multiplex = false;
};

struct AgentHello {
  std::string token;
  bool flow_control = false;
};

struct HelloResponse {
  bool ok = false;
  std::string message;
  bool flow_control = false;
};

struct OpenRequest {
  std::string host;
  int64_t port = 0;
  std::string affinity;
};

// Compact JSON with the keys in wire order and empty optional keys left out.
std::string EncodeJSON(const ClientHello& m);
std::string EncodeJSON(const AgentHello& m);
std::string EncodeJSON(const HelloResponse& m);
std::string EncodeJSON(const OpenRequest& m);

// Decodes a JSON object; unknown keys are ignored, absent or null keys keep
// their zero value, a value of the wrong type is an error.
Error DecodeJSON(std::string_view text, ClientHello& m);
Error DecodeJSON(std::string_view text, AgentHello& m);
Error DecodeJSON(std::string_view text, HelloResponse& m);
Error DecodeJSON(std::string_view text, OpenRequest& m);

awaitable<Error> WriteLineText(base::Conn& out, std::string encoded);
awaitable<Result<std::string_view>> ReadLineText(base::BufferedReader& in);

// Writes the message as one line in a single write; an encoding of more
// than 8191 bytes is refused with "JSON message is too large".
template <class Message>
awaitable<Error> WriteJSONLine(base::Conn& out, const Message& m) {
  std::string line = EncodeJSON(m);
  co_return co_await WriteLineText(out, std::move(line));
}

// Reads one line from the buffered input (which must hold 8192 bytes) and
// decodes it. Bytes after the line stay buffered for ReadFrame.
template <class Message>
awaitable<Error> ReadJSONLine(base::BufferedReader& in, Message& m) {
  auto line = co_await ReadLineText(in);
  if (!line.ok()) co_return line.error();
  co_return DecodeJSON(*line, m);
}

// The connecting side's hello: sends hello and reads the relay's answer,
// both before timeout passes (a deadline on conn, cleared once the answer
// came). in reads from conn; frames right behind the answer stay in it.
// Whether the answer accepts the hello is the caller's to judge.
template <class Hello>
awaitable<Result<HelloResponse>> ExchangeHello(base::Conn& conn, base::BufferedReader& in, const Hello& hello,
                                               Clock::duration timeout) {
  conn.SetDeadline(Clock::now() + timeout);
  if (Error e = co_await WriteJSONLine(conn, hello)) co_return e;
  HelloResponse resp;
  if (Error e = co_await ReadJSONLine(in, resp)) co_return e;
  conn.SetDeadline(Clock::time_point::max());
  co_return resp;
}

}  // namespace korvel::protocol
