#include "internal/client/origin_pool.h"

#include <algorithm>
#include <iterator>

#include "internal/base/async.h"

namespace korvel::client {
namespace {

constexpr Clock::duration kSweepEvery = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<OriginPool> OriginPool::New(Executor ex, Clock::duration idle_timeout) {
  return std::shared_ptr<OriginPool>(new OriginPool(ex, idle_timeout));
}

base::ConnPtr OriginPool::Take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  base::ConnPtr found;
  auto& list = it->second;
  while (!list.empty() && !found) {
    // Most recently used first: the likeliest to be alive.
    base::ConnPtr c = std::move(list.back().conn);
    list.pop_back();
    --count_;
    if (c->Reusable()) {
      found = std::move(c);
    } else {
      c->Close();
    }
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

void OriginPool::Put(const std::string& key, base::ConnPtr conn) {
  auto& list = idle_[key];
  if (closed_ || list.size() >= kPoolMaxIdlePerHost || count_ >= kPoolMaxIdle) {
    conn->Close();
    // The lookup above creates a missing entry, so a refused first connection would leave an empty
    // deque behind.
    if (list.empty()) idle_.erase(key);
    return;
  }
  list.push_back(Idle{std::move(conn), Clock::now()});
  ++count_;
  if (!sweeping_) {
    // Set before spawning, so later calls start no second sweeper; count_ is already above zero,
    // or the loop would end at once.
    sweeping_ = true;
    base::Spawn(ex_, Sweep());
  }
}

void OriginPool::Close() {
  closed_ = true;
  CloseIdle();
}

size_t OriginPool::CloseIdle() {
  size_t closed = count_;
  for (auto& [key, list] : idle_) {
    for (auto& i : list) i.conn->Close();
  }
  idle_.clear();
  count_ = 0;
  return closed;
}

awaitable<void> OriginPool::Sweep() {
  // Holds the pool alive across the sleeps.
  auto self = shared_from_this();
  // A 50 ms timeout is checked every 50 ms, a 60 s one every second.
  auto every = std::min(kSweepEvery, idle_timeout_);
  while (count_ > 0 && !closed_) {
    co_await base::Sleep(every);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      // Stops at the first entry worth keeping; an unusable one behind it waits until it reaches
      // the front or Take pops it.
      while (!list.empty() && (now - list.front().since >= idle_timeout_ || !list.front().conn->Reusable())) {
        list.front().conn->Close();
        list.pop_front();
        --count_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  sweeping_ = false;
}

}  // namespace korvel::client
