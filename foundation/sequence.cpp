#include "foundation/sequence.h"

#include "foundation/deployment.h"
#include "foundation/log.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>

namespace Trel {

// The queue and the worker's loop. The worker's thread holds it too, so a
// sequence destroyed by one of its own tasks leaves the loop something to end on.
//
// A manual clock counts its sleepers: the worker counts as busy from its start
// to its first sleep, and from each wake to its next sleep, so that advance()
// waits for the tasks that came due. A post that wakes the worker from its
// sleep marks it busy on the spot, before the worker has woken, so an advance()
// right after the post waits for the task too.
struct sequence::state : std::enable_shared_from_this<state> {
  // How long an idle worker sleeps before it looks again.
  static constexpr clock::duration kIdle = std::chrono::hours(1);

  state(std::string n, std::shared_ptr<clock> c) : name(std::move(n)), time(std::move(c)) {}

  const std::string name;
  const std::shared_ptr<clock> time;

  std::mutex mutex;  // guards what follows; taken before the clock's own lock
  std::deque<task> ready;
  std::map<std::pair<clock::time_point, std::uint64_t>, task> delayed;  // by time, then post order
  std::uint64_t posted = 0;
  bool stopping = false;
  bool sleeping = false;  // the worker is in (or about to enter) sleep_until
  bool woken = false;     // a post woke that sleep and marked the worker busy for it
  std::stop_source wake;  // ends the worker's current sleep
  std::stop_source stop;  // what tasks see

  bool push(clock::time_point due, bool later, task t) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    if (later) delayed.emplace(std::make_pair(due, posted++), std::move(t));
    else ready.push_back(std::move(t));
    if (sleeping && !woken) {
      woken = true;
      time->attach_sleeper();
      wake.request_stop();
    }
    return true;
  }

  void request_stop() {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    stop.request_stop();
    if (sleeping) wake.request_stop();
  }

  // Moves the delayed tasks that came due behind the ready ones; mutex held.
  void take_due() {
    if (delayed.empty()) return;
    const clock::time_point now = time->now();
    auto it = delayed.begin();
    for (; it != delayed.end() && it->first.first <= now; ++it) ready.push_back(std::move(it->second));
    delayed.erase(delayed.begin(), it);
  }

  void run_one(task& t) const {
    try {
      t();
    } catch (const std::exception& e) {
      log::error("sequence", "a task of {} failed: {}", name, e.what());
    } catch (...) {
      log::error("sequence", "a task of {} failed with an unknown exception", name);
    }
  }

  void run();
};

thread_local sequence::state* sequence::current_ = nullptr;

void sequence::state::run() {
  current_ = this;
  bool busy = true;  // attached by the starter
  std::unique_lock lock(mutex);
  for (;;) {
    take_due();
    if (!ready.empty()) {
      task t = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      run_one(t);
      t = nullptr;  // what the task held goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping) break;
    const clock::time_point now = time->now();
    const clock::time_point next = delayed.empty() ? now + kIdle : delayed.begin()->first.first;
    wake = std::stop_source();
    sleeping = true;
    woken = false;
    const std::stop_token token = wake.get_token();
    lock.unlock();
    const bool due = time->sleep_until(next, token);
    lock.lock();
    sleeping = false;
    // Woken by its deadline and by a post at once: the clock counted it busy twice.
    if (due && woken) time->detach_sleeper();
    busy = due || woken;
  }
  // Not yet due at the stop: dropped, and destroyed outside the lock.
  auto dropped = std::move(delayed);
  delayed.clear();
  lock.unlock();
  dropped.clear();
  if (busy) time->detach_sleeper();
  current_ = nullptr;
}

sequence::sequence(std::string name, std::shared_ptr<clock> clock)
    : clock_(clock ? std::move(clock) : steady_clock()),
      state_(std::make_shared<state>(name, clock_)),
      worker_(std::move(name)) {}

sequence::~sequence() { stop(); }

bool sequence::start_once() {
  if (started_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(start_mutex_);
  if (started_.load(std::memory_order_relaxed)) return true;
  if (stopping()) return false;
  clock_->attach_sleeper();
  bool started = false;
  try {
    started = worker_.start([s = state_](std::stop_token) { s->run(); });
  } catch (...) {
    clock_->detach_sleeper();
    throw;
  }
  if (!started) clock_->detach_sleeper();
  started_.store(started, std::memory_order_release);
  return started;
}

bool sequence::enqueue(clock::time_point due, bool delayed, task t) {
  if (!t || !start_once()) return false;
  return state_->push(due, delayed, std::move(t));
}

bool sequence::post(task t) { return enqueue({}, false, std::move(t)); }

bool sequence::post_delayed(std::chrono::milliseconds delay, task t) {
  return post_at(clock_->now() + scaled(delay), std::move(t));
}

bool sequence::post_at(clock::time_point due, task t) { return enqueue(due, true, std::move(t)); }

void sequence::request_stop() { state_->request_stop(); }

void sequence::stop() {
  state_->request_stop();
  if (runs_tasks_here()) return;  // a task cannot wait for itself
  // A start racing with this is either refused by the worker or joined here,
  // and a second stop returns only once the first one's join is done.
  std::lock_guard lock(start_mutex_);
  worker_.stop();
}

bool sequence::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

std::stop_token sequence::stop_token() const { return state_->stop.get_token(); }

std::weak_ptr<sequence::state> sequence::caller_sequence() {
  if (current_ == nullptr) throw std::logic_error("post_and_reply from a thread that runs no sequence");
  return current_->weak_from_this();
}

void sequence::post_back(const std::weak_ptr<state>& origin, task t) {
  // A sequence that is gone or stopping takes no more replies.
  if (auto s = origin.lock()) s->push({}, false, std::move(t));
}

}  // namespace Trel
