// korvel-agent: shares this device's connection with the community. Keeps
// one authenticated relay connection at a time, opens policy-approved
// destinations on the relay's request, and reconnects until SIGINT/SIGTERM.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/net.h"
#include "internal/base/quote.h"
#include "internal/contributor/rate_limit.h"
#include "internal/contributor/share.h"
#include "internal/device/token.h"
#include "internal/policy/policy.h"
#include "internal/securetls/client.h"
#include "internal/upstream/setup.h"
#include "internal/relay/relay_endpoints.h"
#include "cmd/test_times.h"

namespace korvel {
namespace {

constexpr int64_t kMaxConnectionsLimit = 256;

// A duration written as numbers with units, such as 500ms, 5s, 2m or 1m30s;
// nothing when the text is not one.
std::optional<Clock::duration> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Counted in milliseconds, where nine digits of hours fit, and held below
  // a bound far past any sensible value: the clock's nanoseconds would wrap
  // round into range.
  constexpr int64_t kCeilingMs = int64_t{1} << 40;  // about 35 years
  int64_t totalMs = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;  // nine digits cannot overflow below
    int64_t n = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    size_t unit = 0;
    while (unit < text.size() && (text[unit] < '0' || text[unit] > '9')) ++unit;
    std::string_view u = text.substr(0, unit);
    text.remove_prefix(unit);
    int64_t unitMs;
    if (u == "ms") {
      unitMs = 1;
    } else if (u == "s") {
      unitMs = 1000;
    } else if (u == "m") {
      unitMs = 60 * 1000;
    } else if (u == "h") {
      unitMs = 3600 * 1000;
    } else {
      return std::nullopt;
    }
    totalMs = std::min(totalMs + n * unitMs, kCeilingMs);
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(totalMs));
}

// Every line the agent writes: the texts of peers (the relay's refusal,
// proxies' and destinations' errors) never make lines of their own, which
// the app would read as status.
void LogEscaped(std::string_view message) { base::LogLine(base::EscapeControls(message)); }

[[noreturn]] void Fatal(std::string_view message) {
  LogEscaped(message);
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
  auto& usageEvery = flags.String("usage-interval", "30s",
                                  "period of the usage line with the shared byte totals, from 1s to 1h (such as 5s or 2m)");
  auto& refuseAddresses = flags.String("refuse-addresses", "",
                                       "this network's own public addresses, comma-separated; never opened");
  auto& acceptSharing =
      flags.Bool("accept-sharing", false, "confirm that the device owner explicitly enabled bandwidth sharing");
  auto& testSilence = flags.Int("test-keepalive-ms", 0,
                                "for testing only: milliseconds without a relay frame before a PING (0 is 25000)");
  auto& testAnswer =
      flags.Int("test-keepalive-answer-ms", 0, "for testing only: milliseconds a PING may go unanswered (0 is 10000)");
  auto& testLong = flags.Int("test-long-session-ms", 0,
                             "for testing only: milliseconds a session must last to reset the retry delay (0 is 60000)");
  (void)flags.ParseOrExit(argc, argv);

  // Consent comes first: nothing is read or contacted without it.
  if (!acceptSharing) Fatal("sharing is disabled; the device owner must explicitly pass -accept-sharing");
  if (maxConnections < 0 || maxConnections > kMaxConnectionsLimit) {
    Fatal("max-connections must be between 0 and 256");
  }
  if (maxRate < 0 || maxRate > contributor::kMaxRateKbps) {
    Fatal(fmt::format("max-rate must be between 0 and {} kbit/s", contributor::kMaxRateKbps));
  }
  auto usageInterval = ParseDuration(usageEvery);
  if (!usageInterval) {
    // Malformed like any other flag value: the parser's form and status.
    std::fprintf(stderr, "invalid value %s for flag -usage-interval: parse error\n%s",
                 base::Quote(usageEvery).c_str(), flags.Usage().c_str());
    std::exit(2);
  }
  if (*usageInterval < contributor::kMinUsageInterval || *usageInterval > contributor::kMaxUsageInterval) {
    Fatal("usage-interval must be between 1s and 1h");
  }
  auto testTimes = cmd::TestTimes({{"test-keepalive-ms", testSilence, contributor::kKeepAliveSilence},
                                   {"test-keepalive-answer-ms", testAnswer, contributor::kKeepAliveAnswer},
                                   {"test-long-session-ms", testLong, contributor::kLongSession}});
  if (!testTimes.ok()) Fatal(testTimes.error().message());
  contributor::LinkTimes linkTimes;
  linkTimes.keepalive.interval = (*testTimes)[0];
  linkTimes.keepalive.answer = (*testTimes)[1];
  linkTimes.long_session = (*testTimes)[2];
  linkTimes.usage_interval = *usageInterval;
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
      pool = co_await upstream::SetUpPool(ctx, upstreamHTTP, upstreamFile, *pol, LogEscaped);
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
    (void)co_await contributor::Share(ctx, server, *token, *tls, *pol, maxConnections, dial, LogEscaped,
                                      nullptr, rate, linkTimes);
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
