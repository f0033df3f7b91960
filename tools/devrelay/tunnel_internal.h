// The hub's own classes, shared by its files: the client side
// (tunnel_client.cc), the agent side (tunnel_agent.cc) and the stream that
// joins them (tunnel_stream.cc). Nothing outside the hub uses them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/protocol/frame_loop.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/window.h"
#include "tools/devrelay/frame_link.h"
#include "tools/devrelay/socks.h"
#include "tools/devrelay/tunnel.h"

namespace korvel::devrelay {

using base::Error;
using protocol::Bytes;
using protocol::Inbound;

class RelayStream;
using StreamRef = std::shared_ptr<RelayStream>;

// Where a session's frames go: the connection's own Writer when the
// session runs on the connection's loop, or the outgoing queue of a
// connection served from an I/O loop.
class FrameOut {
 public:
  explicit FrameOut(protocol::Writer* w) : writer_(w) {}
  explicit FrameOut(FrameLink* l) : link_(l) {}
  awaitable<Error> WriteFrame(uint8_t type, uint32_t stream, std::span<const uint8_t> payload = {}) {
    return link_ ? link_->WriteFrame(type, stream, payload) : writer_->WriteFrame(type, stream, payload);
  }
  // Whether WriteFrameOwned saves a copy; only then is it used.
  bool takes() const { return link_ != nullptr; }
  awaitable<Error> WriteFrameOwned(uint8_t type, uint32_t stream, Bytes&& payload) {
    return link_->WriteFrameOwned(type, stream, std::move(payload));
  }

 private:
  protocol::Writer* writer_ = nullptr;
  FrameLink* link_ = nullptr;
};

// What client and agent connections share: the connection after TLS, its
// frame reader and writer, and the streams it carries by id. The
// connection is either the session's own (read and written on the hub's
// loop) or a FrameLink whose I/O runs on a loop of its own.
class TunnelSession {
 public:
  TunnelSession(Hub& hub, std::unique_ptr<base::Conn> conn)
      : hub_(hub), conn_(std::move(conn)), out_(static_cast<protocol::Writer*>(nullptr)), remote_(conn_->RemoteAddress()) {
    reader_.emplace(*conn_, protocol::kReaderBufferSize);
    writer_.emplace(*conn_);
    out_ = FrameOut(&*writer_);
  }
  TunnelSession(Hub& hub, std::shared_ptr<FrameLink> link)
      : hub_(hub), link_(std::move(link)), out_(link_.get()), remote_(link_->remote()) {}
  virtual ~TunnelSession() = default;

  FrameOut& writer() { return out_; }
  bool closed() const { return closed_; }
  const std::string& remote() const { return remote_; }

  void detach(uint32_t id, const RelayStream* s) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
  }
  std::shared_ptr<RelayStream> FindStream(uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  size_t streams() const { return streams_.size(); }

 protected:
  // The relay's half of the hello, within the hello limit: reads the
  // peer's line ("read <kind> hello: ..." on failure), and answers it once
  // the side has judged it.
  template <class Hello>
  awaitable<Error> readHello(Hello& hello, std::string_view kind) {
    Error e;
    if (link_) {
      // The link's reader keeps the limit.
      auto line = co_await link_->ReadLine();
      e = line.ok() ? protocol::DecodeJSON(*line, hello) : line.error();
    } else {
      conn_->SetDeadline(Clock::now() + hub_.options_.limits.hello);
      e = co_await protocol::ReadJSONLine(*reader_, hello);
    }
    if (e) co_return Wrap(fmt::format("read {} hello", kind), e);
    co_return Error();
  }
  // Accepts (credits are always on: the relay never buffers a peer without
  // bound) or sends the refusal, which is then returned.
  awaitable<Error> answerHello(Error refusal);

  // Reads and dispatches frames until the connection ends or a callback
  // fails; the error says why.
  template <class Side>
  awaitable<Error> runFrames(Side& side) {
    if (!link_) co_return co_await protocol::FrameLoop::Run(*reader_, *writer_, side);
    std::vector<protocol::Frame> batch;
    for (;;) {
      if (Error e = co_await link_->NextFrames(batch)) co_return e;
      for (auto& f : batch) {
        // Frames behind a close are not acted on.
        if (closed_) co_return Error::Closed();
        if (Error e = co_await protocol::FrameLoop::Handle(f, out_, side)) co_return e;
      }
    }
  }
  awaitable<Error> refuseOpen(uint32_t stream, std::string_view reason) {
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    co_return co_await out_.WriteFrame(protocol::kOpenFailed, stream, payload);
  }
  void closeConnection() {
    if (link_) link_->Close();
    else conn_->Close();
  }

  Hub& hub_;
  std::unique_ptr<base::Conn> conn_;
  std::optional<base::BufferedReader> reader_;
  std::optional<protocol::Writer> writer_;
  std::shared_ptr<FrameLink> link_;
  FrameOut out_;
  std::string remote_;
  std::map<uint32_t, std::shared_ptr<RelayStream>> streams_;
  bool closed_ = false;
};

// A client: streams it opens are negotiated and joined to an exit.
class ClientSession : public TunnelSession, public std::enable_shared_from_this<ClientSession> {
 public:
  using TunnelSession::TunnelSession;
  awaitable<void> run();
  void close();
  const protocol::ClientHello& hello() const { return hello_; }
  const std::string& device() const { return device_; }

