// The sharing loop: keeps one authenticated relay connection at a time,
// serves it with a contributor session, and reconnects with a growing
// delay (1 s doubling to a 32 s cap) until the context ends. A session that
// was accepted and lasted a while starts the delay over: the link worked,
// so the end is news, not a relay that keeps failing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/contributor/session.h"
#include "internal/policy/policy.h"
#include "internal/securetls/client.h"

namespace korvel::contributor {

inline constexpr Clock::duration kRelayDialTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::seconds kRelayKeepAlive{30};
inline constexpr Clock::duration kHelloTimeout = std::chrono::seconds(10);
inline constexpr Clock::duration kUsageInterval = std::chrono::seconds(30);
// The range the program accepts for the usage line's period.
inline constexpr Clock::duration kMinUsageInterval = std::chrono::seconds(1);
inline constexpr Clock::duration kMaxUsageInterval = std::chrono::hours(1);
inline constexpr Clock::duration kFirstRetryDelay = std::chrono::seconds(1);
// The delay doubles while below this, so the waits top out at 32 s.
inline constexpr Clock::duration kRetryDoublingLimit = std::chrono::seconds(30);
// An accepted session at least this long resets the delay to kFirstRetryDelay.
inline constexpr Clock::duration kLongSession = std::chrono::seconds(60);

// The sharing loop's times that tests shorten.
struct LinkTimes {
  protocol::KeepAliveTimes keepalive = kKeepAliveTimes;
  Clock::duration long_session = kLongSession;
  // The period of the usage line (an owner with a budget may want it
  // shorter than the default).
  Clock::duration usage_interval = kUsageInterval;
};

// The relay's refusal of the hello.
struct RefusedError {
  std::string Message;
  // "relay rejected contributor: <message>"
  [[nodiscard]] Error Err() const;
};

// (active, message): accepted, refused with a message, or not active.
using StatusFunc = std::function<void(bool active, std::string_view message)>;

// Runs attempts until ctx ends, then returns ctx's error. dial, logf,
// onStatus and rate may be empty; one rate limit serves every attempt.
awaitable<Error> Share(std::shared_ptr<base::Context> ctx, std::string relay, std::string token,
                       securetls::Config tls, policy::Policy policy, int64_t maxStreams, DialContextFunc dial,
                       base::LogFunc logf, StatusFunc onStatus, std::shared_ptr<RateLimit> rate = nullptr,
                       LinkTimes times = {});

// One attempt: connect, hello, serve. Returns why it ended, or no error
// when an accepted session ended cleanly. A session ended by ctx still
// writes its final totals as a usage line, so the owner's count loses
// nothing at a stop.
awaitable<Error> shareOnce(std::shared_ptr<base::Context> ctx, const std::string& relay, const std::string& token,
                           const securetls::Config& tls, const policy::Policy& policy, int64_t maxStreams,
                           const DialContextFunc& dial, const base::LogFunc& logf, const StatusFunc& onStatus,
                           const std::shared_ptr<RateLimit>& rate = nullptr,
                           const protocol::KeepAliveTimes& keepalive = kKeepAliveTimes,
                           Clock::duration usageInterval = kUsageInterval);

}  // namespace korvel::contributor
