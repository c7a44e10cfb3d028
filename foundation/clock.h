#pragma once
// Time sources for the things that count time: repeating timers, play time,
// "seconds since". Components take a clock so that tests drive time by hand
// (manual_clock) and never sleep.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace Trel {

class clock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~clock() = default;

  virtual time_point now() const = 0;

  // Blocks until now() reaches `deadline` (true) or a stop is requested
  // (false; a stop wins over a deadline reached at the same moment).
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;

  // A thread that will sleep on this clock is being started; it counts as busy
  // until its first sleep_until. detach_sleeper() undoes it when the thread
  // could not be started. (Only a manual clock keeps count.)
  virtual void attach_sleeper() {}
  virtual void detach_sleeper() {}
};

// The steady clock of the machine, shared by everything that is not under test.
std::shared_ptr<clock> steady_clock();

// A clock that moves only when told. advance() moves it in steps, from one
// sleeper's deadline to the next, and returns once every sleeper that came due
// has done its work and sleeps again (or has ended): after advance(3 * interval)
// a repeating timer has ticked exactly three times. A sleeper's work runs from
// a due sleep_until until the same thread's next sleep_until, so a sleeper
// must not advance the clock it sleeps on.
class manual_clock final : public clock {
 public:
  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;
  void attach_sleeper() override;
  void detach_sleeper() override;

  void advance(duration by);

 private:
  // Waits until no sleeper is busy or due; mutex_ held.
  void settle(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable_any tick_;   // sleepers wait for now_ to move
  std::condition_variable changed_;    // advance waits for the sleepers
  time_point now_{};
  std::multiset<time_point> deadlines_;  // of the threads asleep
  int busy_ = 0;                         // sleepers attached or woken, not asleep again
};

}  // namespace Trel
