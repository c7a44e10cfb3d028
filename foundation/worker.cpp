/*
 * Owns one named std::jthread under a mutex: start launches the body, stop asks and joins, and the
 * destructor stops. start, request_stop and stop each set used_, so after any of them a start is
 * refused.
 */
#include "foundation/worker.h"

#include "foundation/log.h"
#include "platform/thread_name.h"

#include <exception>

namespace Trel {

worker::worker(std::string name) : name_(std::move(name)) {}

worker::~worker() {
  stop();
  std::lock_guard lock(mutex_);
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

bool worker::start(body work) {
  std::lock_guard lock(mutex_);
  if (used_) return false;
  // The thread keeps its own copy of the name: a detached worker may outlive this object.
  thread_ = std::jthread([name = name_, work = std::move(work)](std::stop_token stop) {
    platform::set_current_thread_name(name);
    try {
      work(stop);
    } catch (const std::exception& e) {
      log::error("worker", "{} ended by an exception: {}", name, e.what());
    } catch (...) {
      log::error("worker", "{} ended by an unknown exception", name);
    }
  });
  id_ = thread_.get_id();
  used_ = true;
  return true;
}

void worker::request_stop() {
  std::lock_guard lock(mutex_);
  used_ = true;
  thread_.request_stop();
}

void worker::stop() {
  std::jthread joined;
  {
    std::lock_guard lock(mutex_);
    used_ = true;
    thread_.request_stop();
    // Nothing to join when never started or already joined; on its own thread it cannot join
    // itself, so the thread stays in thread_ for the destructor to detach.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    joined = std::move(thread_);
  }
  // Joined outside the lock, so a finishing body can still call stop_requested or on_worker_thread
  // without waiting on mutex_.
  joined.join();
}

bool worker::stop_requested() const {
  std::lock_guard lock(mutex_);
  // A never-started worker answers false; a stopped one answers true even after its thread was
  // moved out and joined.
  return used_ && (!thread_.joinable() || thread_.get_stop_token().stop_requested());
}

bool worker::on_worker_thread() const {
  std::lock_guard lock(mutex_);
  return id_ == std::this_thread::get_id();
}

}  // namespace Trel
