#include "tools/devrelay/tunnel.h"

#include <algorithm>

#include "internal/base/async.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/protocol/frame_loop.h"
#include "internal/protocol/window.h"
#include "tools/devrelay/socks.h"

namespace korvel::devrelay {

using base::Error;
using protocol::Bytes;
using protocol::FrameType;
using protocol::Inbound;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ::tolower(x) == ::tolower(y); });
}

std::string HostOf(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  return hp.ok() ? hp->host : address;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

class TunnelSession {
 public:
  TunnelSession(Hub& hub, std::unique_ptr<base::Conn> conn)
      : hub_(hub),
        conn_(std::move(conn)),
        reader_(*conn_, protocol::kReaderBufferSize),
        writer_(*conn_),
        remote_(conn_->RemoteAddress()) {}
  virtual ~TunnelSession() = default;

  protocol::Writer& writer() { return writer_; }
  bool closed() const { return closed_; }
  const std::string& remote() const { return remote_; }

  void Detach(uint32_t id, const RelayStream* s) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
  }
  std::shared_ptr<RelayStream> FindStream(uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  size_t streams() const { return streams_.size(); }

 protected:
  Hub& hub_;
  std::unique_ptr<base::Conn> conn_;
  base::BufferedReader reader_;
  protocol::Writer writer_;
  std::string remote_;
  std::map<uint32_t, std::shared_ptr<RelayStream>> streams_;
  bool closed_ = false;
};

using StreamRef = std::shared_ptr<RelayStream>;

class ClientSession : public TunnelSession, public std::enable_shared_from_this<ClientSession> {
 public:
  using TunnelSession::TunnelSession;
  awaitable<void> Run();
  void Close();
  const protocol::ClientHello& hello() const { return hello_; }
  const std::string& device() const { return device_; }

 private:
  friend class RelayStream;
  awaitable<Error> Handshake();

  // Frame-loop callbacks (see protocol::FrameLoop).
  friend struct protocol::FrameLoop;
  awaitable<Error> OnOpen(protocol::Frame& f);
  awaitable<Error> OnStray(const protocol::Frame&) { co_return Error(); }
  void OnData(const StreamRef& s, Bytes payload);
  void OnEOF(const StreamRef& s);
  void OnClose(const StreamRef& s);
  void OnWindow(const StreamRef& s, std::span<const uint8_t> payload);
  void OnOpenAnswer(const StreamRef&, bool, std::string_view) {}  // only agents answer OPEN

  protocol::ClientHello hello_;
  std::string device_;
};

class AgentSession : public TunnelSession, public std::enable_shared_from_this<AgentSession> {
 public:
  using TunnelSession::TunnelSession;
  awaitable<void> Run();
  void Close();
  const ExitInfo& exit() const { return exit_; }
  uint64_t sequence() const { return sequence_; }
  // Registers a stream under a fresh id toward this agent.
  uint32_t Attach(std::shared_ptr<RelayStream> s);

  uint64_t bytes_to_internet = 0;
  uint64_t bytes_from_internet = 0;

 private:
  awaitable<Error> Handshake();

  // Frame-loop callbacks (see protocol::FrameLoop).
  friend struct protocol::FrameLoop;
  awaitable<Error> OnOpen(protocol::Frame& f);
  awaitable<Error> OnStray(const protocol::Frame& f);
  void OnData(const StreamRef& s, Bytes payload);
  void OnEOF(const StreamRef& s);
  void OnClose(const StreamRef& s);
  void OnWindow(const StreamRef& s, std::span<const uint8_t> payload);
  void OnOpenAnswer(const StreamRef& s, bool ok, std::string_view reason);

  // self keeps the object alive from the moment the task is made.
  awaitable<void> KeepAlive(std::shared_ptr<AgentSession> self);
  ExitInfo exit_;
  uint64_t sequence_ = 0;
  uint32_t next_id_ = 0;
};

// ---------------------------------------------------------------------------
// One client stream.

class RelayStream : public std::enable_shared_from_this<RelayStream> {
 public:
  RelayStream(Hub& hub, std::shared_ptr<ClientSession> client, uint32_t id)
      : hub_(hub),
        client_(std::move(client)),
        client_id_(id),
        finished_(hub.ex_),
        negotiated_(hub.ex_),
        opened_(hub.ex_),
        from_client_(hub.ex_, kClientQueue),
        from_agent_(hub.ex_, kAgentQueue),
        to_client_(hub.ex_, kRelayCredits),
        to_agent_(hub.ex_, kRelayCredits) {}

  awaitable<void> Run();

  // Frame-loop entry points; none of them waits.
  void FromClient(Inbound item) {
    if (!from_client_.TryPush(std::move(item))) Abort(true, true, "client overran the stream's credit");
  }
  void FromAgent(Inbound item) {
    if (!from_agent_.TryPush(std::move(item))) Abort(true, true, "agent overran the stream's credit");
  }
  void ClientWindow(std::span<const uint8_t> payload) {
    if (!to_client_.Grant(payload)) Abort(true, true, "malformed WINDOW from client");
  }
  void AgentWindow(std::span<const uint8_t> payload) {
    if (!to_agent_.Grant(payload)) Abort(true, true, "malformed WINDOW from agent");
  }
  void OpenAnswer(bool ok, std::string reason) {
    if (opened_.fired()) return;
    open_ok_ = ok;
    open_reason_ = std::move(reason);
    opened_.Fire();
  }
  // Ends the stream, telling the sides named.
  void Abort(bool tell_client, bool tell_agent, std::string_view why);

 private:
  struct Target {
    std::string host;
    uint16_t port = 0;
    Bytes early;  // bytes the client sent right behind its request
  };
  awaitable<std::optional<Target>> Negotiate();
  // self keeps the object alive from the moment the task is made.
  awaitable<void> NegotiationWatchdog(std::shared_ptr<RelayStream> self);
  awaitable<void> Join(Target t);
  awaitable<Error> SendClient(uint8_t type, std::span<const uint8_t> payload = {});
  awaitable<Error> SendClientData(std::span<const uint8_t> payload);
  awaitable<Error> SendAgentData(std::span<const uint8_t> payload);
  awaitable<void> Reply(socks::Reply code, bool then_close);
  awaitable<void> PumpClientToAgent(Bytes early);
  // self keeps the object alive from the moment the task is made.
  awaitable<void> PumpAgentToClient(std::shared_ptr<RelayStream> self);
  awaitable<void> PumpClientToLocal(Bytes early);
  // self keeps the object alive from the moment the task is made.
  awaitable<void> PumpLocalToClient(std::shared_ptr<RelayStream> self);
  void Finish();
  void Debug(std::string_view what) const {
    if (hub_.options_.verbose) hub_.Logf("stream {} of {}: {}", client_id_, client_->remote(), what);
  }

  Hub& hub_;
  std::shared_ptr<ClientSession> client_;
  uint32_t client_id_;
  std::shared_ptr<AgentSession> agent_;
  uint32_t agent_id_ = 0;
  std::unique_ptr<base::Conn> local_;
  std::string local_endpoint_;
  base::Event finished_;
  base::Event negotiated_;
  base::Event opened_;
  bool open_ok_ = false;
  std::string open_reason_;
  protocol::InboundQueue from_client_;
  protocol::InboundQueue from_agent_;
  protocol::SendWindow to_client_;
  protocol::SendWindow to_agent_;
};

void RelayStream::Finish() {
  if (finished_.fired()) return;
  finished_.Fire();
  // What the peers sent and nobody passed on is dropped.
  for (auto* q : {&from_client_, &from_agent_}) {
    q->Close();
    q->Clear();
  }
  client_->Detach(client_id_, this);
  if (agent_) agent_->Detach(agent_id_, this);
  if (local_) {
    local_->Close();
    hub_.joined_peers_.erase(local_endpoint_);
  }
}

void RelayStream::Abort(bool tell_client, bool tell_agent, std::string_view why) {
  if (finished_.fired()) return;
  Debug(std::string("closed: ") + std::string(why));
  bool agent_joined = agent_ != nullptr;
  Finish();
  // Sent from a task of their own: a frame loop must never wait on the
  // other side's connection.
  auto self = shared_from_this();
  Spawn(hub_.ex_, [](std::shared_ptr<RelayStream> s, bool c, bool a) -> awaitable<void> {
    if (c && !s->client_->closed()) (void)co_await s->client_->writer().WriteFrame(protocol::kClose, s->client_id_);
    if (a && s->agent_ && !s->agent_->closed()) {
      (void)co_await s->agent_->writer().WriteFrame(protocol::kClose, s->agent_id_);
    }
  }(self, tell_client, tell_agent && agent_joined));
}

awaitable<Error> RelayStream::SendClient(uint8_t type, std::span<const uint8_t> payload) {
  co_return co_await client_->writer().WriteFrame(type, client_id_, payload);
}

awaitable<Error> RelayStream::SendClientData(std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    auto part = payload.first(std::min(payload.size(), protocol::kMaxPayload));
    if (Error e = co_await to_client_.Acquire(finished_)) co_return e;
    if (Error e = co_await SendClient(protocol::kData, part)) co_return e;
    payload = payload.subspan(part.size());
  }
  co_return Error();
}

