#include "core/logged_in_thread.h"

#include "foundation/log.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace {
constexpr char kLog[] = "core";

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

struct LoggedInThread::State {
  std::vector<Step> steps;
  std::function<void()> refresh;
  std::chrono::milliseconds interval;

  mutable std::mutex mutex;
  std::condition_variable changed;
  unsigned pendingLogins = 0;  // guarded by mutex
  bool stopping = false;       // guarded by mutex
  bool finished = false;       // guarded by mutex
  bool started = false;        // guarded by mutex
  unsigned loginsHandled = 0;  // guarded by mutex
  unsigned refreshes = 0;      // guarded by mutex
};

LoggedInThread::LoggedInThread(std::vector<Step> afterLogin, std::function<void()> refresh,
                               std::chrono::milliseconds refreshInterval)
    : state_(std::make_shared<State>()) {
  state_->steps = std::move(afterLogin);
  state_->refresh = std::move(refresh);
  state_->interval = std::max(refreshInterval, std::chrono::milliseconds(1));
}

LoggedInThread::~LoggedInThread() { Stop(kStopWait); }

void LoggedInThread::OnLogin() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  ++state_->pendingLogins;
  if (!state_->started) {
    state_->started = true;
    thread_ = std::thread([state = state_] { Run(state); });
  }
  state_->changed.notify_all();
}

void LoggedInThread::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  if (!thread_.joinable()) return;
  const bool self = thread_.get_id() == std::this_thread::get_id();
  const bool ended = !self && state_->changed.wait_for(lock, wait, [&] { return state_->finished; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    if (!self) Trel::log::warning(kLog, "an after-log-in step is still running at quit");
    thread_.detach();  // it holds its own state and ends with the process
  }
}

void LoggedInThread::Run(const std::shared_ptr<State>& state) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(state->mutex);
  auto nextRefresh = clock::now() + state->interval;
  for (;;) {
    state->changed.wait_until(lock, nextRefresh,
                              [&] { return state->stopping || state->pendingLogins > 0; });
    if (state->stopping) break;
    if (state->pendingLogins > 0) {
      state->pendingLogins = 0;
      lock.unlock();
      for (const Step& step : state->steps) {
        if (!step.run) continue;
        {
          std::lock_guard check(state->mutex);
          if (state->stopping) break;
        }
        RunLogged(step.name, step.run);
      }
      lock.lock();
      ++state->loginsHandled;
      nextRefresh = clock::now() + state->interval;  // a fresh log-in brings a fresh token
      continue;
    }
    if (clock::now() >= nextRefresh) {
      lock.unlock();
      if (state->refresh) RunLogged("refresh of machine code and token", state->refresh);
      lock.lock();
      ++state->refreshes;
      nextRefresh = clock::now() + state->interval;
    }
  }
  state->finished = true;
  state->changed.notify_all();
}

unsigned LoggedInThread::LoginsHandled() const {
  std::lock_guard lock(state_->mutex);
  return state_->loginsHandled;
}

unsigned LoggedInThread::Refreshes() const {
  std::lock_guard lock(state_->mutex);
  return state_->refreshes;
}

bool LoggedInThread::Started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}
