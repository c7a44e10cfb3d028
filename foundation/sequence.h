#pragma once
// A serial task queue on a thread of its own: the home of a component's state.
//
// Tasks run one at a time on the sequence's worker, so the members they touch
// need no lock. Other threads hand work to it with post(); a job that runs
// elsewhere posts its result back to the component's sequence instead of
// taking the component's locks. Members that belong to the sequence are
// checked where they are used:
//
//   class Uploader {
//     void Changed() { sequence_.post([this] { Store(); }); }             // any thread
//     void Store() { TREL_CHECK_SEQUENCE(sequence_); ... pending_ ... }    // the sequence only
//     std::vector<Item> pending_;                                         // belongs to sequence_
//     Trel::sequence sequence_{"uploader"};  // last member: stopped first
//   };
//
// Ordering:
//  - post: tasks run in the order their posts reached the queue; two posts made
//    one after the other (from one thread, or ordered by a lock) run in that order.
//  - post_delayed, post_at: a task runs no earlier than its time on the
//    sequence's clock. Delayed tasks run in the order of their times, equal
//    times in post order. A delayed task that came due queues behind the
//    tasks posted before the worker saw it due.
//  - post_and_reply: once the task has returned, the reply is posted to the
//    sequence the caller was running on and runs there after what was posted
//    there before it. A task that throws gets no reply.
//  - Nothing of the sequence runs after stop() returns.
//
// Stop: stop() refuses later posts (they return false), sets stopping() and
// the stop token, lets the running task finish, runs the tasks posted before
// it and the delayed ones already due, drops the delayed ones not yet due,
// then joins. A long task looks at stopping() or its stop_token() to cut its
// work short; a post or reply made while draining is refused like any other.
// From a task of the sequence itself stop() only asks: the owner's next stop()
// from another thread, or its destructor, joins. The destructor stops.
//
// Exceptions: a task that throws is logged with the sequence's name, and the
// next task runs.
//
// Time: a delay is one of the system's named constants before the deployment's
// time scale (Trel::scaled). The clock is injectable: a test hands in a
// manual_clock and drives the delayed tasks with advance(), which returns once
// every task due by then has run, and what those tasks posted without delay too.
//
// The worker starts with the first post, so an idle component holds no thread.

#include "foundation/clock.h"
#include "foundation/thread_checker.h"
#include "foundation/worker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace Trel {

class sequence {
 public:
  using task = std::function<void()>;

  // `clock` defaults to the machine's steady clock.
  explicit sequence(std::string name, std::shared_ptr<clock> clock = nullptr);
  ~sequence();  // stop()
  sequence(const sequence&) = delete;
  sequence& operator=(const sequence&) = delete;

  // Queues `t` behind what is queued; false once a stop was asked for. Throws
  // std::system_error when the first post cannot make the worker's thread.
  bool post(task t);
  // Runs `t` once `delay` (before the time scale) has passed on the clock.
  bool post_delayed(std::chrono::milliseconds delay, task t);
  // Runs `t` once the clock reaches `due`: for an interval that is already
  // scaled, or a time computed from the clock.
  bool post_at(clock::time_point due, task t);

  // Runs `t` here, then `reply` (with t's result, if any) on the sequence the
  // caller is running on. The caller must be a task of a sequence: anywhere
  // else it throws std::logic_error. The task, reply and result are copied
  // into std::function, so they must be copyable.
  template <class Task, class Reply>
  bool post_and_reply(Task t, Reply reply) {
    std::weak_ptr<state> origin = caller_sequence();
    return post([t = std::move(t), reply = std::move(reply), origin = std::move(origin)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Task&>>) {
        t();
        post_back(origin, std::move(reply));
      } else {
        post_back(origin, [reply = std::move(reply), result = t()]() mutable { reply(std::move(result)); });
      }
    });
  }

  // Asks the sequence to stop (see above) and returns without waiting.
  void request_stop();
  // request_stop(), then waits until the worker has run what it still runs.
  void stop();

  bool stopping() const;
  // Set by a stop: a long task hands it to what waits or loops.
  std::stop_token stop_token() const;
  // Whether the caller is a task of this sequence.
  bool runs_tasks_here() const { return worker_.on_worker_thread(); }
  clock& time_source() const { return *clock_; }
  const std::string& name() const { return worker_.name(); }

 private:
  struct state;

  bool enqueue(clock::time_point due, bool delayed, task t);
  bool start_once();
  static std::weak_ptr<state> caller_sequence();
  static void post_back(const std::weak_ptr<state>& origin, task t);

  // The sequence whose task runs on this thread: where a reply goes.
  static thread_local state* current_;

  const std::shared_ptr<clock> clock_;
  const std::shared_ptr<state> state_;  // shared with the worker's thread
  std::mutex start_mutex_;              // one start of worker_, and one join, at a time
  std::atomic<bool> started_{false};
  worker worker_;  // last: stopped before the rest goes
};

}  // namespace Trel

// Says, where thread checks are on (see foundation/thread_checker.h), that the
// caller is a task of `seq`; anywhere else it logs the place and aborts.
#if TREL_THREAD_CHECKS
#define TREL_CHECK_SEQUENCE(seq) \
  ((seq).runs_tasks_here() ? (void)0 : ::Trel::detail::wrong_thread(__FILE__, __LINE__))
#else
#define TREL_CHECK_SEQUENCE(seq) ((void)0)
#endif
