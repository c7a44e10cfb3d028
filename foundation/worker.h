#pragma once
// An owned thread: named, started once, stopped and joined by its owner.
//
// Every thread of the client core belongs to one object, which starts it, asks
// it to stop and joins it (in its destructor at the latest), so that no thread
// outlives what it works on. The body receives a stop token; a body that waits
// waits with it (std::condition_variable_any::wait with the token, or a
// Trel::repeating_timer), so that stop() ends the wait at once. An exception
// leaving the body is logged with the worker's name and ends the worker, never
// the process.
//
//   class Collector {
//     Trel::worker worker_{"collector"};  // last member: stopped first
//     void Start() { worker_.start([this](std::stop_token stop) { Run(stop); }); }
//   };

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace Trel {

class worker {
 public:
  using body = std::function<void(std::stop_token)>;

  explicit worker(std::string name);
  // stop(); a worker destroyed on its own thread (its body ended its owner)
  // lets the thread finish on its own.
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Runs `work` on a new thread named after the worker. Once per worker: a
  // second start, or a start after stop, is refused (false). Throws
  // std::system_error when no thread can be made.
  bool start(body work);

  // Sets the body's stop token; does not wait.
  void request_stop();

  // request_stop(), then waits for the body to return. From the worker's own
  // thread (a body that stops its owner) it only asks: the owner's next
  // stop() from another thread, or its destructor, joins.
  void stop();

  // Whether a stop was asked for (the body sees it on its token).
  bool stop_requested() const;
  // Whether the calling thread is this worker's thread.
  bool on_worker_thread() const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;  // guards thread_ and used_
  bool used_ = false;
  std::thread::id id_;  // of the started thread, kept after it is joined
  std::jthread thread_;
};

}  // namespace Trel
