/*
 * Runs queued jobs one at a time, in the order they were added, on the owned worker thread. `add`
 * and `stop` share the mutex-guarded deque and the `stopped_` flag with `loop`, so once `stop` has
 * set the flag, `add` drops new jobs.
 */
#include "gameservices/job_queue.h"

namespace gameservices {

job_queue::job_queue(std::string name) : worker_(std::move(name)) {
  worker_.start([this](std::stop_token stop) { loop(stop); });
}

job_queue::~job_queue() { stop(); }

void job_queue::add(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
}

void job_queue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  worker_.stop();
  std::lock_guard lock(mutex_);
  jobs_.clear();
}

void job_queue::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // With a stop token, `wait` returns false only when a stop is requested and the queue is
      // empty. While jobs remain, it still returns true, so the loop keeps taking them.
      if (!changed_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace gameservices
