#include "internal/contributor/session.h"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"

namespace korvel::contributor {
namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::FrameType;

std::string_view AsText(const protocol::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string HostOf(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (hp.ok()) return hp->host;
  std::string h = address;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool IsV6(const std::string& address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(HostOf(address), ec);
  return !ec && a.is_v6() && !a.to_v6().is_v4_mapped();
}

// A dial's result, handed from the dial's own task to the attempt that
// waits for it.
struct Handoff {
  explicit Handoff(Executor ex) : wake(ex) {}
  Result<base::ConnPtr> result;
  bool dialled = false;
  bool abandoned = false;
  base::Event wake;  // the dial ended, or the race did
};

// One address of the race: waits for its turn, then dials. The dial runs in
// a task of its own, so an attempt the race gives up on ends at once
// whatever its dial does; a connection the dial makes after that is closed.
awaitable<Result<base::ConnPtr>> DialInTurn(std::shared_ptr<base::Context> race, Clock::time_point turn,
                                            std::string address, std::string affinity, DialContextFunc dial) {
  // A race decided elsewhere shows in the cancellation state, not as an
  // exception from the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, turn);
  co_await (timer.async_wait(use_nothrow) || race->Done());
  if (race->cancelled()) co_return race->Err();  // its turn never came
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Error::Canceled();
  auto handoff = std::make_shared<Handoff>(ex);
  base::Spawn(ex, [](std::shared_ptr<Handoff> h, DialContextFunc dial, std::shared_ptr<base::Context> race,
                     std::string address, std::string affinity) -> awaitable<void> {
    auto r = co_await dial(race, "tcp", std::move(address), std::move(affinity));
    if (h->abandoned) {
      if (r.ok()) (*r)->Close();
      co_return;
    }
    h->result = std::move(r);
    h->dialled = true;
    h->wake.Fire();
  }(handoff, std::move(dial), race, std::move(address), std::move(affinity)));
  // A dial that ignores its context still ends the wait with the race.
  base::ScopedHook raceOver(race, [handoff] { handoff->wake.Fire(); });
  co_await handoff->wake.Wait();
  if (!handoff->dialled) {
    handoff->abandoned = true;
    co_return Error::Canceled();
  }
  co_return std::move(handoff->result);
}

}  // namespace

awaitable<Result<base::ConnPtr>> DirectDial(std::shared_ptr<base::Context> ctx, std::string network,
                                            std::string address, std::string affinity) {
  (void)network;
  (void)affinity;
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) co_return Error::Wrap("dial tcp", hp.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  // Only the policy's answers reach this point; a name here would mean a
  // second, unchecked resolution.
  if (ec) co_return Error::New(fmt::format("dial tcp {}: destination is not an IP address", address));
  auto port = base::ParsePort(hp->port);
  if (!port.ok()) co_return Error::Wrap("dial tcp " + address, port.error());
  auto conn = co_await base::DialEndpoint(ctx, asio::ip::tcp::endpoint(ip, *port), kDialTimeout, kDestinationKeepAlive);
  if (!conn.ok()) co_return conn.error();
  co_return base::ConnPtr(std::move(*conn));
}

std::vector<std::string> interleaveAddressFamilies(const std::vector<std::string>& addresses) {
  if (addresses.size() < 2) return addresses;
  std::vector<std::string> v4, v6;
  for (const auto& a : addresses) (IsV6(a) ? v6 : v4).push_back(a);
  bool v6First = IsV6(addresses.front());
  auto& lead = v6First ? v6 : v4;
  auto& other = v6First ? v4 : v6;
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < lead.size() || i < other.size(); ++i) {
    if (i < lead.size()) out.push_back(lead[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Session::TargetStream::TargetStream(Executor ex, uint32_t id, base::ConnPtr c)
    : id(id),
      conn(std::move(c)),
      outbound(ex, kOutboundQueueSize),
      done(ex),
      sendWindow(ex, kInitialCredits) {}

void Session::TargetStream::close() {
  if (done.fired()) return;
  done.Fire();
  // Items still queued when the stream closes are dropped.
  outbound.Close();
  outbound.Clear();
  conn->Close();
}

Session::Session(std::shared_ptr<base::Conn> conn, std::shared_ptr<base::BufferedReader> reader,
                 policy::Policy policy, int64_t maxStreams, DialContextFunc dial, bool flowControl,
                 std::shared_ptr<RateLimit> rate)
    : conn_(std::move(conn)),
      reader_(std::move(reader)),
      writer_(*conn_),
      policy_(std::move(policy)),
      maxStreams_(maxStreams),
      dialContext_(dial ? std::move(dial) : DialContextFunc(DirectDial)),
      flowControl_(flowControl),
      rate_(std::move(rate)) {}

Session::~Session() { closeAll(); }

std::shared_ptr<Session> Session::NewSessionWithFlow(std::shared_ptr<base::Conn> conn,
                                                     std::shared_ptr<base::BufferedReader> reader,
                                                     policy::Policy policy, int64_t maxStreams,
                                                     DialContextFunc dial, bool flowControl,
                                                     std::shared_ptr<RateLimit> rate) {
  return std::shared_ptr<Session>(new Session(std::move(conn), std::move(reader), std::move(policy), maxStreams,
                                              std::move(dial), flowControl, std::move(rate)));
}

awaitable<Error> Session::Serve() {
  auto self = shared_from_this();
  auto ex = conn_->executor();
  watch_ = std::make_unique<protocol::LinkWatch>(ex, keepAlive_, protocol::LinkWatch::Pace::kAfterSilence);
  auto stop = std::make_shared<base::Event>(ex);
  base::Spawn(ex, keepAlive(stop));
  // Any byte from the relay shows the link lives, not only a whole frame.
  reader_->OnBytes([this] { watch_->BytesArrived(); });
  Error err = co_await protocol::FrameLoop::Run(*reader_, writer_, *this);
  reader_->OnBytes({});
  stop->Fire();
  closeAll();
  if (endedBy_) err = endedBy_;
  co_return err;
}

awaitable<void> Session::keepAlive(std::shared_ptr<base::Event> stop) {
  auto self = shared_from_this();
  auto ping = [this] {
    base::Spawn(conn_->executor(), [self = shared_from_this()]() -> awaitable<void> {
      if (Error e = co_await self->writer_.WriteFrame(FrameType::kPing, 0)) self->closeAll();
    });
  };
  Error dead = co_await watch_->Run(*stop, ping);
  if (!dead || closed_) co_return;
  endedBy_ = dead;
  closeAll();
}

awaitable<Error> Session::OnOpen(protocol::Frame& f) {
  base::Spawn(conn_->executor(),
              [self = shared_from_this(), id = f.stream, p = std::move(f.payload)]() mutable {
                return self->open(id, std::move(p));
              });
  co_return Error();
}

Session::StreamPtr Session::FindStream(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::OnWindow(const StreamPtr& s, std::span<const uint8_t> payload) {
  if (!flowControl_) return;
  if (!s->sendWindow.Grant(payload)) closeStream(s);
}

void Session::closeAll() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  auto old = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : old) s->close();
  auto draining = std::move(draining_);
  draining_.clear();
  for (auto& s : draining) s->close();
}

bool Session::atCapacity(uint32_t id) const {
  if (streams_.contains(id) || pending_.contains(id)) return true;
  return maxStreams_ > 0 && static_cast<int64_t>(streams_.size() + pending_.size() + draining_.size()) >= maxStreams_;
}

void Session::OnClose(const StreamPtr& s) {
  if (s->done.fired()) return;
  if (!s->relayEOF) {
    s->conn->Abort();
    closeStream(s);
    return;
  }
  // The id is gone for the relay; the writer empties the queue (the EOF
  // item last) and closes the stream, within the destination's write limit.
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
  s->draining = true;
  draining_.insert(s);
  s->outbound.Close();
}

awaitable<void> Session::openFailed(uint32_t id, std::string_view reason) {
  if (reason.size() > kMaxReasonSize) reason = reason.substr(0, kMaxReasonSize);
  (void)co_await writer_.WriteFrame(FrameType::kOpenFailed, id, AsBytes(reason));
}

awaitable<void> Session::open(uint32_t id, protocol::Bytes payload) {
  auto ex = conn_->executor();
  protocol::OpenRequest req;
  // A port outside 0..65535 is as malformed as bad JSON.
  if (protocol::DecodeJSON(AsText(payload), req) || req.port < 0 || req.port > 65535) {
    co_await openFailed(id, "invalid destination request");
    co_return;
  }
  if (atCapacity(id)) {
    co_await openFailed(id, "contributor capacity reached");
    co_return;
  }
  // The place is held from here until the stream exists or the request
  // failed, whichever way it returns.
  pending_.insert(id);
  bool held = true;
  base::OnExit release([this, id, &held] {
    if (held) pending_.erase(id);
  });
  // The request's own limit: an ending session does not cut it short.
  auto ctx = base::Context::Background(ex);
  asio::steady_timer limit(ex, dialTimeout_);
  limit.async_wait([ctx](boost::system::error_code ec) {
    if (!ec) ctx->Cancel();
  });

  auto addresses = co_await policy_.ResolveAllowedAddresses(ctx, req.host, static_cast<uint16_t>(req.port));
  if (!addresses.ok()) {
    co_await openFailed(id, addresses.error().message());
    co_return;
  }
  auto dialled = co_await dialFirst(ctx, std::move(*addresses), req.affinity);
  limit.cancel();
  if (!dialled.ok()) {
    co_await openFailed(id, "destination connection failed");
    co_return;
  }
  base::ConnPtr conn = std::move(*dialled);
  // The held place becomes the stream; a session that ended meanwhile takes
  // no new ones.
  pending_.erase(id);
  held = false;  // a later request for this id holds its own
  if (closed_ || atCapacity(id)) {
    conn->Close();
    co_await openFailed(id, "contributor capacity reached");
    co_return;
  }
  auto s = std::make_shared<TargetStream>(ex, id, std::move(conn));
  streams_.emplace(id, s);
  if (Error e = co_await writer_.WriteFrame(FrameType::kOpenOK, id)) {
    closeStream(s);
    co_return;
  }
  auto self = shared_from_this();
  base::Spawn(ex, [self, s] { return self->writeTarget(s); });
  base::Spawn(ex, [self, s] { return self->readTarget(s); });
}

void Session::offer(const StreamPtr& s, protocol::Inbound item) {
  if (s->done.fired()) return;
  // A relay that outruns its destination loses the stream; the frame loop
  // never waits for a destination.
  if (!s->outbound.TryPush(std::move(item))) {
    sendDetached(FrameType::kClose, s->id);
    closeStream(s);
  }
}

void Session::closeStream(const StreamPtr& s) {
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
  draining_.erase(s);
  s->close();
}

void Session::sendDetached(uint8_t type, uint32_t id) {
  base::Spawn(conn_->executor(), [self = shared_from_this(), type, id]() -> awaitable<void> {
    Error ignored = co_await self->writer_.WriteFrame(type, id);
    (void)ignored;
  });
}

awaitable<void> Session::writeTarget(StreamPtr s) {
  for (;;) {
    auto item = co_await s->outbound.Pop();
    if (s->done.fired()) co_return;
    if (!item) {
      // Only a draining stream's queue ends while the stream is open.
      if (s->draining) closeStream(s);
      co_return;
    }
    protocol::Inbound& ev = *item;
    if (ev.eof) {
      // The relay's half-close ends our sending only; a connection that
      // cannot end one direction is closed instead.
      if (Error e = co_await s->conn->CloseWrite()) s->conn->Close();
      continue;
    }
    if (!ev.data.empty()) {
      // Held here, the frame keeps its credit: the relay sends no more
      // than the window while the limit holds this stream back.
      if (rate_ && !co_await WaitForRate(*rate_, ev.data.size(), s->done)) co_return;
      s->conn->SetWriteDeadline(Clock::now() + kDestinationWriteTimeout);
      Error e = co_await s->conn->WriteAll(asio::buffer(ev.data.data(), ev.data.size()));
      if (e) {
        if (!s->draining) (void)co_await writer_.WriteFrame(FrameType::kClose, s->id);
        closeStream(s);
        co_return;
      }
      bytesToInternet_ += static_cast<int64_t>(ev.data.size());
      s->conn->SetWriteDeadline(Clock::time_point::max());
    }
    if (flowControl_ && !s->draining) {
      auto grant = protocol::EncodeWindowUpdate(1);
      if (Error e = co_await writer_.WriteFrame(FrameType::kWindow, s->id, grant)) {
        closeStream(s);
        co_return;
      }
    }
  }
}

// A read that fills its buffer passes the rate limit at once after a pause.
static_assert(kMinRateBurstBytes >= static_cast<int64_t>(kReadBufferSize));

awaitable<void> Session::readTarget(StreamPtr s) {
  uint32_t id = s->id;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  for (;;) {
    auto r = co_await s->conn->Read(asio::buffer(buf.get(), kReadBufferSize));
    if (s->draining) co_return;  // the relay takes nothing more for this stream
    if (!r.ok()) {
      // Expected ending: the destination finished sending. The stream stays
      // registered until the relay closes it.
      if (r.error().Is(base::ErrorKind::kEOF)) {
        if (Error e = co_await writer_.WriteFrame(FrameType::kEOF, id)) closeStream(s);
        co_return;
      }
      (void)co_await writer_.WriteFrame(FrameType::kClose, id);
      closeStream(s);
      co_return;
    }
    if (flowControl_) {
      if (Error e = co_await s->sendWindow.Acquire(s->done)) co_return;  // closed while waiting
    }
    // The next read waits for this one's turn, so nothing piles up here.
    if (rate_ && !co_await WaitForRate(*rate_, *r, s->done)) co_return;
    if (Error e = co_await writer_.WriteFrame(FrameType::kData, id, std::span<const uint8_t>(buf.get(), *r))) {
      closeStream(s);
      co_return;
    }
    bytesFromInternet_ += static_cast<int64_t>(*r);
  }
}

awaitable<Result<base::ConnPtr>> Session::dialFirst(std::shared_ptr<base::Context> ctx,
                                                    std::vector<std::string> addresses, std::string affinity) {
  auto ordered = interleaveAddressFamilies(addresses);
  if (ordered.empty()) co_return Error::New("no destination addresses");
  auto ex = co_await asio::this_coro::executor;
  auto race = ctx->Child();
  auto start = Clock::now();
  using Attempt = decltype(asio::co_spawn(ex, std::declval<awaitable<Result<base::ConnPtr>>>(), asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) {
    auto turn = start + raceStep_ * static_cast<int64_t>(i);
    attempts.push_back(asio::co_spawn(ex, DialInTurn(race, turn, ordered[i], affinity, dialContext_), asio::deferred));
  }
  // The first connection ends the race: the other attempts stop waiting
  // for their turn or for their dial.
  auto firstConnected = [](std::exception_ptr, const Result<base::ConnPtr>& r) {
    return r.ok() ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, exceptions, results] =
      co_await asio::experimental::make_parallel_group(std::move(attempts)).async_wait(firstConnected, asio::deferred);
  race->Cancel();  // dials still under way give up
  base::ConnPtr winner;
  Error last;
  for (size_t i : order) {
    if (exceptions[i]) std::rethrow_exception(exceptions[i]);
    if (!results[i].ok()) {
      last = results[i].error();
    } else if (!winner) {
      winner = std::move(*results[i]);
    } else {
      (*results[i])->Close();  // connected before it heard of the winner
    }
  }
  if (winner) co_return std::move(winner);
  co_return last;
}

}  // namespace korvel::contributor
