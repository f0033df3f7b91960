// The stream joiner: a client stream from its SOCKS5 negotiation to the
// agent stream (or the relay's own service) it is joined to, with the
// credits both sides rely on.
#include "tools/devrelay/tunnel_internal.h"

#include <algorithm>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"

namespace korvel::devrelay {
namespace {

using namespace asio::experimental::awaitable_operators;

// A view, not a copy: the text must outlive the write. join() keeps its payload string in the
// coroutine frame for that.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void RelayStream::finish() {
  if (finished_.fired()) return;
  // Fired before the cleanup, so a nested call returns at once and the coroutines that check
  // finished_ after a wait see the end.
  finished_.Fire();
  // What the peers sent and nobody passed on is dropped.
  for (auto* q : {&from_client_, &from_agent_}) {
    q->Close();
    q->Clear();
  }
  // This may drop the session's reference to the stream, so callers need one of their own.
  // detach() compares the pointer, so a newer stream under a reused id stays registered.
  client_->detach(client_id_, this);
  if (agent_) agent_->detach(agent_id_, this);
  if (local_) {
    local_->Close();
    hub_.joined_peers_.erase(local_endpoint_);
  }
}

// The first call decides who is told and which reason is logged; later calls do nothing. That lets
// error paths close freely, as when refuse() closes after a failed reply() already has.
void RelayStream::close(Tell tell, std::string_view why) {
  if (finished_.fired()) return;
  debug(std::string("closed: ") + std::string(why));
  bool agent_joined = agent_ != nullptr;
  finish();
  bool to_client = tell != Tell::kAgent;
  bool to_agent = tell != Tell::kClient && agent_joined;
  // Sent from a task of their own: a frame loop must never wait on the
  // other side's connection.
  Spawn(hub_.ex_, [](std::shared_ptr<RelayStream> s, bool to_client, bool to_agent) -> awaitable<void> {
    // Checked when the task runs, not when it is spawned: a session that ends its streams by
    // closing is marked closed by then and gets no frame.
    if (to_client && !s->client_->closed()) {
      (void)co_await s->client_->writer().WriteFrame(protocol::kClose, s->client_id_);
    }
    if (to_agent && s->agent_ && !s->agent_->closed()) {
      (void)co_await s->agent_->writer().WriteFrame(protocol::kClose, s->agent_id_);
    }
  }(shared_from_this(), to_client, to_agent));
}

awaitable<Error> RelayStream::sendClient(uint8_t type, std::span<const uint8_t> payload) {
  co_return co_await client_->writer().WriteFrame(type, client_id_, payload);
}

// Credits count frames, not bytes. A payload of 2 * kMaxPayload + 1 bytes goes out as three DATA
// frames and takes three credits; an empty one sends nothing and takes none. finished_ goes to
// Acquire() so that a sender out of credit need not outwait the stream.
awaitable<Error> RelayStream::sendClientData(std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    auto part = payload.first(std::min(payload.size(), protocol::kMaxPayload));
    if (Error e = co_await to_client_.Acquire(finished_)) co_return e;
    if (Error e = co_await sendClient(protocol::kData, part)) co_return e;
    payload = payload.subspan(part.size());
  }
  co_return Error();
}

awaitable<Error> RelayStream::sendAgentData(std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    auto part = payload.first(std::min(payload.size(), protocol::kMaxPayload));
    if (Error e = co_await to_agent_.Acquire(finished_)) co_return e;
    if (Error e = co_await agent_->writer().WriteFrame(protocol::kData, agent_id_, part)) co_return e;
    agent_->bytes_to_internet += part.size();
    payload = payload.subspan(part.size());
  }
  co_return Error();
}

awaitable<Error> RelayStream::passToClient(Bytes& item) {
  // Ownership can pass only for a payload that fits one frame. Larger ones need splitting and
  // empty ones must not cost a credit, and sendClientData() handles both.
  if (!client_->writer().takes() || item.empty() || item.size() > protocol::kMaxPayload) {
    co_return co_await sendClientData(item);
  }
  if (Error e = co_await to_client_.Acquire(finished_)) co_return e;
  co_return co_await client_->writer().WriteFrameOwned(protocol::kData, client_id_, std::move(item));
}

