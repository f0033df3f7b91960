// korvel-agent: shares this device's connection with the community. Keeps
// one authenticated relay connection at a time, opens policy-approved
// destinations on the relay's request, and reconnects until SIGINT/SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/net.h"
#include "internal/contributor/rate_limit.h"
#include "internal/contributor/share.h"
#include "internal/device/token.h"
#include "internal/policy/policy.h"
#include "internal/securetls/client.h"
#include "internal/upstream/setup.h"
#include "internal/relay/relay_endpoints.h"

namespace korvel {
namespace {

constexpr int64_t kMaxConnectionsLimit = 256;

[[noreturn]] void Fatal(std::string_view message) {
  base::LogLine(message);
  std::exit(1);
}

int Run(int argc, char** argv) {
  base::KeepFreedBuffers();
  base::FlagSet flags("korvel-agent");
  auto& server = flags.String("server", relay::Endpoint(relay::kAgentPort), "contributor relay address");
  auto& tokenFile = flags.String("token-file", "", "file containing the contributor device token");
  auto& caFile = flags.String("ca", "certs/ca.pem", "relay CA certificate");
  auto& serverName = flags.String("server-name", "", "TLS server name override");
  auto& allowedPorts = flags.String("allowed-ports", "80,443", "TCP destination ports this device permits");
  auto& upstreamHTTP = flags.String("upstream-http", "", "HTTP CONNECT proxy addresses or an IPv4 range");
  auto& upstreamFile = flags.String("upstream-http-file", "",
                                    "file listing HTTP CONNECT proxies, one per line; reloaded when it changes");
  auto& maxConnections =
      flags.Int("max-connections", 16, "maximum simultaneous shared connections (0 is unlimited)");
  auto& maxRate = flags.Int("max-rate", 0,
                            "limit on the shared traffic, both directions together, in kbit/s (0 is unlimited)");
  auto& refuseAddresses = flags.String("refuse-addresses", "",
                                       "this network's own public addresses, comma-separated; never opened");
  auto& acceptSharing =
      flags.Bool("accept-sharing", false, "confirm that the device owner explicitly enabled bandwidth sharing");
  (void)flags.ParseOrExit(argc, argv);

  // Consent comes first: nothing is read or contacted without it.
  if (!acceptSharing) Fatal("sharing is disabled; the device owner must explicitly pass -accept-sharing");
  if (maxConnections < 0 || maxConnections > kMaxConnectionsLimit) {
    Fatal("max-connections must be between 0 and 256");
  }
  if (maxRate < 0 || maxRate > contributor::kMaxRateKbps) {
    Fatal(fmt::format("max-rate must be between 0 and {} kbit/s", contributor::kMaxRateKbps));
  }
  auto token = device::LoadToken(tokenFile);
  if (!token.ok()) Fatal(token.error().message());
  auto tls = securetls::ClientConfig(caFile, serverName);
  if (!tls.ok()) Fatal(tls.error().message());
  auto pol = policy::New(allowedPorts);
  if (!pol.ok()) Fatal(pol.error().message());
  auto refused = policy::ParseRefusedAddresses(refuseAddresses);
  if (!refused.ok()) Fatal(refused.error().message());
  pol->OwnNetworkOf().SetRefused(std::move(*refused));
  base::RaiseOpenFileLimit();

  asio::io_context io;
  auto ctx = base::Context::Background(io.get_executor());
  base::SignalCancel signals(io, ctx);
  if (base::Error e = pol->OwnNetworkOf().Watch(io.get_executor())) {
    Fatal("read this device's network interfaces: " + e.message());
  }

  // The optional upstream pool: with one, its DialContext is the sessions'
  // dial function; without, destinations are dialled directly.
  contributor::DialContextFunc dial;
  {
    base::Result<std::shared_ptr<upstream::HTTPPool>> pool;
    bool ready = false;
    base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
      base::OnExit finished([&] { ready = true; });
      pool = co_await upstream::SetUpPool(ctx, upstreamHTTP, upstreamFile, *pol, base::StderrLog());
    });
    while (!ready && io.run_one() > 0) {
    }
    // A signal during the set-up is a clean exit.
    if (ctx->cancelled()) {
      std::fflush(stderr);
      std::_Exit(0);
    }
    if (!pool.ok()) Fatal(pool.error().message());
    if (*pool) {
      dial = [p = *pool](std::shared_ptr<base::Context> c, std::string network, std::string address,
                         std::string affinity) {
        return p->DialContext(std::move(c), std::move(network), std::move(address), std::move(affinity));
      };
    }
  }

  base::Logf("bandwidth sharing enabled: relay={} allowed_ports={} max_connections={} max_rate_kbps={}", server,
             allowedPorts, maxConnections, maxRate);
  // One bucket for the process: it survives relay reconnects.
  auto rate = contributor::RateLimit::FromKbps(maxRate);
  bool done = false;
  base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
    base::OnExit finished([&] { done = true; });
    (void)co_await contributor::Share(ctx, server, *token, *tls, *pol, maxConnections, dial, base::StderrLog(),
                                      nullptr, rate);
  });
  while (!done && io.run_one() > 0) {
  }
  // Open requests still resolving or dialling are not tied to the signal;
  // the process does not wait for them.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) { return korvel::Run(argc, argv); }
