// A bounded queue over an Asio channel, between a task that must never wait
// (a frame loop handing a stream what its peer sent) and the task that
// drains it. All of it runs on one executor.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/container/devector.hpp>

#include <optional>

#include "internal/base/asio.h"

namespace korvel::base {

namespace internal {

// Channel traits whose buffer allocates nothing while empty: a queue per
// idle stream costs its own few words and no more (a std::deque allocates
// a block up front).
template <class... Signatures>
struct QueueTraits {
  template <class... NewSignatures>
  struct rebind {
    using other = QueueTraits<NewSignatures...>;
  };
};

template <class R, class... Args>
struct QueueTraits<R(boost::system::error_code, Args...)>
    : asio::experimental::channel_traits<R(boost::system::error_code, Args...)> {
  template <class... NewSignatures>
  struct rebind {
    using other = QueueTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = boost::container::devector<Element>;
  };
};

}  // namespace internal

template <class T>
class Queue {
 public:
  Queue(Executor ex, size_t capacity) : channel_(ex, capacity) {}

  // Adds item without waiting; false when the queue is full or closed.
  [[nodiscard]] bool TryPush(T item) {
    if (closed_) return false;
    return channel_.try_send(boost::system::error_code(), std::move(item));
  }

  // The next item, without waiting; nullopt when none is queued.
  std::optional<T> TryPop() {
    std::optional<T> out;
    channel_.try_receive([&out](boost::system::error_code ec, T item) {
      if (!ec) out.emplace(std::move(item));
    });
    return out;
  }

  // The next item, waiting as long as needed; nullopt once the queue is
  // closed and empty. Only Close ends the wait: the channel here (Asio
  // 1.26) refuses further sends after a waiting receive is cancelled, so
  // Pop ignores its caller's cancellation and must not be raced.
  awaitable<std::optional<T>> Pop() {
    // Queued items are taken without suspending: the data path stays as
    // quick as a plain ring buffer.
    if (auto item = TryPop()) co_return item;
    if (closed_) co_return std::nullopt;
    auto [ec, item] =
        co_await channel_.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
    if (ec) co_return std::nullopt;  // closed while empty
    co_return std::optional<T>(std::move(item));
  }

  // Takes no more items and wakes a waiting Pop; what is queued stays
  // readable.
  void Close() {
    closed_ = true;
    channel_.cancel();
  }

  // Drops every queued item.
  void Clear() {
    while (TryPop()) {
    }
  }

  bool closed() const { return closed_; }
  bool empty() const { return !channel_.ready(); }

 private:
  asio::experimental::basic_channel<Executor, internal::QueueTraits<>, void(boost::system::error_code, T)> channel_;
  bool closed_ = false;
};

}  // namespace korvel::base
