/*
 * Builds the upstream pool at start from a literal list or a file, and returns it only once a
 * probe has reached at least one proxy. A blank list is a success that yields a null pool. With a
 * file, the watcher is spawned before the probe and shares the pool with the caller.
 */
#include "internal/upstream/setup.h"

#include "internal/base/strings.h"
#include "internal/upstream/pool_file.h"

namespace korvel::upstream {

awaitable<Result<std::shared_ptr<HTTPPool>>> SetUpPool(std::shared_ptr<base::Context> ctx, std::string upstreamHTTP,
                                                       std::string upstreamFile, policy::Policy policy,
                                                       base::LogFunc logf) {
  if (!base::TrimSpace(upstreamHTTP).empty() && !upstreamFile.empty()) {
    co_return Error::New("use either -upstream-http or -upstream-http-file, not both");
  }
  std::string list = upstreamHTTP;
  if (!upstreamFile.empty()) {
    auto read = ReadPoolFile(upstreamFile);
    if (!read.ok()) co_return Error::Wrap("HTTP proxy pool file", read.error());
    list = std::move(*read);
  }
  // Nothing listed: destinations are dialled directly, and no file is watched.
  if (base::TrimSpace(list).empty()) co_return std::shared_ptr<HTTPPool>();

  auto built = NewHTTPPool(list, std::move(policy));
  if (!built.ok()) co_return Error::Wrap("HTTP proxy pool", built.error());
  std::shared_ptr<HTTPPool> pool = *built;
  pool->SetLogf(logf);
  auto ex = co_await asio::this_coro::executor;
  if (!upstreamFile.empty()) {
    // Passing the list the pool was built from makes the first read, 30 seconds on, reload only if
    // the entries differ.
    base::Spawn(ex, WatchPoolFile(ctx, upstreamFile, list, kPoolFileInterval, pool, logf));
  }

  auto probe = ctx->Child();
  asio::steady_timer limit(ex, kProbeLimit);
  limit.async_wait([probe](boost::system::error_code ec) {
    // limit.cancel() completes a pending wait with an error, so only running out of time cancels
    // the probe.
    if (!ec) probe->Cancel();
  });
  size_t reachable = co_await pool->Probe(probe, kProbeWorkers);
  limit.cancel();
  // Comes before the count, since a cancelled start can also leave nothing reachable and would be
  // reported as a dead pool.
  if (ctx->cancelled()) co_return ctx->Err();
  if (reachable == 0) co_return Error::New("HTTP proxy pool has no TCP-reachable endpoints");
  if (logf) logf(fmt::format("HTTP proxy pool enabled: configured={} reachable={}", pool->Len(), reachable));
  co_return pool;
}

}  // namespace korvel::upstream
