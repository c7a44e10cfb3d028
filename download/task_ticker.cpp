#include "download/task_ticker.h"

#include "foundation/deployment.h"

#include <utility>

namespace download {

void TaskTicker::Start(std::function<void()> cycle) {
  std::lock_guard lock(stopMutex_);
  if (stopped_ || started_) return;
  started_ = true;
  sequence_.post([this, cycle = std::move(cycle)]() mutable {
    cycle_ = std::move(cycle);
    Begin();
  });
}

void TaskTicker::Begin() {
  TREL_CHECK_SEQUENCE(sequence_);
  if (sequence_.stopping()) return;
  running_ = true;
  next_ = sequence_.time_source().now();
  // A wake before the start runs the first cycle at once.
  if (std::exchange(wokenEarly_, false)) cycle_();
  Schedule();
}

void TaskTicker::Schedule() {
  TREL_CHECK_SEQUENCE(sequence_);
  next_ += Trel::scaled(tick_);
  sequence_.post_at(next_, [this, generation = generation_] { Tick(generation); });
}

void TaskTicker::Tick(std::uint64_t generation) {
  TREL_CHECK_SEQUENCE(sequence_);
  // A wake has run a cycle since this tick was posted: its own tick replaces it.
  if (generation != generation_ || sequence_.stopping()) return;
  cycle_();
  Schedule();
}

void TaskTicker::Wake() {
  if (wakePending_.exchange(true)) return;  // the cycle it asks for is posted already
  sequence_.post([this] { Woken(); });
}

void TaskTicker::Woken() {
  TREL_CHECK_SEQUENCE(sequence_);
  wakePending_ = false;  // a wake during the cycle asks for one more
  if (sequence_.stopping()) return;
  if (!running_) {
    wokenEarly_ = true;
    return;
  }
  ++generation_;
  next_ = sequence_.time_source().now();
  cycle_();
  Schedule();
}

void TaskTicker::Post(const std::function<void()>& result) {
  if (sequence_.post(result)) return;
  // A result posted from the sequence while it drains runs at once: the
  // stop waits for that very task.
  if (!sequence_.runs_tasks_here()) {
    std::unique_lock lock(stopMutex_);
    drainedSignal_.wait(lock, [this] { return drained_; });
  }
  result();
}

bool TaskTicker::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return false;
    stopped_ = true;
  }
  sequence_.stop();
  {
    std::lock_guard lock(stopMutex_);
    drained_ = true;
  }
  drainedSignal_.notify_all();
  return true;
}

bool TaskTicker::Stopped() const {
  std::lock_guard lock(stopMutex_);
  return stopped_;
}

}  // namespace download
