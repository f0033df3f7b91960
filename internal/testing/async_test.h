// Runs a coroutine to completion on a fresh io_context inside a test.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include "internal/base/asio.h"

namespace korvel::testing {

// Runs aw on io until it finishes or limit passes (a test failure), then
// returns its value. Exceptions from the coroutine are rethrown.
template <class T>
T RunAsync(asio::io_context& io, awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // An earlier run that went out of work leaves the context stopped.
  io.restart();
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  auto until = Clock::now() + limit;
  while (!done && Clock::now() < until) {
    io.run_one_until(until);
  }
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << "s";
    io.stop();
    throw std::runtime_error("RunAsync timed out");
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void RunAsync(asio::io_context& io, awaitable<void> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto wrapped = [](awaitable<void> a) -> awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  RunAsync<bool>(io, wrapped(std::move(aw)), limit);
}

}  // namespace korvel::testing