awaitable<Error> RelayStream::passToAgent(Bytes& item) {
  if (!agent_->writer().takes() || item.empty() || item.size() > protocol::kMaxPayload) {
    co_return co_await sendAgentData(item);
  }
  if (Error e = co_await to_agent_.Acquire(finished_)) co_return e;
  // Taken before the move below empties item; the byte count is added only once the write has
  // succeeded.
  size_t size = item.size();
  if (Error e = co_await agent_->writer().WriteFrameOwned(protocol::kData, agent_id_, std::move(item))) co_return e;
  agent_->bytes_to_internet += size;
  co_return Error();
}

// Replies travel as ordinary DATA on the client's stream, so they take a credit and keep their
// order with the bytes that follow.
awaitable<void> RelayStream::reply(socks::Reply code) {
  auto bytes = socks::EncodeReply(code);
  Error e = co_await sendClientData(bytes);
  if (e) close(Tell::kBoth, e.message());
}

awaitable<void> RelayStream::refuse(socks::Reply code) {
  co_await reply(code);
  close(Tell::kBoth, fmt::format("SOCKS reply {}", int(code)));
}

awaitable<void> RelayStream::run() {
  auto self = shared_from_this();
  Spawn(hub_.ex_, negotiationWatchdog(shared_from_this()));
  auto target = co_await negotiate();
  // Fired on failure too, so the watchdog stops waiting whichever way the negotiation went.
  negotiated_.Fire();
  if (!target || finished_.fired()) co_return;
  co_await join(std::move(*target));
}

awaitable<void> RelayStream::negotiationWatchdog([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  // A watchdog rather than a race: cancelling the negotiation could cut a
  // frame write in half.
  asio::steady_timer limit(hub_.ex_, hub_.options_.limits.negotiate);
  co_await (finished_.Wait() || negotiated_.Wait() || limit.async_wait(use_nothrow));
  // If the stream ended first, this close() finds finished_ fired and does nothing.
  if (!negotiated_.fired()) close(Tell::kBoth, "SOCKS negotiation timed out");
}

// Parses the greeting, then the request, from one growing buffer, since a frame may hold part of a
// message or several. Example: 5 1 0, then 5 1 0 1 192 0 2 7 0 80, then 18 bytes of HTTP in one
// DATA. The greeting consumes 3 bytes, the request 10, and the remaining 18 become early.
awaitable<std::optional<RelayStream::Target>> RelayStream::negotiate() {
  std::vector<uint8_t> buf;
  // Pulls one more item from the client into buf; false when the stream
  // ended or the client half-closed before the negotiation finished.
  auto more = [&]() -> awaitable<bool> {
    // Empty when finish() has closed the queue; the stream is already ended then, so there is
    // nothing to close here.
    auto item = co_await from_client_.Pop();
    if (!item) co_return false;
    if (item->eof) {
      close(Tell::kBoth, "client ended the stream during SOCKS negotiation");
      co_return false;
    }
    buf.insert(buf.end(), item->data.begin(), item->data.end());
    // The bytes now sit in the relay's own buffer: the item is consumed.
    auto grant = protocol::EncodeWindowUpdate(1);
    if (Error e = co_await sendClient(protocol::kWindow, grant)) {
      close(Tell::kAgent, e.message());
      co_return false;
    }
    co_return true;
  };

  socks::Greeting g;
  for (;;) {
    g = socks::ParseGreeting(buf);
    if (g.status == socks::Parse::kOK) break;
    if (g.status == socks::Parse::kBad) {
      close(Tell::kBoth, "not a SOCKS5 greeting");
      co_return std::nullopt;
    }
    if (!co_await more()) co_return std::nullopt;
  }
  if (!g.no_auth) {
    (void)co_await sendClientData(socks::EncodeMethod(socks::kMethodNoneAcceptable));
    close(Tell::kBoth, "client offers no acceptable SOCKS method");
    co_return std::nullopt;
  }
  if (Error e = co_await sendClientData(socks::EncodeMethod(socks::kMethodNoAuth))) {
    close(Tell::kBoth, e.message());
    co_return std::nullopt;
  }
  // Only the greeting goes: a request sent right behind it stays in buf and is parsed without
  // waiting for another frame.
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(g.consumed));

  socks::Request req;
  for (;;) {
    req = socks::ParseRequest(buf);
    if (req.status == socks::Parse::kOK) break;
    if (req.status == socks::Parse::kBad) {
      // A matching version byte means the peer speaks SOCKS5 and can read a failure code, such as
      // the one for an unknown address type. Anything else gets only CLOSE.
      if (!buf.empty() && buf[0] == socks::kVersion) {
        co_await refuse(req.failure);
      } else {
        close(Tell::kBoth, "not a SOCKS5 request");
      }
      co_return std::nullopt;
    }
    if (!co_await more()) co_return std::nullopt;
  }
  if (req.command != socks::kCommandConnect) {
    co_await refuse(socks::kCommandNotSupported);
    co_return std::nullopt;
  }
  Target t;
  t.host = std::move(req.host);
  t.port = req.port;
  t.early.assign(buf.begin() + static_cast<ptrdiff_t>(req.consumed), buf.end());
  co_return std::optional<Target>(std::move(t));
}

