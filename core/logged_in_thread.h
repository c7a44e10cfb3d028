#pragma once
// LoggedInThread: the client core's work after a log-in, on one thread of its
// own for the whole process.
//
// The first log-in starts the thread; every log-in (the first and each later
// one) makes it run the after-login steps once more, in their order, and
// starts the refresh period again; every refresh interval after the last
// log-in it calls the refresh. The owner stops it at quit: the step or
// refresh running then finishes (the stop waits a bounded time for it),
// nothing further runs.
//
//   LoggedInThread thread({{"download servers", [] { ... }}, ...},
//                         [] { /* machine code, then token */ },
//                         Trel::scaled(LoggedInThread::kTokenRefreshInterval));
//   thread.OnLogin();                 // from the kLoginSucceeded listener
//   thread.Stop(std::chrono::seconds(2));

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

  LoggedInThread(std::vector<Step> afterLogin, std::function<void()> refresh,
                 std::chrono::milliseconds refreshInterval);
  ~LoggedInThread();  // Stop(kStopWait)
  LoggedInThread(const LoggedInThread&) = delete;
  LoggedInThread& operator=(const LoggedInThread&) = delete;

  // A log-in happened: starts the thread the first time, then runs the steps.
  // Returns at once. Ignored once stopped.
  void OnLogin();
  // At most `wait` for a running step, then joins (or, when the step is still
  // running or this is the thread itself, leaves it to end with the process).
  void Stop(std::chrono::milliseconds wait);

  // Log-ins handled and refreshes made so far (tests, diagnostics).
  unsigned LoginsHandled() const;
  unsigned Refreshes() const;
  bool Started() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a timed-out Stop
  std::thread thread_;
};
