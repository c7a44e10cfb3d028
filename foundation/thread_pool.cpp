#include "foundation/thread_pool.h"

#include "foundation/log.h"

#include <exception>
#include <string>

namespace Trel {

thread_pool::thread_pool(unsigned workers) : worker_count_(workers == 0 ? 1 : workers) { tasks_.reserve(max_tasks); }

thread_pool::~thread_pool() {
  stop();
  // Joins a worker whose task stopped the pool, while the lock and queue it
  // last touches still exist.
  std::vector<std::unique_ptr<worker>> joined;
  {
    std::lock_guard lock(mutex_);
    joined.swap(workers_);
  }
  joined.clear();
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

void thread_pool::start_workers_locked() {
  // The workers wait for this lock before they look at the queue.
  workers_.reserve(worker_count_);
  for (unsigned i = 0; i < worker_count_; ++i) {
    workers_.push_back(std::make_unique<worker>("bus-" + std::to_string(i)));
    workers_.back()->start([this](std::stop_token) { run_in_thread(); });
  }
}

bool thread_pool::started() const {
  std::lock_guard lock(mutex_);
  return !workers_.empty();
}

void thread_pool::add_task(std::function<void()> task, when_full full) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (need_stop_) return;
    if (tasks_.size() < max_tasks || full == when_full::overflow) break;
    ++posters_waiting_;
    not_full_.wait(lock);
    --posters_waiting_;
  }
  if (workers_.empty()) start_workers_locked();
  const bool wake = tasks_.empty() && !batch_taken_;
  tasks_.push_back(std::move(task));
  // A worker running a batch looks at the queue again when it is done, and a
  // non-empty queue already woke one; only the first task of an idle pool needs
  // a wake-up.
  if (wake) not_empty_.notify_one();
}

void thread_pool::run_in_thread() {
  // The queue and the batch trade buffers at every swap, so once both have
  // room for a full queue no post allocates under the lock.
  std::vector<std::function<void()>> batch;
  batch.reserve(max_tasks);
  while (running_) {
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [this] { return need_stop_ || (!tasks_.empty() && !batch_taken_); });
      if (need_stop_) break;
      batch.swap(tasks_);
      batch_taken_ = true;
      if (posters_waiting_ > 0) not_full_.notify_all();
    }
    for (auto& task : batch) {
      if (!running_) return;  // stopping: the rest is discarded unrun
      try {
        task();
      } catch (const std::exception& e) {
        log::error("thread_pool", "task failed: {}", e.what());
      } catch (...) {
        log::error("thread_pool", "task failed with an unknown exception");
      }
    }
    batch.clear();
    std::lock_guard lock(mutex_);
    batch_taken_ = false;
  }
}

void thread_pool::stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      need_stop_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    running_ = false;
    // A task that stops the pool cannot join its own worker: that worker ends
    // by itself when the task returns, since running_ is now false. No worker
    // starts after need_stop_, so the list is final here.
    std::vector<worker*> started;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : workers_) started.push_back(w.get());
    }
    for (auto* w : started) w->stop();
  });
}

std::size_t thread_pool::posters_waiting() const {
  std::lock_guard lock(mutex_);
  return posters_waiting_;
}

}  // namespace Trel
