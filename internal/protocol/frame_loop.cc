#include "internal/protocol/frame_loop.h"

#include <algorithm>

#include "internal/base/format.h"

namespace korvel::protocol {

using namespace asio::experimental::awaitable_operators;

awaitable<Error> RefuseOpen(Writer& out, uint32_t stream, std::string_view reason) {
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  co_return co_await out.WriteFrame(kOpenFailed, stream, payload);
}

Error NoKeepAliveAnswer(Clock::duration answer) {
  return Error::New("relay did not answer a keep-alive within " + base::FormatDuration(answer),
                    base::ErrorKind::kTimeout);
}

LinkWatch::LinkWatch(Executor ex, KeepAliveTimes times, Pace pace)
    : times_(times), pace_(pace), wake_(ex), last_heard_(Clock::now()) {
  // A zero interval would spin.
  times_.interval = std::max<Clock::duration>(times_.interval, std::chrono::milliseconds(1));
}

void LinkWatch::Heard() {
  last_heard_ = Clock::now();
  pending_ = false;
  sent_since_heard_ = false;
}

awaitable<Error> LinkWatch::Run(base::Event& stop, std::function<void()> ping, std::function<bool()> waiting) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now() + times_.interval;
  for (;;) {
    if (stop.fired()) co_return Error();
    auto now = Clock::now();
    bool send = false;
    if (pace_ == Pace::kEvery && now >= next_tick) {
      while (next_tick <= now) next_tick += times_.interval;
      send = !pending_;  // one PING in flight at a time
    }
    if (pending_ && now >= deadline_) co_return NoKeepAliveAnswer(times_.answer);
    bool probing =
        !pending_ && times_.probe > Clock::duration::zero() && (sent_since_heard_ || (waiting && waiting()));
    auto silence = now - last_heard_;
    if (!pending_ && pace_ == Pace::kAfterSilence && silence >= times_.interval) send = true;
    if (probing && silence >= times_.probe) send = true;
    if (send) {
      pending_ = true;
      deadline_ = now + times_.answer;
      ping();
      continue;
    }
    Clock::time_point wake = pace_ == Pace::kEvery ? next_tick : last_heard_ + times_.interval;
    if (pending_) wake = std::min(wake, deadline_);
    probe_armed_ = probing;
    if (probing) wake = std::min(wake, last_heard_ + times_.probe);
    timer.expires_at(wake);
    co_await (timer.async_wait(use_nothrow) || wake_.Wait() || stop.Wait());
  }
}

}  // namespace korvel::protocol
