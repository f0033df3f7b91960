// Runs one socket operation under an optional deadline.
#pragma once

#include <tuple>
#include <variant>

#include "internal/base/asio.h"

namespace korvel::base {

struct IoOutcome {
  boost::system::error_code ec;
  size_t n = 0;
  bool timed_out = false;
};

// op() returns awaitable<std::tuple<error_code, size_t>>. Without a deadline
// it is awaited directly; with one, raced against a timer that cancels it.
template <class Op>
awaitable<IoOutcome> RunWithDeadline(Clock::time_point deadline, Op op) {
  if (deadline == Clock::time_point::max()) {
    auto [ec, n] = co_await op();
    co_return IoOutcome{ec, n, false};
  }
  if (Clock::now() >= deadline) co_return IoOutcome{asio::error::timed_out, 0, true};
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (op() || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return IoOutcome{asio::error::timed_out, 0, true};
  auto [ec, n] = std::get<0>(r);
  co_return IoOutcome{ec, n, false};
}

}  // namespace korvel::base