awaitable<Error> RelayStream::SendAgentData(std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    auto part = payload.first(std::min(payload.size(), protocol::kMaxPayload));
    if (Error e = co_await to_agent_.Acquire(finished_)) co_return e;
    if (Error e = co_await agent_->writer().WriteFrame(protocol::kData, agent_id_, part)) co_return e;
    agent_->bytes_to_internet += part.size();
    payload = payload.subspan(part.size());
  }
  co_return Error();
}

awaitable<void> RelayStream::Reply(socks::Reply code, bool then_close) {
  auto reply = socks::EncodeReply(code);
  Error e = co_await SendClientData(reply);
  // No conditional temporaries in coroutine bodies: GCC 12 destroys them twice.
  if (e) {
    Abort(true, true, e.message());
  } else if (then_close) {
    Abort(true, true, fmt::format("SOCKS reply {}", int(code)));
  }
}

awaitable<void> RelayStream::Run() {
  auto self = shared_from_this();
  Spawn(hub_.ex_, NegotiationWatchdog(shared_from_this()));
  auto target = co_await Negotiate();
  negotiated_.Fire();
  if (!target || finished_.fired()) co_return;
  co_await Join(std::move(*target));
}

awaitable<void> RelayStream::NegotiationWatchdog([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  // A watchdog rather than a race: cancelling the negotiation could cut a
  // frame write in half.
  asio::steady_timer limit(hub_.ex_, hub_.options_.limits.negotiate);
  co_await (finished_.Wait() || negotiated_.Wait() || limit.async_wait(use_nothrow));
  if (!negotiated_.fired()) Abort(true, true, "SOCKS negotiation timed out");
}

awaitable<std::optional<RelayStream::Target>> RelayStream::Negotiate() {
  std::vector<uint8_t> buf;
  // Pulls one more item from the client into buf; false when the stream
  // ended or the client half-closed before the negotiation finished.
  auto more = [&]() -> awaitable<bool> {
    auto item = co_await from_client_.Pop();
    if (!item) co_return false;
    if (item->eof) {
      Abort(true, true, "client ended the stream during SOCKS negotiation");
      co_return false;
    }
    buf.insert(buf.end(), item->data.begin(), item->data.end());
    // The bytes now sit in the relay's own buffer: the item is consumed.
    auto grant = protocol::EncodeWindowUpdate(1);
    if (Error e = co_await SendClient(protocol::kWindow, grant)) {
      Abort(false, true, e.message());
      co_return false;
    }
    co_return true;
  };

  socks::Greeting g;
  for (;;) {
    g = socks::ParseGreeting(buf);
    if (g.status == socks::Parse::kOK) break;
    if (g.status == socks::Parse::kBad) {
      Abort(true, true, "not a SOCKS5 greeting");
      co_return std::nullopt;
    }
    if (!co_await more()) co_return std::nullopt;
  }
  if (!g.no_auth) {
    (void)co_await SendClientData(socks::EncodeMethod(socks::kMethodNoneAcceptable));
    Abort(true, true, "client offers no acceptable SOCKS method");
    co_return std::nullopt;
  }
  if (Error e = co_await SendClientData(socks::EncodeMethod(socks::kMethodNoAuth))) {
    Abort(true, true, e.message());
    co_return std::nullopt;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(g.consumed));

  socks::Request req;
  for (;;) {
    req = socks::ParseRequest(buf);
    if (req.status == socks::Parse::kOK) break;
    if (req.status == socks::Parse::kBad) {
      if (!buf.empty() && buf[0] == socks::kVersion) {
        co_await Reply(req.failure, true);
      } else {
        Abort(true, true, "not a SOCKS5 request");
      }
      co_return std::nullopt;
    }
    if (!co_await more()) co_return std::nullopt;
  }
  if (req.command != socks::kCommandConnect) {
    co_await Reply(socks::kCommandNotSupported, true);
    co_return std::nullopt;
  }
  Target t;
  t.host = std::move(req.host);
  t.port = req.port;
  t.early.assign(buf.begin() + static_cast<ptrdiff_t>(req.consumed), buf.end());
  co_return std::optional<Target>(std::move(t));
}

awaitable<void> RelayStream::Join(Target t) {
  auto self = shared_from_this();
  auto agent = hub_.PickExit(client_->hello(), client_->device());
  if (!agent) {
    Debug("no exit for " + client_->hello().country);
    co_await Reply(socks::kNetworkUnreachable, true);
    co_return;
  }

  if (hub_.IsSelfService(t.host, t.port)) {
    // Agents refuse loopback destinations, so the relay answers for the
    // exit itself; the service looks the exit up by our local port.
    auto conn = co_await base::DialTCP(base::Context::Background(hub_.ex_), hub_.options_.self_service,
                                       hub_.options_.limits.local_dial, std::chrono::seconds(0));
    if (finished_.fired()) co_return;
    if (!conn.ok()) {
      Debug("self service: " + conn.error().message());
      co_await Reply(socks::kGeneralFailure, true);
      co_return;
    }
    local_ = std::move(*conn);
    local_endpoint_ = local_->LocalAddress();
    hub_.joined_peers_[local_endpoint_] = agent->exit().address;
    co_await Reply(socks::kSucceeded, false);
    if (finished_.fired()) co_return;
    Spawn(hub_.ex_, PumpLocalToClient(shared_from_this()));
    co_await PumpClientToLocal(std::move(t.early));
    co_return;
  }

  agent_ = agent;
  agent_id_ = agent->Attach(self);
  protocol::OpenRequest open{t.host, t.port, client_->hello().session_id};
  std::string payload = protocol::EncodeJSON(open);
  if (Error e = co_await agent->writer().WriteFrame(protocol::kOpen, agent_id_, AsBytes(payload))) {
    co_await Reply(socks::kGeneralFailure, true);
    co_return;
  }
  asio::steady_timer limit(hub_.ex_, hub_.options_.limits.open);
  auto r = co_await (opened_.Wait() || finished_.Wait() || limit.async_wait(use_nothrow));
  if (finished_.fired()) co_return;
  if (r.index() == 2) {
    // A late OPEN_OK finds no stream and is answered with CLOSE.
    agent_->Detach(agent_id_, this);
    co_await Reply(socks::kHostUnreachable, true);
    co_return;
  }
  if (!open_ok_) {
    Debug(fmt::format("{} refused {}: {}", agent->exit().device_id, base::JoinHostPort(t.host, std::to_string(t.port)),
                      open_reason_));
    agent_->Detach(agent_id_, this);
    agent_ = nullptr;  // the agent holds no stream to close
    co_await Reply(socks::ReplyForOpenFailure(open_reason_), true);
    co_return;
  }
  co_await Reply(socks::kSucceeded, false);
  if (finished_.fired()) co_return;
  Spawn(hub_.ex_, PumpAgentToClient(shared_from_this()));
  co_await PumpClientToAgent(std::move(t.early));
}

awaitable<void> RelayStream::PumpClientToAgent(Bytes early) {
  auto self = shared_from_this();
  if (!early.empty()) {
    if (Error e = co_await SendAgentData(early)) co_return Abort(true, true, e.message());
  }
  auto grant = protocol::EncodeWindowUpdate(1);
  for (;;) {
    auto item = co_await from_client_.Pop();
    if (!item) co_return;
    if (item->eof) {
      if (Error e = co_await agent_->writer().WriteFrame(protocol::kEOF, agent_id_)) {
        co_return Abort(true, true, e.message());
      }
      continue;
    }
    // An empty DATA is not passed on, but its credit still comes back.
    if (Error e = co_await SendAgentData(item->data)) co_return Abort(true, true, e.message());
    if (finished_.fired()) co_return;
    if (Error e = co_await SendClient(protocol::kWindow, grant)) co_return Abort(true, true, e.message());
  }
}

awaitable<void> RelayStream::PumpAgentToClient([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  auto grant = protocol::EncodeWindowUpdate(1);
  for (;;) {
    auto item = co_await from_agent_.Pop();
    if (!item) co_return;
    if (item->eof) {
      if (Error e = co_await SendClient(protocol::kEOF)) co_return Abort(true, true, e.message());
      continue;
    }
    if (Error e = co_await SendClientData(item->data)) co_return Abort(true, true, e.message());
    agent_->bytes_from_internet += item->data.size();
    if (finished_.fired()) co_return;
    if (Error e = co_await agent_->writer().WriteFrame(protocol::kWindow, agent_id_, grant)) {
      co_return Abort(true, true, e.message());
    }
  }
}

awaitable<void> RelayStream::PumpClientToLocal(Bytes early) {
  auto self = shared_from_this();
  if (!early.empty()) {
    if (Error e = co_await local_->WriteAll(asio::buffer(early.data(), early.size()))) {
      co_return Abort(true, false, e.message());
    }
  }
  auto grant = protocol::EncodeWindowUpdate(1);
  for (;;) {
    auto item = co_await from_client_.Pop();
    if (!item) co_return;
    if (item->eof) {
      (void)co_await local_->CloseWrite();
      continue;
    }
    if (Error e = co_await local_->WriteAll(asio::buffer(item->data.data(), item->data.size()))) {
      co_return Abort(true, false, e.message());
    }
    if (Error e = co_await SendClient(protocol::kWindow, grant)) co_return Abort(true, false, e.message());
  }
}

awaitable<void> RelayStream::PumpLocalToClient([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await local_->Read(asio::buffer(buf));
    if (finished_.fired()) co_return;
    if (!n.ok()) {
      // Expected ending: the service finished its answer.
      if (n.error().Is(base::ErrorKind::kEOF)) {
        (void)co_await SendClient(protocol::kEOF);
        co_return;
      }
      co_return Abort(true, false, n.error().message());
    }
    if (Error e = co_await SendClientData(std::span<const uint8_t>(buf.data(), *n))) {
      co_return Abort(true, false, e.message());
    }
  }
}

// ---------------------------------------------------------------------------
// Client sessions

awaitable<Error> ClientSession::Handshake() {
  conn_->SetDeadline(Clock::now() + hub_.options_.limits.hello);
  if (Error e = co_await protocol::ReadJSONLine(reader_, hello_)) co_return Wrap("read client hello", e);
  protocol::HelloResponse resp;
  Error refusal;
  hello_.country = Upper(hello_.country);
  if (!hello_.multiplex) {
    refusal = Error::New("this relay serves only persistent multiplexed clients; upgrade the client");
  } else if (hello_.country.size() != 2) {
    refusal = Error::New("country must be a two-letter code");
  } else {
    auto device = hub_.options_.authorize_client(hello_);
    if (device.ok()) device_ = *device;
    else refusal = device.error();
  }
  if (refusal) {
    resp.ok = false;
    resp.message = refusal.message();
  } else {
    resp.ok = true;
    resp.flow_control = true;
  }
  if (Error e = co_await protocol::WriteJSONLine(*conn_, resp)) co_return Wrap("write hello response", e);
  if (refusal) co_return Wrap("refused", refusal);
  conn_->SetDeadline(Clock::time_point::max());
  co_return Error();
}

awaitable<void> ClientSession::Run() {
  auto self = shared_from_this();
  if (Error e = co_await Handshake()) {
    hub_.Logf("client {} not accepted: {}", remote_, e);
    Close();
    co_return;
  }
  hub_.clients_.push_back(self);
  std::string city = hello_.city, exit = hello_.exit_id;
  if (city.empty()) city = "any";
  if (exit.empty()) exit = "any";
  hub_.Logf("client connected from {}: device={} country={} city={} exit={}", remote_, device_, hello_.country, city,
            exit);
  Error end = co_await protocol::FrameLoop::Run(reader_, writer_, *this);
  Close();
  hub_.Logf("client {} ({}) disconnected: {}", remote_, device_, end);
}

awaitable<Error> ClientSession::OnOpen(protocol::Frame& f) {
  if (f.stream == 0 || streams_.count(f.stream)) {
    co_return co_await protocol::RefuseOpen(writer_, f.stream, "stream id is in use");
  }
  auto s = std::make_shared<RelayStream>(hub_, shared_from_this(), f.stream);
  streams_[f.stream] = s;
  Spawn(hub_.ex_, [](std::shared_ptr<RelayStream> s) -> awaitable<void> { co_await s->Run(); }(s));
  co_return Error();
}

void ClientSession::OnData(const StreamRef& s, Bytes payload) { s->FromClient(Inbound{std::move(payload), false}); }
void ClientSession::OnEOF(const StreamRef& s) { s->FromClient(Inbound{{}, true}); }
void ClientSession::OnClose(const StreamRef& s) { s->Abort(false, true, "closed by client"); }
void ClientSession::OnWindow(const StreamRef& s, std::span<const uint8_t> payload) { s->ClientWindow(payload); }

void ClientSession::Close() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  auto& list = hub_.clients_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; }), list.end());
  auto snapshot = streams_;
  for (auto& [id, s] : snapshot) s->Abort(false, true, "client connection ended");
}

