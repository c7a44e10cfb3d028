#pragma once
// The worker pool behind the message bus's posted events.
//
// Tasks run in the order they were added, one batch at a time: a worker takes
// the whole queue in one swap and runs it; no other worker takes the next
// batch until that one is done. Deliveries are serialised by the bus anyway,
// so running batches side by side would only let two posts overtake each
// other (a game's start delivered after its quit). The queue holds at most
// `max_tasks` tasks; a poster waits for room unless it asks not to.

#include "foundation/worker.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Trel {

class thread_pool {
 public:
  // What add_task does when `max_tasks` tasks are already queued.
  enum class when_full {
    wait,     // wait for a worker to take the queue (the normal case)
    overflow  // queue anyway; for posts made while a delivery runs on this
              // thread, which would otherwise wait for themselves
  };

  static constexpr std::size_t max_tasks = 100;

  // A pool of `workers` threads (at least one), started with the first task:
  // a process pays for them only once something is posted, not while it
  // starts up.
  explicit thread_pool(unsigned workers);
  // Stops the pool; tasks still queued are destroyed unrun.
  ~thread_pool();

  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Queues a task. After stop (or when stop wakes a waiting poster) the task
  // is dropped without notice.
  void add_task(std::function<void()> task, when_full full = when_full::wait);

  // At most once: no task is queued or taken afterwards, a worker inside a task
  // finishes it and runs nothing further, and every worker is joined (a task
  // that stops its own pool leaves its worker to be joined by the destructor).
  void stop();

  // The number of workers the pool runs once started.
  std::size_t worker_count() const { return worker_count_; }
  // Posts made so far: whether the workers have been started.
  bool started() const;
  // False once stop has begun.
  bool running() const { return running_; }
  // Posters currently waiting for room (diagnostics and tests).
  std::size_t posters_waiting() const;

 private:
  void run_in_thread();
  void start_workers_locked();  // under mutex_

  const unsigned worker_count_;
  std::vector<std::unique_ptr<worker>> workers_;  // empty until the first task
  std::vector<std::function<void()>> tasks_;  // oldest first
  mutable std::mutex mutex_;  // guards workers_, tasks_, need_stop_, batch_taken_, posters_waiting_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool need_stop_ = false;
  bool batch_taken_ = false;  // a worker is running a taken batch
  std::size_t posters_waiting_ = 0;
  std::atomic<bool> running_{true};
  std::once_flag stop_once_;
};

}  // namespace Trel
