// The HTTP front end's kept-alive destination connections, by scheme and
// address: most recently used first, a few per destination, dropped after
// an idle period or as soon as they could not carry another exchange.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "internal/base/conn.h"

namespace korvel::client {

inline constexpr size_t kPoolMaxIdlePerHost = 2;
// Every kept connection is a relay stream that holds a slot of the exit;
// an exit may allow only a few (-max-connections), so few are kept.
inline constexpr size_t kPoolMaxIdle = 4;

class OriginPool : public std::enable_shared_from_this<OriginPool> {
 public:
  static std::shared_ptr<OriginPool> New(Executor ex, Clock::duration idle_timeout);

  // A kept connection for key that can carry another exchange, or null.
  base::ConnPtr Take(const std::string& key);
  // Keeps conn for key, or closes it when the pool is full or closed.
  void Put(const std::string& key, base::ConnPtr conn);
  // Closes every kept connection; later ones are closed at once.
  void Close();
  // Closes every kept connection and goes on keeping new ones; the number
  // closed.
  size_t CloseIdle();
  size_t size() const { return count_; }

 private:
  OriginPool(Executor ex, Clock::duration idle_timeout) : ex_(ex), idle_timeout_(idle_timeout) {}
  // Runs while connections are kept: drops the idle and the unusable.
  awaitable<void> Sweep();

  struct Idle {
    base::ConnPtr conn;
    Clock::time_point since;
  };
  Executor ex_;
  Clock::duration idle_timeout_;
  std::map<std::string, std::deque<Idle>> idle_;
  size_t count_ = 0;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace korvel::client
