// Test helper: I/O loops on threads of their own, as the relay runs them
// on a machine with several cores.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "internal/base/asio.h"

namespace korvel::devrelay {

class IoLoops {
 public:
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& l : loops_) threads_.emplace_back([&l] { l->run(); });
  }
  void Stop() {
    work_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~IoLoops() { Stop(); }
  bool empty() const { return loops_.empty(); }
  Executor Next() { return loops_[next_++ % loops_.size()]->get_executor(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace korvel::devrelay
