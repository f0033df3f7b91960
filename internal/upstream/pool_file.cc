/*
 * Turns a text file of proxy entries into one comma-joined list and keeps a running pool in step
 * with it. The watcher compares lists only after parsing, so edits to comments or spacing cause no
 * reload. It remembers the last list it acted on, accepted or not.
 */
#include "internal/upstream/pool_file.h"

#include <string_view>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace korvel::upstream {

Result<std::string> ReadPoolFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content.ok()) return content.error();
  return ParsePoolFile(*content);
}

std::string ParsePoolFile(std::string_view content) {
  std::string out;
  for (std::string_view line : base::SplitTrimmed(content, '\n')) {
    // Without a '#', find gives npos and substr keeps the whole line; "a:1#b:2,c:3" is cut to
    // "a:1" before the commas are split.
    for (std::string_view entry : base::SplitList(line.substr(0, line.find('#')), ',')) {
      if (!out.empty()) out += ',';
      out += entry;
    }
  }
  return out;
}

awaitable<void> WatchPoolFile(std::shared_ptr<base::Context> ctx, std::string path, std::string current,
                              Clock::duration interval, std::shared_ptr<HTTPPool> pool, base::LogFunc logf) {
  using namespace asio::experimental::awaitable_operators;
  auto log = [&](std::string line) {
    if (logf) logf(line);
  };
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now() + interval;
  while (!ctx->cancelled()) {
    ticker.expires_at(next);
    auto woke = co_await (ticker.async_wait(use_nothrow) || ctx->Done());
    if (woke.index() == 1 || ctx->cancelled()) co_return;
    // Ticks keep their rhythm; a slow read skips the ones it missed.
    next += interval;
    // With a 30 s interval, a read lasting from 0 to 70 s makes the tick due at 30 fire at once;
    // next becomes 60, already past, so it moves to 100.
    if (next < Clock::now()) next = Clock::now() + interval;

    auto text = ReadPoolFile(path);
    if (!text.ok()) {
      log(fmt::format("HTTP proxy pool file unreadable; keeping {} proxies: {}", pool->Len(), text.error()));
      // `current` stays untouched, so a lasting read error is logged at every tick.
      continue;
    }
    if (*text == current) continue;
    auto replaced = pool->Replace(*text);
    if (!replaced.ok()) {
      log(fmt::format("HTTP proxy pool file rejected; keeping {} proxies: {}", pool->Len(), replaced.error()));
    } else {
      log(fmt::format("HTTP proxy pool reloaded: {} proxies (+{}, -{})", pool->Len(), replaced->added,
                      replaced->removed));
    }
    // A rejected list is remembered too, so it is reported once.
    current = std::move(*text);
  }
}

}  // namespace korvel::upstream
