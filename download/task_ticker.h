#pragma once
// The task manager's sequence and its tick: one cycle of the task manager
// once a tick, from the start until the stop, on the ticker's sequence. The
// cycle itself is the owner's; the ticker keeps the time and the sequence.
//
// Jobs that run on other threads (installs, the re-check's hashing) hand
// their results to the same sequence with Post(), so they run one at a time
// with the cycles, in the order they were posted.
//
// Lock: `stopMutex_` guards `started_`, `stopped_` and `drained_`; it is
// taken alone (no cycle or result runs under it). The tick's own state
// belongs to the sequence.

#include "foundation/sequence.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace download {

class TaskTicker {
 public:
  // `tick` comes before the deployment's time scale.
  TaskTicker(std::string name, std::chrono::milliseconds tick) : tick_(tick), sequence_(std::move(name)) {}
  ~TaskTicker() { Stop(); }
  TaskTicker(const TaskTicker&) = delete;
  TaskTicker& operator=(const TaskTicker&) = delete;

  // Runs `cycle` at the end of every tick until Stop(). Once: a second start,
  // or one after Stop(), is refused.
  void Start(std::function<void()> cycle);
  // Ends the ticks, waits for a running cycle and runs the results posted
  // before it; true for the first stop only.
  bool Stop();
  // Whether Stop() was called: work that ends after it is dropped.
  bool Stopped() const;
  // Runs the next cycle now instead of at the end of the tick; the tick
  // after it comes a whole tick later. From any thread.
  void Wake();
  // Runs `result` on the sequence behind what was posted before it. Once the
  // sequence stops, a result is not lost: it runs on the caller's thread
  // after the sequence's last task. From any thread.
  void Post(const std::function<void()>& result);
  // The sequence the cycles and results run on.
  Trel::sequence& Home() { return sequence_; }

 private:
  void Begin();
  void Woken();
  void Tick(std::uint64_t generation);
  // The next tick, a whole tick after the last one was due.
  void Schedule();

  const std::chrono::milliseconds tick_;
  mutable std::mutex stopMutex_;             // guards started_, stopped_ and drained_; taken alone
  std::condition_variable drainedSignal_;    // a refused Post waits here for the stop's end
  bool started_ = false;
  bool stopped_ = false;
  bool drained_ = false;                     // the sequence has run its last task
  std::atomic<bool> wakePending_{false};     // a woken cycle is posted and not begun
  // The sequence's: the cycle, whether Begin ran, a wake before it, the
  // current tick's generation (a wake makes the ticks posted before it
  // stale) and when the next tick is due.
  std::function<void()> cycle_;
  bool running_ = false;
  bool wokenEarly_ = false;
  std::uint64_t generation_ = 0;
  Trel::clock::time_point next_{};
  Trel::sequence sequence_;  // last member: stopped first
};

}  // namespace download
