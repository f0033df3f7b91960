#include "tools/devrelay/frame_link.h"

#include <fmt/format.h>

#include <cstring>

#include "internal/base/bufio.h"

namespace korvel::devrelay {
namespace {

using base::Error;
using protocol::Frame;
using protocol::kHeaderSize;
using protocol::kMaxPayload;

// What one read may bring: a TLS record's worth, which holds many small
// frames. Bigger reads would bring whole DATA frames that then cost one
// more copy each.
constexpr size_t kReadBuffer = 16 * 1024 + protocol::kHeaderSize;
// A frame this big that is not whole yet has the rest of its payload read
// straight into place instead of through the read buffer.
constexpr size_t kDirectRead = 4 * 1024;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A read that failed inside a frame is never a clean end.
Error InsideFrame(Error e) {
  return e.kind() == base::ErrorKind::kEOF ? Error::UnexpectedEOF() : e;
}

}  // namespace

FrameLink::FrameLink(std::unique_ptr<base::Conn> conn, Executor io, Executor hub, Limits limits)
    : conn_(std::move(conn)),
      io_(io),
      hub_(hub),
      limits_(limits),
      remote_(conn_->RemoteAddress()),
      reader_wake_(io),
      writer_wake_(io),
      hub_wake_(hub),
      space_(hub, Clock::time_point::max()) {}

FrameLink::~FrameLink() {
  // The connection belongs to its loop: it ends and is freed there.
  asio::post(io_, [c = std::move(conn_)] { c->Close(); });
}

void FrameLink::Start() { base::Spawn(io_, readLoop(shared_from_this())); }

size_t FrameLink::inbox_frames() const {
  std::lock_guard l(mu_);
  return inbox_.size();
}

size_t FrameLink::outgoing_bytes() const {
  std::lock_guard l(mu_);
  return outgoing_total_;
}

// ---- I/O loop side ----

awaitable<void> FrameLink::readLoop([[maybe_unused]] std::shared_ptr<FrameLink> self) {
  base::Conn& c = *conn_;
  // The hello line and its answer are due within the hello limit.
  c.SetDeadline(Clock::now() + limits_.hello);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  size_t r = 0, w = 0;
  {
    base::BufferedReader in(c, protocol::kReaderBufferSize);
    auto line = co_await protocol::ReadLineText(in);
    c.SetReadDeadline(Clock::time_point::max());
    bool wake = false;
    {
      std::lock_guard l(mu_);
      line_ready_ = true;
      if (line.ok()) line_ = std::string(*line);
      else line_error_ = line.error();
      wake = !std::exchange(hub_notified_, true);
    }
    if (wake) wakeHub();
    if (!line.ok()) co_return endReading(line.error());
    // Frames may have come right behind the line.
    while (in.Buffered() > 0) {
      auto n = co_await in.Read(asio::buffer(buf.get() + w, kReadBuffer - w));
      if (!n.ok()) co_return endReading(n.error());
      w += *n;
    }
  }

  std::vector<Frame> batch;
  for (;;) {
    // Every whole frame in hand goes into the batch.
    while (w - r >= kHeaderSize) {
      const uint8_t* h = buf.get() + r;
      uint32_t length = Be32(h + 5);
      if (length > kMaxPayload) {
        if (!batch.empty() && !co_await handOver(batch)) co_return;
        co_return endReading(Error::New(fmt::format("frame payload exceeds limit: {}", length)));
      }
      Frame f;
      f.type = h[0];
      f.stream = Be32(h + 1);
      size_t have = w - r - kHeaderSize;
      if (have >= length) {
        // resize and copy: assign would construct byte by byte through
        // the payload's allocator.
        f.payload.resize(length);
        if (length > 0) std::memcpy(f.payload.data(), h + kHeaderSize, length);
        r += kHeaderSize + length;
        batch.push_back(std::move(f));
        continue;
      }
      if (length < kDirectRead) break;
      // The hub gets what is whole before the read waits on the peer.
      if (!batch.empty()) {
        if (!co_await handOver(batch)) co_return;
      }
      f.payload.resize(length);
      std::memcpy(f.payload.data(), h + kHeaderSize, have);
      r = w = 0;
      while (have < length) {
        auto n = co_await c.Read(asio::buffer(f.payload.data() + have, length - have));
        if (!n.ok()) co_return endReading(InsideFrame(n.error()));
        have += *n;
      }
      batch.push_back(std::move(f));
    }
    if (!batch.empty()) {
      if (!co_await handOver(batch)) co_return;
    }
    // A part of a frame moves to the front, so the buffer always has room
    // for the rest of it.
    if (r > 0) {
      std::memmove(buf.get(), buf.get() + r, w - r);
      w -= r;
      r = 0;
    }
    auto n = co_await c.Read(asio::buffer(buf.get() + w, kReadBuffer - w));
    if (!n.ok()) co_return endReading(w > 0 ? InsideFrame(n.error()) : n.error());
    w += *n;
  }
}

awaitable<bool> FrameLink::handOver(std::vector<Frame>& batch) {
  // As much as the bound leaves room for goes over, the rest once the hub
  // took some: an empty inbox always takes one frame, so a frame bigger
  // than the byte bound still passes.
  size_t next = 0;
  while (next < batch.size()) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return false;
      while (next < batch.size() &&
             (inbox_.empty() || (inbox_.size() < limits_.inbox_frames && inbox_bytes_ < limits_.inbox_bytes))) {
        inbox_bytes_ += batch[next].payload.size();
        inbox_.push_back(std::move(batch[next++]));
      }
      if (next < batch.size()) reader_waiting_ = true;
      wake = !std::exchange(hub_notified_, true);
    }
    if (wake) wakeHub();
    if (next < batch.size()) co_await reader_wake_.Wait();
  }
  batch.clear();
  // Reading goes on only below the bound.
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) co_return false;
      if (inbox_.size() < limits_.inbox_frames && inbox_bytes_ < limits_.inbox_bytes) co_return true;
      reader_waiting_ = true;
    }
    co_await reader_wake_.Wait();
  }
}

