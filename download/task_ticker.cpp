#include "download/task_ticker.h"

#include "foundation/deployment.h"

namespace download {

void TaskTicker::Start(std::function<void()> cycle) {
  std::lock_guard lock(stopMutex_);
  if (stopped_) return;
  worker_.start([this, cycle = std::move(cycle)](std::stop_token stop) { Run(stop, cycle); });
}

void TaskTicker::Run(const std::stop_token& stop, const std::function<void()>& cycle) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += Trel::scaled(tick_);
    {
      std::unique_lock lock(stopMutex_);
      stopSignal_.wait_until(lock, stop, next, [this] { return woken_; });
      if (woken_) {
        woken_ = false;
        next = std::chrono::steady_clock::now();
      }
    }
    if (stop.stop_requested()) return;
    cycle();
  }
}

bool TaskTicker::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return false;
    stopped_ = true;
  }
  worker_.stop();
  return true;
}

void TaskTicker::Wake() {
  {
    std::lock_guard lock(stopMutex_);
    woken_ = true;
  }
  stopSignal_.notify_all();
}

bool TaskTicker::Stopped() const {
  std::lock_guard lock(stopMutex_);
  return stopped_;
}

}  // namespace download
