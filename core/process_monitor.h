#pragma once
// Watches game processes by executable file name and reports when one runs
// (on every scan, with the seconds since it was first seen) and when the last
// process of a name has gone (with the total seconds).

#include "foundation/clock.h"
#include "foundation/repeating_timer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The system's process list, by executable file name.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // The executable file names of all processes; false when no list can be taken.
  virtual bool Snapshot(std::vector<std::string>& names) = 0;
};

// The system's process list (platform::list_processes).
std::shared_ptr<ProcessLister> SystemProcessLister();

// A watched name matches a running program of that name, letter case
// ignored, and one built here without the ".exe" of its Windows name.
class ProcessMonitor {
 public:
  using Report = std::function<void(std::uint64_t appId, std::int64_t seconds)>;

  // The client core scans every 20 seconds (times the deployment's time scale).
  static constexpr std::chrono::seconds kInterval{20};

  // `clock` (also the one the seconds are counted on) defaults to the steady
  // clock; `interval` runs under the time scale. The scanning thread starts with Start.
  explicit ProcessMonitor(std::shared_ptr<ProcessLister> lister, std::shared_ptr<Trel::clock> clock = nullptr,
                          std::chrono::milliseconds interval = kInterval);
  ~ProcessMonitor();  // stops and joins the thread
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // The first scan at once on the watcher's thread, then one every interval.
  void Start();
  // Ends the scanning thread and waits for it; a scan in progress finishes.
  void Stop();

  // Set before the first game is watched.
  void SetCallbacks(Report onStart, Report onExit);

  // Watches `name` for `appId` (the first app id of a name stays) and scans at once.
  void Watch(const std::string& name, std::uint64_t appId);
  std::map<std::string, std::uint64_t> GetWatched() const;
  // Whether any process has this executable file name (letter case ignored).
  bool IsProcessRunning(const std::string& name) const;

  // One scan now; the thread calls it every interval.
  void Scan();

 private:
  struct Event {
    bool start;
    std::uint64_t appId;
    std::int64_t seconds;
  };
  // Builds this scan's reports; mutex_ held.
  std::vector<Event> ScanLocked();
  // Delivers reports in scan order without holding mutex_, so that a callback
  // that waits for the bus never waits for a thread that waits for us.
  void ScanAndReport(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<ProcessLister> lister_;
  const std::shared_ptr<Trel::clock> clock_;

  // Lock order: mutex_, then reportMutex_ (taken before mutex_ is released).
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> watchedGames_;  // upper-case name -> app id
  std::map<std::string, std::uint64_t> runningGames_;
  std::map<std::string, Trel::clock::time_point> firstSeen_;  // by name, so each name keeps its own time
  Report onStart_;
  Report onExit_;

  std::mutex reportMutex_;
  Trel::repeating_timer timer_;  // last: stopped before the rest goes
};
