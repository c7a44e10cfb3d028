#pragma once
// One owned thread that runs the game services' network work in order, so
// that no bus lock and no component lock is held while the platform answers.
// Jobs still queued when the queue is stopped are dropped; their futures
// then report a broken promise.

#include "foundation/worker.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace gameservices {

class job_queue {
 public:
  explicit job_queue(std::string name);
  ~job_queue();
  job_queue(const job_queue&) = delete;
  job_queue& operator=(const job_queue&) = delete;

  template <class R>
  std::shared_future<R> run(std::function<R()> job) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::shared_future<R> result = task->get_future().share();
    add([task] { (*task)(); });
    return result;
  }
  void add(std::function<void()> job);
  void stop();
  bool on_queue_thread() const { return worker_.on_worker_thread(); }

 private:
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
  Trel::worker worker_;                      // last: stopped first
};

}  // namespace gameservices