// ---------------------------------------------------------------------------
// Agent sessions

uint32_t AgentSession::Attach(std::shared_ptr<RelayStream> s) {
  do {
    ++next_id_;
  } while (next_id_ == 0 || streams_.count(next_id_));
  streams_[next_id_] = std::move(s);
  return next_id_;
}

awaitable<Error> AgentSession::Handshake() {
  conn_->SetDeadline(Clock::now() + hub_.options_.limits.hello);
  protocol::AgentHello hello;
  if (Error e = co_await protocol::ReadJSONLine(reader_, hello)) co_return Wrap("read agent hello", e);
  protocol::HelloResponse resp;
  auto exit = hub_.options_.authorize_agent(hello.token, HostOf(remote_));
  if (exit.ok()) {
    exit_ = *exit;
    resp.ok = true;
    // Credits are always on: the relay never buffers an agent without bound.
    resp.flow_control = true;
  } else {
    resp.message = exit.error().message();
  }
  if (Error e = co_await protocol::WriteJSONLine(*conn_, resp)) co_return Wrap("write hello response", e);
  if (!exit.ok()) co_return Wrap("refused", exit.error());
  conn_->SetDeadline(Clock::time_point::max());
  co_return Error();
}

awaitable<void> AgentSession::Run() {
  auto self = shared_from_this();
  if (Error e = co_await Handshake()) {
    hub_.Logf("agent {} not accepted: {}", remote_, e);
    Close();
    co_return;
  }
  // One session per device: a newer connection replaces an older one.
  if (auto it = hub_.agents_.find(exit_.device_id); it != hub_.agents_.end()) {
    auto old = it->second;
    hub_.agents_.erase(it);
    hub_.Logf("agent of device {} reconnected from {}; closing the older session from {}", exit_.device_id, remote_,
              old->remote());
    old->Close();
  }
  sequence_ = ++hub_.agent_sequence_;
  hub_.agents_[exit_.device_id] = self;
  hub_.Logf("agent connected from {}: device={} exit={}/{}", remote_, exit_.device_id, exit_.location.country,
            exit_.location.city);
  Spawn(hub_.ex_, KeepAlive(shared_from_this()));
  Error end = co_await protocol::FrameLoop::Run(reader_, writer_, *this);
  Close();
  hub_.Logf("agent {} ({}) disconnected: {}", remote_, exit_.device_id, end);
}

