/*
 * Implements the machine's steady clock and the hand-driven manual_clock. In manual_clock,
 * sleepers and advance() meet through mutex_: busy_ counts sleepers doing their work, deadlines_
 * holds those asleep, tick_ wakes sleepers when now_ moves, and changed_ wakes advance() when a
 * sleeper sleeps again or leaves.
 */
#include "foundation/clock.h"

namespace Trel {
namespace {

class machine_steady_clock final : public clock {
 public:
  time_point now() const override {
    return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
  }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // Only a stop request wakes it before the deadline.
    stopped.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<clock> steady_clock() {
  static const std::shared_ptr<clock> machine = std::make_shared<machine_steady_clock>();
  return machine;
}

clock::time_point manual_clock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool manual_clock::sleep_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The caller was counted busy by attach_sleeper() or by its previous due wake; it is asleep now.
  --busy_;
  const auto asleep = deadlines_.insert(deadline);
  changed_.notify_all();
  const bool due = tick_.wait(lock, stop, [&] { return now_ >= deadline; }) && !stop.stop_requested();
  deadlines_.erase(asleep);
  if (due) ++busy_;
  changed_.notify_all();
  return due;
}

void manual_clock::attach_sleeper() {
  std::lock_guard lock(mutex_);
  ++busy_;
}

void manual_clock::detach_sleeper() {
  std::lock_guard lock(mutex_);
  --busy_;
  changed_.notify_all();
}

void manual_clock::settle(std::unique_lock<std::mutex>& lock) {
  // A deadline at or before now_ means a woken sleeper has not run yet, so that is waited for too.
  changed_.wait(lock, [this] { return busy_ <= 0 && (deadlines_.empty() || *deadlines_.begin() > now_); });
}

void manual_clock::advance(duration by) {
  std::unique_lock lock(mutex_);
  const time_point target = now_ + by;
  for (;;) {
    settle(lock);
    if (deadlines_.empty() || *deadlines_.begin() > target) break;
    now_ = *deadlines_.begin();
    tick_.notify_all();
  }
  now_ = target;
}

}  // namespace Trel
