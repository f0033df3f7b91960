/*
 * Carries many numbered streams over one relay connection. Serve runs the frame loop, whose
 * callbacks queue received data in a stream or add to its send credits without waiting. Readers
 * empty that queue and return one credit per chunk, while writers spend one credit per DATA frame.
 * However a stream ends, it passes through Stream::Finish, which removes it from the session's
 * map. The map holds plain pointers, while each stream shares ownership of its session.
 */
#include "internal/streammux/session.h"

#include <algorithm>
#include <cstring>

namespace korvel::streammux {

using namespace asio::experimental::awaitable_operators;

// ---- Stream -------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      queue_(session_->executor(), kReceiveQueueSize),
      done_(session_->executor()),
      read_mu_(session_->executor()),
      window_(session_->executor(), kInitialCredits) {}

// Close also takes the stream out of the session's map, whose plain pointer would otherwise
// dangle. A finished stream has already been removed.
Stream::~Stream() {
  // An owner that drops an open stream still tells the relay.
  if (!done_.fired()) Close();
}

std::string Stream::LocalAddress() const { return session_->conn().LocalAddress(); }
std::string Stream::RemoteAddress() const { return session_->conn().RemoteAddress(); }
Executor Stream::executor() { return session_->executor(); }

void Stream::Deliver(protocol::Bytes data) {
  if (done_.fired()) return;  // finished: dropped
  // Data behind the relay's EOF is never read.
  bool readable = !remote_eof_;
  if (!queue_.TryPush(protocol::Inbound{std::move(data), false})) return Overrun();
  // Counts only chunks that a reader can reach. FillPending stops at the end marker, so counting
  // data behind it would keep has_unread true for good.
  if (readable) ++queued_data_;
}

void Stream::DeliverEOF() {
  if (remote_eof_) return;
  // Set before the marker is queued or read, so that a CLOSE right behind the EOF already counts
  // as an orderly end.
  remote_eof_ = true;
  if (done_.fired()) return;
  if (!queue_.TryPush(protocol::Inbound{{}, true})) Overrun();
}

void Stream::Overrun() {
  session_->SendDetached(protocol::kClose, id_);
  Finish();
}

// Local closes, the relay's CLOSE, failed sends and the end of the session all lead here, so only
// the first call may act.
void Stream::Finish() {
  if (done_.fired()) return;
  done_.Fire();
  // Queued chunks stay readable; the end shows after them.
  queue_.Close();
  session_->Remove(id_, this);
}

// The caller must hold read_mu_. A partly read chunk is kept: nothing is popped until pending_pos_
// reaches its end. Once the end marker is read, eof_read_ makes later calls return false without
// touching the queue.
awaitable<bool> Stream::FillPending() {
  while (pending_pos_ >= pending_.size()) {
    if (eof_read_) co_return false;
    auto item = co_await queue_.Pop();
    if (!item) co_return false;  // finished and drained
    if (item->eof) {
      eof_read_ = true;
      co_return false;
    }
    --queued_data_;
    pending_ = std::move(item->data);
    pending_pos_ = 0;
  }
  co_return true;
}

// Resets the buffer, which ReadChunk may have moved from, and returns one credit whatever the
// chunk's size. A failed grant finishes the stream, but the caller still hands over the bytes it
// has.
awaitable<void> Stream::ConsumedChunk() {
  pending_ = protocol::Bytes();
  pending_pos_ = 0;
  auto grant = protocol::EncodeWindowUpdate(1);
  if (Error e = co_await session_->Send(protocol::kWindow, id_, grant)) Finish();
}

awaitable<Result<size_t>> Stream::Read(asio::mutable_buffer buf) {
  // An empty buffer returns 0 without waiting for data. That cannot be mistaken for the end, which
  // is reported as an error.
  if (buf.size() == 0) co_return size_t{0};
  co_await read_mu_.Lock();
  base::AsyncLockGuard guard(read_mu_);
  if (!co_await FillPending()) co_return EndError();
  size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  // With a 100-byte chunk and a 60-byte buffer, the first read returns 60 bytes and no credit; the
  // second returns 40 and sends the credit.
  if (pending_pos_ == pending_.size()) co_await ConsumedChunk();
  co_return n;
}

awaitable<Result<Stream::Chunk>> Stream::ReadChunk() {
  co_await read_mu_.Lock();
  base::AsyncLockGuard guard(read_mu_);
  if (!co_await FillPending()) co_return EndError();
  // Must come before ConsumedChunk, which clears both the buffer and the position. The offset is
  // above 0 when an earlier Read took part of the chunk.
  Chunk c{std::move(pending_), pending_pos_};
  co_await ConsumedChunk();
  co_return std::move(c);
}

awaitable<Error> Stream::Write(std::span<const asio::const_buffer> bufs) {
  size_t bi = 0;   // current buffer
  size_t off = 0;  // offset inside it
  // Runs before every frame, so empty buffers cost neither a frame nor a credit.
  auto skip_empty = [&] {
    while (bi < bufs.size() && off >= bufs[bi].size()) {
      ++bi;
      off = 0;
    }
  };
  // Declared outside the loop because payload may point into it while Send is awaited.
  protocol::Bytes scratch;
  for (skip_empty(); bi < bufs.size(); skip_empty()) {
    if (done_.fired()) co_return Error::ClosedPipe();
    // Waits for one credit before the payload is chosen; done_ is passed in so the wait can end
    // with the stream.
    if (Error e = co_await window_.Acquire(done_)) co_return e;
    const auto* p = static_cast<const uint8_t*>(bufs[bi].data()) + off;
    size_t here = bufs[bi].size() - off;
    std::span<const uint8_t> payload;
    if (here >= protocol::kMaxPayload || bi + 1 == bufs.size()) {
      // Common case: one contiguous piece, sent without a copy.
      payload = {p, std::min(here, protocol::kMaxPayload)};
      off += payload.size();
    } else {
      // Several small buffers: gather them into one frame so each credit
      // carries as much as it may.
      scratch.clear();
      // With buffers of 10, 20 and 100000 bytes, the first frame takes 10 + 20 + 65506 = 65536
      // bytes and the second the remaining 34494. Sent one by one, they would need four frames.
      while (bi < bufs.size() && scratch.size() < protocol::kMaxPayload) {
        const auto* q = static_cast<const uint8_t*>(bufs[bi].data()) + off;
        size_t take = std::min(bufs[bi].size() - off, protocol::kMaxPayload - scratch.size());
        scratch.insert(scratch.end(), q, q + take);
        off += take;
        skip_empty();
      }
      payload = scratch;
    }
    if (Error e = co_await session_->Send(protocol::kData, id_, payload)) co_return e;
    session_->usage_.bytes_sent += payload.size();
  }
  co_return Error();
}

awaitable<Error> Stream::CloseWrite() {
  if (half_closed_) co_return Error();
  // Set before the wait, so a second call made meanwhile does not send another EOF.
  half_closed_ = true;
  co_return co_await session_->Send(protocol::kEOF, id_);
}

void Stream::Close() {
  session_->SendDetached(protocol::kClose, id_);
  Finish();
}

awaitable<Error> Stream::CloseAndWait() {
  // Comes first, so local readers and writers end and the id leaves the map even if the write
  // below takes long.
  Finish();
  co_return co_await session_->Send(protocol::kClose, id_);
}

// ---- Session ------------------------------------------------------------

Session::Session(std::unique_ptr<base::Conn> conn, std::unique_ptr<base::BufferedReader> reader,
                 std::unique_ptr<protocol::Writer> writer)
    : conn_(std::move(conn)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      done_(conn_->executor()),
      watch_(std::make_unique<protocol::LinkWatch>(conn_->executor(), kKeepAliveTimes,
                                                   protocol::LinkWatch::Pace::kEvery)) {}

void Session::SetKeepAlive(protocol::KeepAliveTimes t) {
  // Replaces the watch object, so it must not happen while KeepAlive is waiting inside the old
  // one.
  watch_ = std::make_unique<protocol::LinkWatch>(executor(), t, protocol::LinkWatch::Pace::kEvery);
}

Session::~Session() { conn_->Close(); }

std::shared_ptr<Session> Session::NewClient(std::unique_ptr<base::Conn> conn,
                                            std::unique_ptr<base::BufferedReader> reader,
                                            std::unique_ptr<protocol::Writer> writer) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because the session calls shared_from_this.
  return std::shared_ptr<Session>(new Session(std::move(conn), std::move(reader), std::move(writer)));
}

Stream* Session::FindStream(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::Remove(uint32_t id, const Stream* s) {
  auto it = streams_.find(id);
  // The pointer is compared too, so a stream can remove only its own entry.
  if (it != streams_.end() && it->second == s) streams_.erase(it);
}

awaitable<Error> Session::Send(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  // Marked before the write: on a dead link the write itself may never end.
  if (type == protocol::kOpen || type == protocol::kData || type == protocol::kWindow) watch_->Sent();
  co_return co_await writer_->WriteFrame(type, id, payload);
}

// The task owns a reference to the session but none to the stream, so a stream may be destroyed
// right after calling this.
void Session::SendDetached(uint8_t type, uint32_t id) {
  base::Spawn(
      executor(),
      [self = shared_from_this(), type, id]() -> awaitable<void> {
        Error ignored = co_await self->Send(type, id);
        (void)ignored;
      });
}

awaitable<Result<std::unique_ptr<Stream>>> Session::OpenStream() {
  uint32_t id = ++next_id_;
  // After 4294967295 the counter wraps to 0, which is skipped, so the next id is 1.
  if (id == 0) id = ++next_id_;  // 0 belongs to the connection
  // After a wrap an id may still be in use; the call then fails instead of replacing that stream's
  // entry.
  if (closed() || streams_.count(id)) co_return Error::ClosedPipe();
  std::unique_ptr<Stream> s(new Stream(shared_from_this(), id));
  // Registered before OPEN is sent, so frames that arrive during the wait find their stream.
  streams_[id] = s.get();
  ++usage_.streams;
  if (Error e = co_await Send(protocol::kOpen, id)) {
    // Finishing here keeps the destructor from sending CLOSE after the failed OPEN.
    s->Finish();
    co_return e;
  }
  co_return std::move(s);
}

awaitable<void> Session::KeepAlive(std::shared_ptr<base::Event> stop) {
  auto self = shared_from_this();
  Error dead = co_await watch_->Run(*stop, [this] { SendPing(); }, [this] { return WorkWaits(); });
  if (!dead || closed()) co_return;
  // Stored before Close, because closing makes the frame loop return and Serve then looks here for
  // the cause.
  ended_by_ = dead;
  Close(dead);
}

void Session::SendPing() {
  // Sent from its own task, so a write stuck on a stalled link does not hold up the watch that
  // times the answer.
  base::Spawn(executor(), [self = shared_from_this()]() -> awaitable<void> {
    if (Error e = co_await self->Send(protocol::kPing, 0)) self->Close(e);
  });
}

bool Session::WorkWaits() const {
  // A stream that sent three DATA frames and got one credit back has 16 - 3 + 1 = 14 credits, so
  // work is waiting.
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->credits() < kInitialCredits; });
}

