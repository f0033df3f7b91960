// Where the relay is: one host and its three ports. The app entry builds one
// value from the build settings and hands it to every service that talks to
// the relay (the API client, the update service, the tunnel runtime).
#pragma once

#include <string>

#include "internal/relay/relay_endpoints.h"

namespace korvel::app {

struct RelayEndpoints {
  std::string host = relay::kHost;
  int apiPort = relay::kApiPort;
  int clientPort = relay::kClientPort;
  int agentPort = relay::kAgentPort;

  // "https://host:port" of the relay's API.
  std::string apiBaseUrl() const { return "https://" + host + ":" + std::to_string(apiPort); }
  // "host:port" of the client and agent tunnels.
  std::string clientEndpoint() const { return host + ":" + std::to_string(clientPort); }
  std::string agentEndpoint() const { return host + ":" + std::to_string(agentPort); }
};

}  // namespace korvel::app