 private:
  awaitable<Error> handshake();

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

// An agent (an exit): the relay opens streams toward it.
class AgentSession : public TunnelSession, public std::enable_shared_from_this<AgentSession> {
 public:
  using TunnelSession::TunnelSession;
  awaitable<void> run();
  void close();
  const ExitInfo& exit() const { return exit_; }
  uint64_t sequence() const { return sequence_; }
  // Registers a stream under a fresh id toward this agent.
  uint32_t attach(std::shared_ptr<RelayStream> s);

  uint64_t bytes_to_internet = 0;
  uint64_t bytes_from_internet = 0;

 private:
  awaitable<Error> handshake();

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
  awaitable<void> keepAlive(std::shared_ptr<AgentSession> self);
  ExitInfo exit_;
  uint64_t sequence_ = 0;
  uint32_t next_id_ = 0;
};

// Who hears of a stream's end (a CLOSE frame).
enum class Tell { kBoth, kClient, kAgent };

// One client stream, from its SOCKS5 negotiation to the agent stream (or
// the relay's own service) it is joined to.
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

  awaitable<void> run();

  // Frame-loop entry points; none of them waits.
  void fromClient(Inbound item) {
    if (!from_client_.TryPush(std::move(item))) close(Tell::kBoth, "client overran the stream's credit");
  }
  void fromAgent(Inbound item) {
    if (!from_agent_.TryPush(std::move(item))) close(Tell::kBoth, "agent overran the stream's credit");
  }
  void clientWindow(std::span<const uint8_t> payload) {
    if (!to_client_.Grant(payload)) close(Tell::kBoth, "malformed WINDOW from client");
  }
  void agentWindow(std::span<const uint8_t> payload) {
    if (!to_agent_.Grant(payload)) close(Tell::kBoth, "malformed WINDOW from agent");
  }
  void openAnswer(bool ok, std::string reason) {
    if (opened_.fired()) return;
    open_ok_ = ok;
    open_reason_ = std::move(reason);
    opened_.Fire();
  }
  // Ends the stream (once) and sends CLOSE to the sides named.
  void close(Tell tell, std::string_view why);

 private:
  struct Target {
    std::string host;
    uint16_t port = 0;
    Bytes early;  // bytes the client sent right behind its request
  };
  awaitable<std::optional<Target>> negotiate();
  // self keeps the object alive from the moment the task is made.
  awaitable<void> negotiationWatchdog(std::shared_ptr<RelayStream> self);
  awaitable<void> join(Target t);
  awaitable<Error> sendClient(uint8_t type, std::span<const uint8_t> payload = {});
  awaitable<Error> sendClientData(std::span<const uint8_t> payload);
  awaitable<Error> sendAgentData(std::span<const uint8_t> payload);
  // A DATA item passed on whole; a connection that takes payloads over
  // gets it without a copy. item is left empty then.
  awaitable<Error> passToClient(Bytes& item);
  awaitable<Error> passToAgent(Bytes& item);
  // Sends a SOCKS reply; a failed send ends the stream.
  awaitable<void> reply(socks::Reply code);
  // Sends a SOCKS failure reply and ends the stream.
  awaitable<void> refuse(socks::Reply code);
  awaitable<void> pumpClientToAgent(Bytes early);
  // self keeps the object alive from the moment the task is made.
  awaitable<void> pumpAgentToClient(std::shared_ptr<RelayStream> self);
  awaitable<void> pumpClientToLocal(Bytes early);
  // self keeps the object alive from the moment the task is made.
  awaitable<void> pumpLocalToClient(std::shared_ptr<RelayStream> self);
  void finish();
  void debug(std::string_view what) const {
    if (hub_.options_.verbose) hub_.logf("stream {} of {}: {}", client_id_, client_->remote(), what);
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

}  // namespace korvel::devrelay
