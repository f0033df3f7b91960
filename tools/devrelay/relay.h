// The whole development relay: key material, device registry, tunnel hub
// and every listener, started together on one executor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/relay/relay_endpoints.h"
#include "tools/devrelay/geo.h"
#include "tools/devrelay/pki.h"
#include "tools/devrelay/registry.h"
#include "tools/devrelay/tunnel.h"
#include "tools/devrelay/web.h"

namespace korvel::devrelay {

// The build's relay ports on loopback, so the app and the programs find it.
inline const std::string kDefaultApi = "127.0.0.1:" + std::to_string(relay::kApiPort);
inline const std::string kDefaultClient = "127.0.0.1:" + std::to_string(relay::kClientPort);
inline const std::string kDefaultAgent = "127.0.0.1:" + std::to_string(relay::kAgentPort);
inline constexpr char kDefaultGeo[] = "127.0.0.1:58480";
inline constexpr char kDefaultIp[] = "127.0.0.1:58481";
inline constexpr char kDefaultAdmin[] = "127.0.0.1:58482";

struct RelayConfig {
  std::string state_dir;
  // Listen addresses; empty disables one (the admin endpoint only binds
  // loopback addresses).
  std::string api = kDefaultApi;
  std::string client = kDefaultClient;
  std::string agent = kDefaultAgent;
  std::string geo = kDefaultGeo;
  std::string ip = kDefaultIp;
  std::string admin = kDefaultAdmin;
  std::vector<std::string> cert_names;
  // "consumer:contributor[:name],..." devices with fixed tokens.
  std::string fixed_tokens;
  // "KEY=CC/City,..." where KEY is a device id, device name or contributor token.
  std::string exit_locations;
  std::string default_location = "DE/Frankfurt";
  std::string geo_entries;   // "ADDR=CC/City[/kind],..."
  std::string datacenters;   // "ADDR,..."
  std::string invite_codes;  // "CODE,..."
  bool require_invite = false;
  std::string banned;  // "name-or-machine,..."
  std::string min_app_version;
  int force_status = 0;
  bool verbose = false;
  TunnelLimits limits;
  // Loops (each run by one thread) that carry the tunnel connections' TLS
  // and socket work, taken in turn per connection; the hub's state stays on
  // the relay's own executor. Empty: everything on that executor.
  std::vector<Executor> io_loops;
};

class Relay {
 public:
  Relay(Executor ex, RelayConfig config, base::LogFunc log);
  ~Relay();
  // Makes or loads the key material and state, then opens every listener.
  base::Error Start();
  void Stop();

  const KeyMaterial& keys() const { return keys_; }
  // Bound addresses (useful with port 0).
  std::string api_address() const;
  std::string client_address() const;
  std::string agent_address() const;
  std::string geo_address() const;
  std::string ip_address() const;
  std::string admin_address() const;
  Hub& hub() { return *hub_; }
  Registry& registry() { return *registry_; }

 private:
  base::Result<ExitInfo> AuthorizeAgent(const std::string& token, const std::string& remote_ip);
  base::Error StartTunnel(const std::string& address, bool agents, std::string* bound);

  Executor ex_;
  RelayConfig config_;
  base::LogFunc log_;
  KeyMaterial keys_;
  GeoTable geo_;
  std::map<std::string, Location> exit_locations_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Api> api_;
  std::shared_ptr<asio::ssl::context> tunnel_tls_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> tunnel_acceptors_;
  std::unique_ptr<HttpServer> api_server_, geo_server_, ip_server_, admin_server_;
  std::string client_bound_, agent_bound_;
  size_t next_loop_ = 0;
};

}  // namespace korvel::devrelay
