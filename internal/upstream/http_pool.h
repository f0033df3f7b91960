// The upstream proxy pool: instead of connecting to destinations itself, the
// agent can reach them through HTTP CONNECT proxies. The pool orders its
// proxies per affinity key (or in turn), rests failing ones for a while,
// retries on further proxies, and hands port-80 destinations to the
// forwarding in http_forward.h instead of tunnelling them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/policy/policy.h"

namespace korvel::upstream {

using base::Error;
using base::Result;

inline constexpr Clock::duration kConnectTimeout = std::chrono::seconds(4);
inline constexpr Clock::duration kTunnelTimeout = std::chrono::seconds(10);
inline constexpr Clock::duration kCooldown = std::chrono::seconds(45);
inline constexpr int kMaxAttempts = 12;
inline constexpr size_t kMaxEndpoints = 4096;
inline constexpr std::chrono::seconds kProxyKeepAlive{30};
// The probe only asks whether a proxy takes TCP at all; it stays short.
inline constexpr Clock::duration kProbeConnectLimit = std::chrono::milliseconds(1200);
inline constexpr size_t kReplyBufferSize = 4096;
// At most one failure line per this period for the whole pool.
inline constexpr int64_t kFailureLogIntervalNanos = 10'000'000'000;

// Reads a proxy's reply to CONNECT from c (at most kReplyBufferSize bytes
// of header). On a 200 returns the bytes read beyond the reply, which are
// the destination's; any other reply is "proxy <proxy> returned <status>".
awaitable<Result<std::string>> ReadConnectReply(base::Conn& c, std::string_view proxy);

// Splits a comma-separated proxy list into "host:port" texts, expanding
// IPv4 ranges, dropping repeats (the first keeps its place).
Result<std::vector<std::string>> parseAddresses(std::string_view text);

// The hosts an "a.b.c.x-y" range stands for; any other host stands for
// itself.
Result<std::vector<std::string>> expandHost(std::string_view host);

// The pool lives on the agent's one event-loop thread: the sessions that
// dial through it, the probe, the file watcher and the forwarding tasks all
// run there, so nothing in it is locked.
class HTTPPool {
 public:
  // The pool's clocks: rest periods on the steady clock, failure-line
  // throttling on the wall clock in nanoseconds since the Unix epoch.
  using NowFunc = std::function<Clock::time_point()>;
  using WallNanosFunc = std::function<int64_t()>;

  // Only through NewHTTPPool.
  explicit HTTPPool(policy::Policy policy);

  HTTPPool(const HTTPPool&) = delete;
  HTTPPool& operator=(const HTTPPool&) = delete;

  // Installs a new list; returns how many addresses were added and removed.
  // On error the pool is unchanged. Rest periods of kept proxies survive.
  struct ReplaceResult {
    size_t added = 0;
    size_t removed = 0;
  };
  Result<ReplaceResult> Replace(std::string_view text);

  size_t Len() const;

  // Connects to every proxy over TCP with `workers` tasks, until ctx ends;
  // returns how many accepted. Reachable proxies become available, the
  // others rest.
  awaitable<size_t> Probe(std::shared_ptr<base::Context> ctx, int workers);

  // A connection to `address` through the first proxy that opens it; the
  // network name is ignored (proxies are always reached over TCP). Has the
  // shape of the agent's dial function.
  awaitable<Result<base::ConnPtr>> DialContext(std::shared_ptr<base::Context> ctx, std::string network,
                                               std::string address, std::string affinity);

  // Receives the failure lines; none means silent.
  void SetLogf(base::LogFunc logf) { logf_ = std::move(logf); }

  // Test seam: the clocks.
  void SetClockForTest(NowFunc now, WallNanosFunc wallNanos) {
    now_ = std::move(now);
    wallNanos_ = std::move(wallNanos);
  }

  // Internal, visible to tests.
  void setEndpoints(std::vector<std::string> addresses);
  std::vector<std::string> addresses() const;
  std::vector<std::string> candidates(Clock::time_point now, std::string_view affinity);
  awaitable<Result<base::ConnPtr>> connect(std::shared_ptr<base::Context> ctx, const std::string& proxy,
                                           const std::string& destination);
  void markAvailable(const std::string& address);
  void markUnavailable(const std::string& address);
  void logFailure(const std::string& proxy, const std::string& destination, const Error& err);

 private:
  struct endpoint {
    std::string address;
    Clock::time_point unavailableUntil{};  // the zero time: available
  };

  std::vector<endpoint> endpoints_;
  std::unordered_map<std::string, size_t> positions_;
  uint64_t next_ = 0;
  base::LogFunc logf_;
  int64_t lastFailureLog_ = 0;
  NowFunc now_;
  WallNanosFunc wallNanos_;
  // Judges the hosts that forwarded port-80 requests name.
  policy::Policy policy_;
};

// Builds a pool from a comma-separated list, every proxy available. The
// policy is the agent's own: forwarded port-80 requests are held to it.
Result<std::shared_ptr<HTTPPool>> NewHTTPPool(std::string_view text, policy::Policy policy);

// The 64-bit FNV-1a hash that maps an affinity key to its first proxy.
uint64_t affinityHash(std::string_view key);

}  // namespace korvel::upstream
