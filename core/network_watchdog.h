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
// The watchdog owns its thread: Stop (or the destructor) wakes and joins it,
// waiting at most for the probe that is running.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
  // kQuit on the process's bus, checks every kCheckInterval (scaled).
  explicit NetworkWatchdog(AddressSource addressSource);
  NetworkWatchdog(AddressSource addressSource, Probe probe, QuitAction quit, std::chrono::milliseconds interval);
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

 private:
  void Run();
  // Waits one interval; false when stopped meanwhile.
  bool WaitInterval();

  const AddressSource addressSource_;
  const Probe probe_;
  const QuitAction quit_;
  const std::chrono::milliseconds interval_;

  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  unsigned failureCount_ = 0;  // the watchdog's thread only
  std::thread thread_;
};
