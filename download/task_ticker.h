#pragma once
// The task worker's tick: one cycle of the task manager once a tick on a
// thread of its own, from the start until the stop. The cycle itself is the
// owner's; the ticker only keeps the time and the thread.
//
// Lock: `stopMutex_` guards `stopped_` and `woken_`; it is taken alone (a
// cycle never runs under it).

#include "foundation/worker.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace download {

class TaskTicker {
 public:
  // `tick` comes before the deployment's time scale.
  TaskTicker(std::string name, std::chrono::milliseconds tick) : tick_(tick), worker_(std::move(name)) {}
  TaskTicker(const TaskTicker&) = delete;
  TaskTicker& operator=(const TaskTicker&) = delete;

  // Runs `cycle` at the end of every tick until Stop(). Once: a second start,
  // or one after Stop(), is refused.
  void Start(std::function<void()> cycle);
  // Ends the ticks and waits for a running cycle; true for the first stop only.
  bool Stop();
  // Whether Stop() was called: work that ends after it is dropped.
  bool Stopped() const;
  // Runs the next cycle now instead of at the end of the tick; the tick
  // after it comes a whole tick later. From any thread.
  void Wake();

 private:
  void Run(const std::stop_token& stop, const std::function<void()>& cycle);

  const std::chrono::milliseconds tick_;
  mutable std::mutex stopMutex_;            // guards stopped_ and woken_; taken alone
  std::condition_variable_any stopSignal_;  // the tick's wait; a stop or a wake ends it
  bool stopped_ = false;
  bool woken_ = false;
  Trel::worker worker_;  // last member: stopped first
};

}  // namespace download
