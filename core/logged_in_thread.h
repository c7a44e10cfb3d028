#pragma once
// LoggedInThread: the client core's work after a log-in, on one sequence of
// its own for the whole process.
//
// The first log-in starts the sequence's thread; every log-in (the first and
// each later one) makes it run the after-login steps once more, in their
// order, and starts the refresh period again; every refresh interval after the
// last log-in it calls the refresh. The owner stops it at quit: the step or
// refresh running then finishes (the quit routine waits a bounded time for it),
// nothing further runs, and the owner's destructor joins the thread.
//
//   LoggedInThread thread({{"download servers", [] { ... }}, ...},
//                         [] { /* machine code, then token */ },
//                         Trel::scaled(LoggedInThread::kTokenRefreshInterval));
//   thread.OnLogin();                 // from the kLoginSucceeded listener
//   thread.Stop(std::chrono::seconds(2));

#include "foundation/sequence.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class LoggedInThread {
 public:
  // How long a log-in's machine code and token stay fresh (before the
  // deployment's time scale).
  static constexpr std::chrono::seconds kTokenRefreshInterval{6000};
  // How long the quit routine waits for a running step.
  static constexpr std::chrono::seconds kStopWait{2};

  struct Step {
    std::string name;  // for the log
    std::function<void()> run;
  };

  // `refreshInterval` is under the time scale already.
  LoggedInThread(std::vector<Step> afterLogin, std::function<void()> refresh,
                 std::chrono::milliseconds refreshInterval);
  // Stops, and waits for a step still running (one that outlived Stop's wait):
  // no step outlives its owner.
  ~LoggedInThread();
  LoggedInThread(const LoggedInThread&) = delete;
  LoggedInThread& operator=(const LoggedInThread&) = delete;

  // A log-in happened: starts the thread the first time, then runs the steps.
  // Returns at once. Ignored once stopped.
  void OnLogin();
  // Nothing further starts; waits at most `wait` for a running step and joins
  // the thread when it ended. A step still running then is left to the
  // destructor, which joins it; from a step itself it only asks.
  void Stop(std::chrono::milliseconds wait);

  // Log-ins handled and refreshes made so far (tests, diagnostics).
  unsigned LoginsHandled() const;
  unsigned Refreshes() const;
  bool Started() const;

 private:
  // Tasks of sequence_.
  void HandleLogins();
  void Refresh(std::uint64_t round);
  void ScheduleRefresh(std::uint64_t round);
  // Marks a step or refresh as running unless stopping; false when stopping.
  bool Enter();
  void Leave(unsigned& counter);

  const std::vector<Step> steps_;
  const std::function<void()> refresh_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  std::condition_variable left_;  // a step or refresh ended
  unsigned pendingLogins_ = 0;    // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  bool started_ = false;          // guarded by mutex_
  bool running_ = false;          // guarded by mutex_: a step or refresh runs
  unsigned loginsHandled_ = 0;    // guarded by mutex_
  unsigned refreshes_ = 0;        // guarded by mutex_
  // Each handled log-in starts a new refresh period; a refresh of an older
  // one is dropped. The sequence's only.
  std::uint64_t round_ = 0;

  Trel::sequence sequence_{"logged-in"};  // last member: stopped first
};
