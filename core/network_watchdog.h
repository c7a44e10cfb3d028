#pragma once
// Ends the client core when its user interface stops answering.
//
// Once a check interval, every listener the user-interface program registered
// is asked "<address>/palmus" (an HTTP POST with an empty body); a check
// passes when any reply contains "succeed". After three failed checks in a
// row the client core is asked to quit (kQuit) and the watchdog ends. With no
// listener registered every check fails, so a client core whose user
// interface never comes up ends after three intervals.
//
// The checks run on the watchdog's own timer thread: Stop (or the destructor)
// ends its wait at once and joins it, waiting at most for the probe that runs.

#include "foundation/clock.h"
#include "foundation/repeating_timer.h"
#include "foundation/thread_checker.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

class NetworkWatchdog {
 public:
  using AddressSource = std::function<std::set<std::string>()>;
  // Sends the probe to a whole URL; the reply text, empty when none came.
  using Probe = std::function<std::string(const std::string& url)>;
  using QuitAction = std::function<void()>;

  // Between checks, before the deployment's time scale.
  static constexpr std::chrono::seconds kCheckInterval{60};
  static constexpr unsigned kMaxFailedChecks = 3;

  // The client core's watchdog: probes through NetVisit, quits by posting
  // kQuit on the process's bus.
  explicit NetworkWatchdog(AddressSource addressSource);
  // `clock` defaults to the steady clock.
  NetworkWatchdog(AddressSource addressSource, Probe probe, QuitAction quit,
                  std::shared_ptr<Trel::clock> clock = nullptr);
  ~NetworkWatchdog();
  NetworkWatchdog(const NetworkWatchdog&) = delete;
  NetworkWatchdog& operator=(const NetworkWatchdog&) = delete;

  // Starts the thread once; the first check comes one interval later.
  void Start();
  // Ends the thread and waits for it; no quit is asked for afterwards.
  void Stop();

  // One check of all listeners: every address is probed, also after one has
  // answered; false when none answered or none is registered.
  bool Check();

  // The time between checks, under the time scale.
  std::chrono::milliseconds Interval() const { return timer_.interval(); }

 private:
  void Tick();

  const AddressSource addressSource_;
  const Probe probe_;
  const QuitAction quit_;

  Trel::thread_checker timerThread_;
  unsigned failureCount_ = 0;  // the timer's thread only
  Trel::repeating_timer timer_;  // last: stopped before the rest goes
};