awaitable<void> AgentSession::KeepAlive([[maybe_unused]] std::shared_ptr<AgentSession> self) {
  while (!closed_) {
    if (!co_await base::Sleep(hub_.options_.limits.agent_ping) || closed_) co_return;
    if (Error e = co_await writer_.WriteFrame(protocol::kPing, 0)) {
      Close();
      co_return;
    }
  }
}

awaitable<Error> AgentSession::OnOpen(protocol::Frame& f) {
  co_return co_await protocol::RefuseOpen(writer_, f.stream, protocol::kRemoteOpenRefused);
}

awaitable<Error> AgentSession::OnStray(const protocol::Frame& f) {
  // An answer that came after the relay gave up: the agent holds a
  // destination connection nobody will use.
  if (f.type == protocol::kOpenOK) co_return co_await writer_.WriteFrame(protocol::kClose, f.stream);
  co_return Error();
}

void AgentSession::OnData(const StreamRef& s, Bytes payload) { s->FromAgent(Inbound{std::move(payload), false}); }
void AgentSession::OnEOF(const StreamRef& s) { s->FromAgent(Inbound{{}, true}); }
void AgentSession::OnClose(const StreamRef& s) { s->Abort(true, false, "closed by agent"); }
void AgentSession::OnWindow(const StreamRef& s, std::span<const uint8_t> payload) { s->AgentWindow(payload); }
void AgentSession::OnOpenAnswer(const StreamRef& s, bool ok, std::string_view reason) {
  s->OpenAnswer(ok, std::string(reason));
}

