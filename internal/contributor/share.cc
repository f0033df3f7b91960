#include "internal/contributor/share.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/quote.h"
#include "internal/protocol/protocol.h"
#include "internal/status/status_lines.h"

namespace korvel::contributor {
namespace {

using namespace asio::experimental::awaitable_operators;

}  // namespace

Error RefusedError::Err() const { return Error::New(std::string(status::kRelayRefusedCause) + Message); }

awaitable<Error> shareOnce(std::shared_ptr<base::Context> ctx, const std::string& relay, const std::string& token,
                           const securetls::Config& tls, const policy::Policy& policy, int64_t maxStreams,
                           const DialContextFunc& dial, const base::LogFunc& logf, const StatusFunc& onStatus,
                           const std::shared_ptr<RateLimit>& rate, const protocol::KeepAliveTimes& keepalive,
                           Clock::duration usageInterval) {
  auto log = [&](std::string_view line) {
    if (logf) logf(line);
  };
  auto status = [&](bool active, std::string_view message) {
    if (onStatus) onStatus(active, message);
  };

  auto dialled = co_await securetls::DialTLS(ctx, relay, tls, kRelayDialTimeout, kRelayKeepAlive);
  if (!dialled.ok()) {
    status(false, "");
    co_return Error::Wrap("connect to relay", dialled.error());
  }
  // A dead path must not hold unacknowledged bytes for TCP's whole
  // retransmission schedule; without the option the keep-alive still ends it.
  (void)base::SetUnackedLimit(**dialled, protocol::kRelayUnackedLimit);
  std::shared_ptr<base::Conn> conn(std::move(*dialled));
  base::OnExit closeConn{[conn] { conn->Close(); }};
  auto reader = std::make_shared<base::BufferedReader>(*conn, protocol::kReaderBufferSize);

  // The deadline, not the context, bounds the hello exchange.
  protocol::AgentHello hello{token, true};
  auto answer = co_await protocol::ExchangeHello(*conn, *reader, hello, kHelloTimeout);
  if (!answer.ok()) {
    status(false, "");
    co_return answer.error();
  }
  const protocol::HelloResponse& resp = *answer;
  if (!resp.ok) {
    status(false, resp.message);
    co_return RefusedError{resp.message}.Err();
  }
  log(status::FormatAgentReady());
  status(true, "");
  base::OnExit inactive{[&status] { status(false, ""); }};

  auto session = Session::NewSessionWithFlow(conn, reader, policy, maxStreams, dial, resp.flow_control, rate);
  session->SetKeepAlive(keepalive);
  auto ex = conn->executor();
  struct Served {
    explicit Served(Executor ex) : done(ex) {}
    base::Event done;
    Error err;
  };
  auto served = std::make_shared<Served>(ex);
  base::Spawn(
      ex,
      [session, served]() -> awaitable<void> {
        base::OnExit done([&served] { served->done.Fire(); });
        served->err = co_await session->Serve();
      });

  auto logUsage = [&](bool final) {
    log(status::FormatSharingUsage({static_cast<uint64_t>(session->BytesToInternet()),
                                    static_cast<uint64_t>(session->BytesFromInternet()), final}));
  };
  asio::steady_timer ticker(ex);
  auto next = Clock::now() + usageInterval;
  for (;;) {
    ticker.expires_at(next);
    auto r = co_await (ctx->Done() || ticker.async_wait(use_nothrow) || served->done.Wait());
    // A signal wins over everything else: no stopped or retry line after
    // it, but the final totals go out as a last usage line, or whatever
    // was shared since the last tick would be missing from the owner's
    // count. Taken once every stream has ended, so nothing comes after.
    if (ctx->cancelled()) {
      session->closeAll();
      co_await served->done.Wait();
      logUsage(false);
      co_return ctx->Err();
    }
    if (r.index() == 1) {
      logUsage(false);
      next += usageInterval;
      continue;
    }
    if (!served->done.fired()) continue;
    logUsage(true);
    // A relay connection closed on our side is a clean end.
    if (!served->err || served->err.Is(base::ErrorKind::kClosed)) co_return Error();
    co_return served->err;
  }
}

awaitable<Error> Share(std::shared_ptr<base::Context> ctx, std::string relay, std::string token,
                       securetls::Config tls, policy::Policy policy, int64_t maxStreams, DialContextFunc dial,
                       base::LogFunc logf, StatusFunc onStatus, std::shared_ptr<RateLimit> rate, LinkTimes times) {
  auto ex = co_await asio::this_coro::executor;
  Clock::duration delay = kFirstRetryDelay;
  // When the current attempt's handshake was accepted, if it was.
  std::optional<Clock::time_point> accepted;
  StatusFunc noteStatus = [&accepted, &onStatus](bool active, std::string_view message) {
    if (active) accepted = Clock::now();
    if (onStatus) onStatus(active, message);
  };
  for (;;) {
    if (ctx->cancelled()) co_return ctx->Err();
    accepted.reset();
    Error e = co_await shareOnce(ctx, relay, token, tls, policy, maxStreams, dial, logf, noteStatus, rate,
                                 times.keepalive, times.usage_interval);
    if (ctx->cancelled()) co_return ctx->Err();
    // A session that worked for a while ended: the relay is worth trying
    // again soon. Refusals and short sessions keep climbing the schedule.
    if (accepted && Clock::now() - *accepted >= times.long_session) delay = kFirstRetryDelay;
    if (logf) {
      // The cause may carry the relay's own words (a refusal): they must not
      // make lines of their own that the app would read as status.
      logf(status::FormatRelayEnded(base::EscapeControls(fmt::format("{}", e)), base::FormatDuration(delay)));
    }
    asio::steady_timer wait(ex, delay);
    co_await (wait.async_wait(use_nothrow) || ctx->Done());
    if (ctx->cancelled()) co_return ctx->Err();
    if (delay < kRetryDoublingLimit) delay *= 2;
  }
}

}  // namespace korvel::contributor