awaitable<void> RelayStream::join(Target t) {
  auto self = shared_from_this();
  // Chosen before the self-service check because that path also needs the exit, for its address.
  // Without a matching exit, even the relay's own service is refused.
  auto agent = hub_.pickExit(client_->hello(), client_->device());
  if (!agent) {
    debug("no exit for " + client_->hello().country);
    co_await refuse(socks::kNetworkUnreachable);
    co_return;
  }

  if (hub_.isSelfService(t.host, t.port)) {
    // Agents refuse loopback destinations, so the relay answers for the
    // exit itself; the service looks the exit up by our local port.
    auto conn = co_await base::DialTCP(base::Context::Background(hub_.ex_), hub_.options_.self_service,
                                       hub_.options_.limits.local_dial, std::chrono::seconds(0));
    // finish() has already run in this case and could not close a connection it did not know, so
    // conn must not be stored; it goes out of scope here instead.
    if (finished_.fired()) co_return;
    if (!conn.ok()) {
      debug("self service: " + conn.error().message());
      co_await refuse(socks::kGeneralFailure);
      co_return;
    }
    local_ = std::move(*conn);
    local_endpoint_ = local_->LocalAddress();
    // Recorded before the success reply, so the address is in place before the client is told it
    // may send its request. finish() removes the entry.
    hub_.joined_peers_[local_endpoint_] = agent->exit().address;
    co_await reply(socks::kSucceeded);
    if (finished_.fired()) co_return;
    Spawn(hub_.ex_, pumpLocalToClient(shared_from_this()));
    co_await pumpClientToLocal(std::move(t.early));
    co_return;
  }

  agent_ = agent;
  // Attached before OPEN is written, so that the agent's answer finds the stream however soon it
  // comes.
  agent_id_ = agent->attach(self);
  protocol::OpenRequest open{t.host, t.port, client_->hello().session_id};
  std::string payload = protocol::EncodeJSON(open);
  if (Error e = co_await agent->writer().WriteFrame(protocol::kOpen, agent_id_, AsBytes(payload))) {
    co_await refuse(socks::kGeneralFailure);
    co_return;
  }
  asio::steady_timer limit(hub_.ex_, hub_.options_.limits.open);
  auto r = co_await (opened_.Wait() || finished_.Wait() || limit.async_wait(use_nothrow));
  if (finished_.fired()) co_return;
  // The index follows the order of the waits above: 0 is the answer, 1 the stream's end, 2 the
  // time limit.
  if (r.index() == 2) {
    // A late OPEN_OK finds no stream and is answered with CLOSE.
    agent_->detach(agent_id_, this);
    // agent_ stays set, unlike after a refusal by the agent, so the close() inside refuse() still
    // sends CLOSE for the id the agent may be opening.
    co_await refuse(socks::kHostUnreachable);
    co_return;
  }
  if (!open_ok_) {
    debug(fmt::format("{} refused {}: {}", agent->exit().device_id, base::JoinHostPort(t.host, std::to_string(t.port)),
                      open_reason_));
    agent_->detach(agent_id_, this);
    agent_ = nullptr;  // the agent holds no stream to close
    co_await refuse(socks::ReplyForOpenFailure(open_reason_));
    co_return;
  }
  // Sent before the agent pump starts, so the SOCKS reply precedes the exit's bytes; data the
  // agent sends meanwhile waits in from_agent_.
  co_await reply(socks::kSucceeded);
  if (finished_.fired()) co_return;
  Spawn(hub_.ex_, pumpAgentToClient(shared_from_this()));
  co_await pumpClientToAgent(std::move(t.early));
}