void FrameLink::endReading(Error cause) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    read_ended_ = true;
    read_end_ = std::move(cause);
    wake = !std::exchange(hub_notified_, true);
  }
  if (wake) wakeHub();
}

awaitable<void> FrameLink::writeLoop(std::shared_ptr<FrameLink> self, bool hello) {
  std::vector<uint8_t> batch;
  std::vector<Owned> owned;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_ || failed_) co_return;
      if (outgoing_.empty() && outgoing_owned_.empty()) {
        writer_idle_ = true;
      } else {
        batch.swap(outgoing_);
        owned.swap(outgoing_owned_);
      }
    }
    if (batch.empty() && owned.empty()) {
      co_await writer_wake_.Wait();
      continue;
    }
    bufs.clear();
    size_t at = 0, total = batch.size();
    for (auto& o : owned) {
      if (o.at > at) bufs.push_back(asio::buffer(batch.data() + at, o.at - at));
      bufs.push_back(asio::buffer(o.bytes.data(), o.bytes.size()));
      at = o.at;
      total += o.bytes.size();
    }
    if (batch.size() > at) bufs.push_back(asio::buffer(batch.data() + at, batch.size() - at));
    Error e = co_await conn_->Write(std::span<const asio::const_buffer>(bufs.data(), bufs.size()));
    if (std::exchange(hello, false)) conn_->SetWriteDeadline(Clock::time_point::max());
    bool wake = false;
    {
      std::lock_guard l(mu_);
      outgoing_total_ -= total;
      if (e) {
        failed_ = true;
        write_error_ = e;
      }
      if (hub_writers_waiting_ && (failed_ || outgoing_total_ <= limits_.outgoing_bytes)) {
        hub_writers_waiting_ = false;
        wake = true;
      }
    }
    batch.clear();
    owned.clear();
    if (wake) asio::post(hub_, [self] { self->space_.cancel(); });
    if (e) {
      // The reader ends on it, and the hub with it.
      conn_->Close();
      co_return;
    }
  }
}

// ---- hub side ----

void FrameLink::wakeHub() {
  asio::post(hub_, [self = shared_from_this()] { self->hub_wake_.Notify(); });
}

awaitable<base::Result<std::string>> FrameLink::ReadLine() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Error::Closed();
      if (line_ready_) {
        hub_notified_ = false;
        if (line_error_) co_return line_error_;
        co_return line_;
      }
      hub_notified_ = false;
    }
    co_await hub_wake_.Wait();
  }
}