void AgentSession::Close() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  if (auto it = hub_.agents_.find(exit_.device_id); it != hub_.agents_.end() && it->second.get() == this) {
    hub_.agents_.erase(it);
  }
  auto snapshot = streams_;
  for (auto& [id, s] : snapshot) s->Abort(true, false, "agent connection ended");
}

// ---------------------------------------------------------------------------
// Hub

Hub::Hub(Executor ex, HubOptions options) : ex_(ex), options_(std::move(options)) {}

Hub::~Hub() = default;

void Hub::Log(std::string_view m) const {
  if (options_.log) options_.log(m);
}

awaitable<void> Hub::ServeClient(std::unique_ptr<base::Conn> conn) {
  auto s = std::make_shared<ClientSession>(*this, std::move(conn));
  co_await s->Run();
}

awaitable<void> Hub::ServeAgent(std::unique_ptr<base::Conn> conn) {
  auto s = std::make_shared<AgentSession>(*this, std::move(conn));
  co_await s->Run();
}

std::shared_ptr<AgentSession> Hub::PickExit(const protocol::ClientHello& hello, const std::string& own_device) const {
  std::vector<std::shared_ptr<AgentSession>> fits;
  for (const auto& [id, a] : agents_) {
    if (a->closed()) continue;
    const auto& e = a->exit();
    if (!hello.exit_id.empty()) {
      if (e.device_id != hello.exit_id) continue;
    } else {
      if (!SameText(e.location.country, hello.country)) continue;
      if (!hello.city.empty() && !SameText(e.location.city, hello.city)) continue;
    }
    fits.push_back(a);
  }
  // A device browses through somebody else's connection when there is one.
  if (std::any_of(fits.begin(), fits.end(), [&](const auto& a) { return a->exit().device_id != own_device; })) {
    std::erase_if(fits, [&](const auto& a) { return a->exit().device_id == own_device; });
  }
  auto best = std::min_element(fits.begin(), fits.end(), [](const auto& a, const auto& b) {
    if (a->streams() != b->streams()) return a->streams() < b->streams();
    return a->sequence() < b->sequence();
  });
  return best == fits.end() ? nullptr : *best;
}

