/*
 * Runs the after-login steps and the periodic refresh as tasks on one sequence, sharing state
 * guarded by one mutex. OnLogin queues HandleLogins only when none is pending. HandleLogins runs
 * the steps, then schedules a refresh tagged with the new round. Each Refresh reschedules itself
 * only while its round is current. Enter and Leave wrap every step run and refresh, so Stop can
 * wait on left_ until the running one ends.
 */
#include "core/logged_in_thread.h"

#include "foundation/log.h"

#include <algorithm>
#include <exception>

namespace {
constexpr char kLog[] = "core";

// Every exception from a step or refresh is caught and logged, so one failing step does not stop
// the steps after it or the sequence.
template <class F>
void RunLogged(const std::string& what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "after log-in: {} failed: {}", what, e.what());
  } catch (...) {
    Trel::log::error(kLog, "after log-in: {} failed", what);
  }
}
}  // namespace

LoggedInThread::LoggedInThread(std::vector<Step> afterLogin, std::function<void()> refresh,
                               std::chrono::milliseconds refreshInterval)
    : steps_(std::move(afterLogin)),
      refresh_(std::move(refresh)),
      interval_(std::max(refreshInterval, std::chrono::milliseconds(1))) {}

LoggedInThread::~LoggedInThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sequence_.stop();  // waits for a step still running, however long it takes
}

// With three quick log-ins, the first posts the task and raises pendingLogins_ to 1, and the next
// two only count it up to 3. HandleLogins resets it to 0 and runs the steps once, so a log-in
// arriving during the steps queues another run.
void LoggedInThread::OnLogin() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  started_ = true;
  // Log-ins that come while the steps wait to run are handled by one run.
  if (pendingLogins_++ == 0) sequence_.post([this] { HandleLogins(); });
}

void LoggedInThread::Stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sequence_.request_stop();
  if (sequence_.runs_tasks_here()) return;  // a step that stops it cannot wait for itself
  std::unique_lock lock(mutex_);
  // The predicate makes the wait return at once when nothing runs. On timeout the sequence is left
  // for the destructor's stop, which waits with no time limit.
  if (!left_.wait_for(lock, wait, [&] { return !running_; })) {
    Trel::log::warning(kLog, "an after-log-in step is still running at quit");
    return;
  }
  lock.unlock();
  // Nothing runs any more: what is still queued only sees the stop.
  sequence_.stop();
}

bool LoggedInThread::Enter() {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  running_ = true;
  return true;
}

void LoggedInThread::Leave(unsigned& counter) {
  std::lock_guard lock(mutex_);
  running_ = false;
  ++counter;
  left_.notify_all();
}

void LoggedInThread::HandleLogins() {
  TREL_CHECK_SEQUENCE(sequence_);
  if (!Enter()) return;
  {
    std::lock_guard lock(mutex_);
    pendingLogins_ = 0;
  }
  for (const Step& step : steps_) {
    if (!step.run) continue;
    {
      std::lock_guard lock(mutex_);
      // Stopping is checked between steps: Stop lets the current step finish but no later one
      // starts, and Leave still runs after the break.
      if (stopping_) break;
    }
    RunLogged(step.name, step.run);
  }
  Leave(loginsHandled_);
  ScheduleRefresh(++round_);  // a fresh log-in brings a fresh token
}

void LoggedInThread::ScheduleRefresh(std::uint64_t round) {
  sequence_.post_at(sequence_.time_source().now() + interval_, [this, round] { Refresh(round); });
}

void LoggedInThread::Refresh(std::uint64_t round) {
  TREL_CHECK_SEQUENCE(sequence_);
  // A refresh from an older round returns without rescheduling, so only the latest log-in's chain
  // stays alive; stopping ends the chain the same way.
  if (round != round_ || !Enter()) return;
  if (refresh_) RunLogged("refresh of machine code and token", refresh_);
  Leave(refreshes_);
  ScheduleRefresh(round);
}

unsigned LoggedInThread::LoginsHandled() const {
  std::lock_guard lock(mutex_);
  return loginsHandled_;
}

unsigned LoggedInThread::Refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

bool LoggedInThread::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
