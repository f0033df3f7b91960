#include "internal/upstream/pool_file.h"

#include <string_view>

#include "internal/base/file.h"

namespace korvel::upstream {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at sep and calls fn for every piece, the last one included.
template <class Fn>
void forEachPiece(std::string_view text, char sep, Fn fn) {
  for (;;) {
    size_t at = text.find(sep);
    fn(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::string> ReadPoolFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content.ok()) return content.error();
  std::string out;
  forEachPiece(*content, '\n', [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    forEachPiece(line, ',', [&](std::string_view entry) {
      entry = trim(entry);
      if (entry.empty()) return;
      if (!out.empty()) out += ',';
      out += entry;
    });
  });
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
    if (next < Clock::now()) next = Clock::now() + interval;

    auto text = ReadPoolFile(path);
    if (!text.ok()) {
      log(fmt::format("HTTP proxy pool file unreadable; keeping {} proxies: {}", pool->Len(), text.error()));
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
