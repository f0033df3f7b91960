/*
 * Plays the relay end of an agent's TLS connection. The server's handler reads the hello, answers
 * it from the current Answer and, on acceptance, wraps the connection in a RelayPeer that NextPeer
 * hands out in arrival order. The peer's read loop appends frames to a growing list and signals a
 * notifier, and the waiting methods look at the recorded state again after waking. That state has
 * no lock, so the test and the handlers must not run in parallel.
 */
#include "internal/testing/relay_fixture_agent.h"

namespace korvel::testing {

using namespace asio::experimental::awaitable_operators;

RelayPeer::RelayPeer(std::shared_ptr<base::Conn> conn, std::shared_ptr<base::BufferedReader> reader)
    : conn_(std::move(conn)), reader_(std::move(reader)), writer_(*conn_), changed_(conn_->executor()) {}

// The coroutine holds a shared_ptr to the peer, so recording goes on after the test drops its own;
// the peer must already be owned by a shared_ptr.
void RelayPeer::Start() {
  asio::co_spawn(conn_->executor(), [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
}

awaitable<void> RelayPeer::ReadLoop() {
  for (;;) {
    auto f = co_await protocol::ReadFrame(*reader_);
    if (!f.ok()) break;
    frames_.push_back(std::move(*f));
    changed_.Notify();
  }
  ended_ = true;
  changed_.Notify();
}

awaitable<base::Error> RelayPeer::Send(uint8_t type, uint32_t id, std::string_view payload) {
  co_return co_await writer_.WriteFrame(
      type, id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

awaitable<base::Error> RelayPeer::SendOpen(uint32_t id, const std::string& host, int64_t port,
                                           const std::string& affinity) {
  protocol::OpenRequest req{host, port, affinity};
  std::string payload = protocol::EncodeJSON(req);
  co_return co_await Send(protocol::kOpen, id, payload);
}

awaitable<std::optional<protocol::Frame>> RelayPeer::WaitFor(std::function<bool(const protocol::Frame&)> match,
                                                             Clock::duration limit, size_t from) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (size_t i = from; i < frames_.size(); ++i) {
      if (match(frames_[i])) co_return frames_[i];
    }
    // Checked after the scan, so a frame recorded before the connection ended is still found.
    if (ended_ || Clock::now() >= deadline) co_return std::nullopt;
    // The timer takes the fixed deadline, so frames that wake the loop without matching don't
    // extend the wait.
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await (changed_.Wait() || t.async_wait(use_nothrow));
  }
}

awaitable<std::optional<protocol::Frame>> RelayPeer::WaitFrame(uint8_t type, uint32_t id, Clock::duration limit) {
  co_return co_await WaitFor([=](const protocol::Frame& f) { return f.type == type && f.stream == id; }, limit);
}

awaitable<bool> RelayPeer::WaitEnded(Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!ended_ && Clock::now() < deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await (changed_.Wait() || t.async_wait(use_nothrow));
  }
  co_return ended_;
}

size_t RelayPeer::Count(uint8_t type, uint32_t id) const {
  size_t n = 0;
  for (const auto& f : frames_) n += (f.type == type && f.stream == id);
  return n;
}

AgentRelay::AgentRelay(Executor ex, const TestCA& ca, const std::string& bind_host)
    : state_(std::make_shared<State>(ex)) {
  // The handler captures these shared pointers rather than this, so its answer and state don't
  // depend on the AgentRelay object staying alive.
  auto answer = answer_;
  auto state = state_;
  server_ = std::make_unique<TlsTestServer>(
      ex, ca.Issue({bind_host, "localhost"}),
      [answer, state](std::unique_ptr<securetls::TlsConn> tls) -> awaitable<void> {
        std::shared_ptr<base::Conn> conn(std::move(tls));
        auto reader = std::make_shared<base::BufferedReader>(*conn, protocol::kReaderBufferSize);
        protocol::AgentHello hello;
        if (co_await protocol::ReadJSONLine(*reader, hello)) co_return;
        state->hellos.push_back(hello);
        // Copied after the hello arrives, so a SetAnswer made before then applies and a later one
        // leaves this connection alone.
        Answer a = *answer;
        if (a.mode == Answer::kSilent) {
          // Holds the connection without answering until the agent gives up.
          std::array<uint8_t, 1> b;
          (void)co_await conn->Read(asio::buffer(b));
          co_return;
        }
        protocol::HelloResponse resp{a.mode == Answer::kAccept, a.message,
                                     a.mode == Answer::kAccept && a.flow_control};
        if (co_await protocol::WriteJSONLine(*conn, resp)) co_return;
        if (a.mode != Answer::kAccept) co_return;
        auto peer = std::make_shared<RelayPeer>(conn, reader);
        peer->Start();
        state->peers.push_back(peer);
        state->arrived.Notify();
      },
      false, bind_host);
}

awaitable<std::shared_ptr<RelayPeer>> AgentRelay::NextPeer(Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (state_->peers.empty() && Clock::now() < deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await (state_->arrived.Wait() || t.async_wait(use_nothrow));
  }
  // The queue decides here rather than the clock, so a peer that arrives right at the deadline is
  // still returned.
  if (state_->peers.empty()) co_return nullptr;
  auto p = state_->peers.front();
  state_->peers.pop_front();
  co_return p;
}

}  // namespace korvel::testing