awaitable<Error> Session::Serve() {
  auto self = shared_from_this();
  auto stop = std::make_shared<base::Event>(executor());
  base::Spawn(executor(), KeepAlive(stop));
  // Any byte from the relay shows the link lives, not only a whole frame.
  reader_->OnBytes([this] { watch_->BytesArrived(); });
  Error e = co_await protocol::FrameLoop::Run(*reader_, *writer_, *this);
  // The callback holds a plain pointer to the session, so it is removed as soon as the loop ends.
  reader_->OnBytes({});
  stop->Fire();
  if (ended_by_) e = ended_by_;
  // Only the relay's orderly end (close_notify, then EOF) leaves the
  // streams a clean end of file.
  Close(e.Is(base::ErrorKind::kEOF) ? Error() : e);
  co_return e;
}

awaitable<Error> Session::OnOpen(protocol::Frame& f) {
  Error ignored = co_await protocol::RefuseOpen(*writer_, f.stream, protocol::kRemoteOpenRefused);
  (void)ignored;  // a dead connection shows on the next read
  co_return Error();
}

// Frames already on their way when a stream finished here are normal and must not end the session.
awaitable<Error> Session::OnStray(const protocol::Frame&) {
  co_return Error();  // an unknown or finished stream
}

void Session::OnData(Stream* s, protocol::Bytes payload) {
  // Counted before delivery, so bytes that a finished stream drops are included.
  usage_.bytes_received += payload.size();
  s->Deliver(std::move(payload));
}

void Session::OnWindow(Stream* s, std::span<const uint8_t> payload) {
  // A bad grant ends only this stream; the session carries on.
  if (!s->window_.Grant(payload)) s->RemoteClose();
}

void Session::Close(const Error& cut) {
  if (done_.fired()) return;
  done_.Fire();
  conn_->Close();
  // SessionEnded leads to Remove, which erases from streams_, so looping over the map itself would
  // use invalid iterators.
  std::vector<Stream*> snapshot;
  snapshot.reserve(streams_.size());
  for (auto& [id, s] : streams_) snapshot.push_back(s);
  for (Stream* s : snapshot) s->SessionEnded(cut);
}

}  // namespace korvel::streammux