// The credit for early went back in negotiate(), when its frame was read, so no WINDOW is sent for
// it here.
awaitable<void> RelayStream::pumpClientToAgent(Bytes early) {
  auto self = shared_from_this();
  if (!early.empty()) {
    if (Error e = co_await sendAgentData(early)) co_return close(Tell::kBoth, e.message());
  }
  auto grant = protocol::EncodeWindowUpdate(1);
  for (;;) {
    auto item = co_await from_client_.Pop();
    if (!item) co_return;
    // A half-close takes no credit and returns none. The loop goes on, and the pump ends when
    // finish() closes the queue.
    if (item->eof) {
      if (Error e = co_await agent_->writer().WriteFrame(protocol::kEOF, agent_id_)) {
        co_return close(Tell::kBoth, e.message());
      }
      continue;
    }
    // An empty DATA is not passed on, but its credit still comes back.
    if (Error e = co_await passToAgent(item->data)) co_return close(Tell::kBoth, e.message());
    if (finished_.fired()) co_return;
    // Granted only after the agent's side took the frame. An agent that grants nothing thus holds
    // the client back: once its credits are used up, the next item waits in passToAgent() and its
    // WINDOW is withheld.
    if (Error e = co_await sendClient(protocol::kWindow, grant)) co_return close(Tell::kBoth, e.message());
  }
}

awaitable<void> RelayStream::pumpAgentToClient([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  auto grant = protocol::EncodeWindowUpdate(1);
  for (;;) {
    auto item = co_await from_agent_.Pop();
    if (!item) co_return;
    if (item->eof) {
      if (Error e = co_await sendClient(protocol::kEOF)) co_return close(Tell::kBoth, e.message());
      continue;
    }
    // Read before passToClient(), which may leave the item empty.
    size_t size = item->data.size();
    if (Error e = co_await passToClient(item->data)) co_return close(Tell::kBoth, e.message());
    agent_->bytes_from_internet += size;
    if (finished_.fired()) co_return;
    if (Error e = co_await agent_->writer().WriteFrame(protocol::kWindow, agent_id_, grant)) {
      co_return close(Tell::kBoth, e.message());
    }
  }
}

awaitable<void> RelayStream::pumpClientToLocal(Bytes early) {
  auto self = shared_from_this();
  if (!early.empty()) {
    if (Error e = co_await local_->WriteAll(asio::buffer(early.data(), early.size()))) {
      // agent_ is not set on the self-service path, so the client is the only side to tell.
      co_return close(Tell::kClient, e.message());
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
      co_return close(Tell::kClient, e.message());
    }
    if (Error e = co_await sendClient(protocol::kWindow, grant)) co_return close(Tell::kClient, e.message());
  }
}

awaitable<void> RelayStream::pumpLocalToClient([[maybe_unused]] std::shared_ptr<RelayStream> self) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await local_->Read(asio::buffer(buf));
    // Checked before the result, because finish() closes local_ and a read that fails for that
    // reason is no error to report.
    if (finished_.fired()) co_return;
    if (!n.ok()) {
      // Expected ending: the service finished its answer.
      if (n.error().Is(base::ErrorKind::kEOF)) {
        (void)co_await sendClient(protocol::kEOF);
        // The stream is left open: the client may still be sending through pumpClientToLocal(),
        // and its CLOSE ends both.
        co_return;
      }
      co_return close(Tell::kClient, n.error().message());
    }
    // The next read waits until this buffer is sent, so a client that grants no credit slows the
    // service instead of filling the relay's memory.
    if (Error e = co_await sendClientData(std::span<const uint8_t>(buf.data(), *n))) {
      co_return close(Tell::kClient, e.message());
    }
  }
}

}  // namespace korvel::devrelay
