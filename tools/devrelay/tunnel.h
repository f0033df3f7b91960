// The relay's tunnel side: client and agent connections after TLS, the
// hello exchange, and every client stream from its SOCKS5 negotiation to
// the agent stream (or the relay's own service) it is joined to, with the
// credit rules both programs rely on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/conn.h"
#include "internal/base/log.h"
#include "internal/protocol/protocol.h"
#include "tools/devrelay/geo.h"

namespace korvel::devrelay {

using namespace std::chrono_literals;

// At most this many unacknowledged DATA frames per stream toward either side.
inline constexpr uint32_t kRelayCredits = 16;
// What a peer may have in flight toward the relay per stream: its initial
// credit, plus its EOF.
inline constexpr size_t kClientQueue = 16 + 1;
inline constexpr size_t kAgentQueue = 64 + 1;
// Reads of the relay's own services fill whole DATA frames, as the
// programs' reads do.
inline constexpr size_t kCopyBuffer = protocol::kMaxPayload;

struct TunnelLimits {
  Clock::duration hello = 10s;       // TLS handshake and hello line
  Clock::duration negotiate = 30s;   // SOCKS5 greeting and request
  Clock::duration open = 15s;        // agent's answer to OPEN (it dials for up to 12 s)
  Clock::duration local_dial = 5s;   // the relay's own services
  Clock::duration agent_ping = 25s;  // keep-alive toward agents
};

// An exit as the API lists it: one connected agent.
struct ExitInfo {
  std::string device_id;
  std::string device_name;
  Location location;
  std::string address;  // the agent's address as the relay sees it
};

struct ExitStatus {
  ExitInfo info;
  size_t active_streams = 0;
  uint64_t bytes_to_internet = 0;
  uint64_t bytes_from_internet = 0;
};

struct HubOptions {
  TunnelLimits limits;
  // Client hello → the device id, or the refusal message.
  std::function<base::Result<std::string>(const protocol::ClientHello&)> authorize_client;
  // Agent token and remote address → where it appears, or the refusal.
  std::function<base::Result<ExitInfo>(const std::string& token, const std::string& remote_ip)> authorize_agent;
  // "host:port" the relay serves itself when a client stream asks for it
  // (the what-is-my-address service); empty: none.
  std::string self_service;
  base::LogFunc log;
  bool verbose = false;
};

class FrameLink;
class TunnelSession;
class ClientSession;
class AgentSession;
class RelayStream;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(Executor ex, HubOptions options);
  ~Hub();

  // Serve one connection (TLS already established) until it ends.
  awaitable<void> ServeClient(std::unique_ptr<base::Conn> conn);
  awaitable<void> ServeAgent(std::unique_ptr<base::Conn> conn);
  // The same for a connection whose I/O runs on a loop of its own (the
  // hub starts it); every hub rule still runs on the hub's executor.
  awaitable<void> ServeClient(std::shared_ptr<FrameLink> link);
  awaitable<void> ServeAgent(std::shared_ptr<FrameLink> link);

  std::vector<ExitStatus> Exits() const;
  bool AgentConnected(const std::string& device_id) const;
  size_t ClientCount() const { return clients_.size(); }
  size_t StreamCount() const;
  void SetSelfService(std::string address) { options_.self_service = std::move(address); }
  // Closes every tunnel connection.
  void CloseAll();
  // Ends the agent of a device (when it is connected).
  void DisconnectAgent(const std::string& device_id);

  // The exit address of a stream the relay joined to its own service
  // through a local connection from this "ip:port".
  std::optional<std::string> JoinedPeer(const std::string& local_endpoint) const;

 private:
  friend class TunnelSession;
  friend class ClientSession;
  friend class AgentSession;
  friend class RelayStream;

  std::shared_ptr<AgentSession> pickExit(const protocol::ClientHello& hello, const std::string& own_device) const;
  bool isSelfService(const std::string& host, uint16_t port) const;
  void log(std::string_view m) const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    log(fmt::format(f, std::forward<Args>(args)...));
  }

  Executor ex_;
  HubOptions options_;
  std::map<std::string, std::shared_ptr<AgentSession>> agents_;  // by device id
  std::vector<std::shared_ptr<ClientSession>> clients_;
  std::map<std::string, std::string> joined_peers_;
  uint64_t agent_sequence_ = 0;
};

using base::Spawn;

}  // namespace korvel::devrelay
