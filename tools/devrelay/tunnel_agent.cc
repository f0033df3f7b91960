// The agent side of the hub: the hello, one session per device, the
// keep-alive, and the frames of an agent connection, which answers the
// OPENs the relay sends it.
#include "tools/devrelay/tunnel_internal.h"

#include "internal/base/netaddr.h"

namespace korvel::devrelay {
namespace {

// Falls back to the whole text when it does not split into host and port.
std::string HostOf(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  return hp.ok() ? hp->host : address;
}

}  // namespace

// Ids start at 1 and count up. After 4294967295 the counter wraps to 0, which is skipped, as are
// ids of streams still open, so a long-lived stream is not overwritten.
uint32_t AgentSession::attach(std::shared_ptr<RelayStream> s) {
  do {
    ++next_id_;
  } while (next_id_ == 0 || streams_.count(next_id_));
  streams_[next_id_] = std::move(s);
  return next_id_;
}

// exit_ is filled only on acceptance; a refused session keeps an empty device id and does not
// reach the registration in run().
awaitable<Error> AgentSession::handshake() {
  protocol::AgentHello hello;
  if (Error e = co_await readHello(hello, "agent")) co_return e;
  Error refusal;
  auto exit = hub_.options_.authorize_agent(hello.token, HostOf(remote_));
  if (exit.ok()) {
    exit_ = *exit;
  } else {
    refusal = exit.error();
  }
  co_return co_await answerHello(std::move(refusal));
}

awaitable<void> AgentSession::run() {
  auto self = shared_from_this();
  if (Error e = co_await handshake()) {
    hub_.logf("agent {} not accepted: {}", remote_, e);
    close();
    co_return;
  }
  // One session per device: a newer connection replaces an older one.
  if (auto it = hub_.agents_.find(exit_.device_id); it != hub_.agents_.end()) {
    auto old = it->second;
    hub_.agents_.erase(it);
    hub_.logf("agent of device {} reconnected from {}; closing the older session from {}", exit_.device_id, remote_,
              old->remote());
    old->close();
  }
  sequence_ = ++hub_.agent_sequence_;
  hub_.agents_[exit_.device_id] = self;
  hub_.logf("agent connected from {}: device={} exit={}/{}", remote_, exit_.device_id, exit_.location.country,
            exit_.location.city);
  Spawn(hub_.ex_, keepAlive(shared_from_this()));
  Error end = co_await runFrames(*this);
  close();
  hub_.logf("agent {} ({}) disconnected: {}", remote_, exit_.device_id, end);
}

awaitable<void> AgentSession::keepAlive([[maybe_unused]] std::shared_ptr<AgentSession> self) {
  while (!closed_) {
    if (!co_await base::Sleep(hub_.options_.limits.agent_ping) || closed_) co_return;
    if (Error e = co_await out_.WriteFrame(protocol::kPing, 0)) {
      close();
      co_return;
    }
  }
}

awaitable<Error> AgentSession::OnOpen(protocol::Frame& f) {
  co_return co_await refuseOpen(f.stream, protocol::kRemoteOpenRefused);
}

awaitable<Error> AgentSession::OnStray(const protocol::Frame& f) {
  // An answer that came after the relay gave up: the agent holds a
  // destination connection nobody will use.
  if (f.type == protocol::kOpenOK) co_return co_await out_.WriteFrame(protocol::kClose, f.stream);
  co_return Error();
}

void AgentSession::OnData(const StreamRef& s, Bytes payload) { s->fromAgent(Inbound{std::move(payload), false}); }
void AgentSession::OnEOF(const StreamRef& s) { s->fromAgent(Inbound{{}, true}); }
// Only the client is told, because the agent has already ended its side.
void AgentSession::OnClose(const StreamRef& s) { s->close(Tell::kClient, "closed by agent"); }
void AgentSession::OnWindow(const StreamRef& s, std::span<const uint8_t> payload) { s->agentWindow(payload); }
void AgentSession::OnOpenAnswer(const StreamRef& s, bool ok, std::string_view reason) {
  s->openAnswer(ok, std::string(reason));
}

void AgentSession::close() {
  if (closed_) return;
  closed_ = true;
  closeConnection();
  if (auto it = hub_.agents_.find(exit_.device_id); it != hub_.agents_.end() && it->second.get() == this) {
    hub_.agents_.erase(it);
  }
  auto snapshot = streams_;
  for (auto& [id, s] : snapshot) s->close(Tell::kClient, "agent connection ended");
}

}  // namespace korvel::devrelay