awaitable<Error> FrameLink::WriteLine(std::string line, bool wait) {
  auto self = shared_from_this();
  if (!wait) {
    if (line.size() > protocol::kMaxJSONLine - 1) co_return Error::New("JSON message is too large");
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Error::Closed();
      if (hello_written_) co_return Error::New("hello answer already written");
      hello_written_ = true;
      outgoing_.insert(outgoing_.end(), line.begin(), line.end());
      outgoing_.push_back('\n');
      outgoing_total_ += line.size() + 1;
    }
    asio::post(io_, [self] { base::Spawn(self->io_, self->writeLoop(self, true)); });
    co_return Error();
  }
  co_return co_await asio::co_spawn(
      io_,
      [](std::shared_ptr<FrameLink> self, std::string line) -> awaitable<Error> {
        {
          std::lock_guard l(self->mu_);
          if (self->closed_) co_return Error::Closed();
          if (self->hello_written_) co_return Error::New("hello answer already written");
          self->hello_written_ = true;
        }
        Error e = co_await protocol::WriteLineText(*self->conn_, std::move(line));
        self->conn_->SetWriteDeadline(Clock::time_point::max());
        if (e) {
          std::lock_guard l(self->mu_);
          self->failed_ = true;
          self->write_error_ = e;
        } else {
          base::Spawn(self->io_, self->writeLoop(self, false));
        }
        co_return e;
      }(self, std::move(line)),
      asio::use_awaitable);
}

awaitable<Error> FrameLink::NextFrames(std::vector<Frame>& out) {
  auto self = shared_from_this();
  out.clear();
  for (;;) {
    bool wake_reader = false;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Error::Closed();
      hub_notified_ = false;
      if (!inbox_.empty()) {
        out.swap(inbox_);
        inbox_bytes_ = 0;
        wake_reader = std::exchange(reader_waiting_, false);
      } else if (read_ended_) {
        co_return read_end_;
      }
    }
    if (!out.empty()) {
      if (wake_reader) asio::post(io_, [self] { self->reader_wake_.Notify(); });
      co_return Error();
    }
    co_await hub_wake_.Wait();
  }
}

awaitable<Error> FrameLink::WriteFrame(uint8_t type, uint32_t stream, std::span<const uint8_t> payload) {
  return queue(type, stream, payload, nullptr);
}

awaitable<Error> FrameLink::WriteFrameOwned(uint8_t type, uint32_t stream, protocol::Bytes payload) {
  // The coroutine frame holds payload until queue has taken it.
  co_return co_await queue(type, stream, payload, &payload);
}

awaitable<Error> FrameLink::queue(uint8_t type, uint32_t stream, std::span<const uint8_t> payload,
                                  protocol::Bytes* owned) {
  if (payload.size() > kMaxPayload) {
    co_return Error::New(fmt::format("frame payload is too large: {}", payload.size()));
  }
  auto self = shared_from_this();
  bool wake = false, over = false;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Error::Closed();
    if (failed_) co_return write_error_;
    auto header = protocol::EncodeHeader(type, stream, static_cast<uint32_t>(payload.size()));
    outgoing_.insert(outgoing_.end(), header.begin(), header.end());
    // Small payloads are copied all the same: they fill records together.
    if (owned && payload.size() >= kDirectRead) {
      outgoing_owned_.push_back(Owned{outgoing_.size(), std::move(*owned)});
    } else {
      outgoing_.insert(outgoing_.end(), payload.begin(), payload.end());
    }
    outgoing_total_ += kHeaderSize + payload.size();
    wake = std::exchange(writer_idle_, false);
    over = outgoing_total_ > limits_.outgoing_bytes;
    if (over) hub_writers_waiting_ = true;
  }
  if (wake) {
    // Deferred to the end of the hub's current turn: the frames the other
    // tasks it runs now queue go in the same write, for one wake-up.
    asio::post(hub_, [self] { asio::post(self->io_, [self] { self->writer_wake_.Notify(); }); });
  }
  while (over) {
    auto [ec] = co_await space_.async_wait(use_nothrow);
    (void)ec;
    std::lock_guard l(mu_);
    if (closed_) co_return Error::Closed();
    if (failed_) co_return write_error_;
    over = outgoing_total_ > limits_.outgoing_bytes;
    if (over) hub_writers_waiting_ = true;
  }
  co_return Error();
}

void FrameLink::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  hub_wake_.Notify();
  space_.cancel();
  asio::post(io_, [self = shared_from_this()] {
    self->conn_->Close();
    self->reader_wake_.Notify();
    self->writer_wake_.Notify();
  });
}

}  // namespace korvel::devrelay
