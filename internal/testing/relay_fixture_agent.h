// The relay's side of an agent connection, for tests: answers the agent's
// hello as told (accept with or without credits, refuse, stay silent),
// sends any frame, and records every frame the agent sends. Tests that use
// it run in a private network namespace (netns.h), since the agent refuses
// loopback destinations.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/certs.h"
#include "internal/testing/netns.h"
#include "internal/testing/tls_server.h"

namespace korvel::testing {

class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  RelayPeer(std::shared_ptr<base::Conn> conn, std::shared_ptr<base::BufferedReader> reader);
  // Starts recording the agent's frames.
  void Start();

  awaitable<base::Error> Send(uint8_t type, uint32_t id, std::string_view payload = {});
  awaitable<base::Error> SendOpen(uint32_t id, const std::string& host, int64_t port, const std::string& affinity = "");
  // The first recorded frame (from index `from` on) that matches, waiting up
  // to limit for it.
  awaitable<std::optional<protocol::Frame>> WaitFor(std::function<bool(const protocol::Frame&)> match,
                                                    Clock::duration limit = std::chrono::seconds(5), size_t from = 0);
  awaitable<std::optional<protocol::Frame>> WaitFrame(uint8_t type, uint32_t id,
                                                      Clock::duration limit = std::chrono::seconds(5));
  // Waits until the agent's side ended (read error); false on time-out.
  awaitable<bool> WaitEnded(Clock::duration limit);
  const std::vector<protocol::Frame>& frames() const { return frames_; }
  size_t Count(uint8_t type, uint32_t id) const;
  bool ended() const { return ended_; }
  void Close() { conn_->Close(); }
  base::Conn& conn() { return *conn_; }

 private:
  awaitable<void> ReadLoop();
  std::shared_ptr<base::Conn> conn_;
  std::shared_ptr<base::BufferedReader> reader_;
  protocol::Writer writer_;
  std::vector<protocol::Frame> frames_;
  base::Notifier changed_;
  bool ended_ = false;
};

class AgentRelay {
 public:
  struct Answer {
    enum Mode { kAccept, kRefuse, kSilent } mode = kAccept;
    bool flow_control = true;
    std::string message;
  };

  AgentRelay(Executor ex, const TestCA& ca, const std::string& bind_host = "127.0.0.1");
  void SetAnswer(Answer a) { *answer_ = std::move(a); }
  std::string address() const { return server_->address(); }
  const std::vector<protocol::AgentHello>& hellos() const { return state_->hellos; }
  // The next accepted agent connection, within limit.
  awaitable<std::shared_ptr<RelayPeer>> NextPeer(Clock::duration limit = std::chrono::seconds(10));

 private:
  struct State {
    explicit State(Executor ex) : arrived(ex) {}
    std::vector<protocol::AgentHello> hellos;
    std::deque<std::shared_ptr<RelayPeer>> peers;
    base::Notifier arrived;
  };
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
  std::shared_ptr<State> state_;
  std::unique_ptr<TlsTestServer> server_;
};

}  // namespace korvel::testing