bool Hub::IsSelfService(const std::string& host, uint16_t port) const {
  if (options_.self_service.empty()) return false;
  auto hp = base::SplitHostPort(options_.self_service);
  if (!hp.ok() || hp->port != std::to_string(port)) return false;
  if (SameText(host, hp->host)) return true;
  auto a = CanonicalAddress(host);
  auto b = CanonicalAddress(hp->host);
  if (a && b) return *a == *b;
  // The loopback service also answers to the loopback name.
  return SameText(host, "localhost") && b && (*b == "127.0.0.1" || *b == "::1");
}

std::vector<ExitStatus> Hub::Exits() const {
  std::vector<ExitStatus> out;
  for (const auto& [id, a] : agents_) {
    if (a->closed()) continue;
    out.push_back(ExitStatus{a->exit(), a->streams(), a->bytes_to_internet, a->bytes_from_internet});
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.info.location.country, x.info.location.city, x.info.device_id) <
           std::tie(y.info.location.country, y.info.location.city, y.info.device_id);
  });
  return out;
}

bool Hub::AgentConnected(const std::string& device_id) const {
  auto it = agents_.find(device_id);
  return it != agents_.end() && !it->second->closed();
}

size_t Hub::StreamCount() const {
  size_t n = 0;
  for (const auto& c : clients_) n += c->streams();
  return n;
}

void Hub::CloseAll() {
  auto clients = clients_;
  for (auto& c : clients) c->Close();
  auto agents = agents_;
  for (auto& [id, a] : agents) a->Close();
}

void Hub::DisconnectAgent(const std::string& device_id) {
  auto it = agents_.find(device_id);
  if (it != agents_.end()) it->second->Close();
}

std::optional<std::string> Hub::JoinedPeer(const std::string& local_endpoint) const {
  auto it = joined_peers_.find(local_endpoint);
  if (it == joined_peers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::devrelay
