/*
 * Keeps upper-cased watched names with their app ids and compares them with process-list snapshots
 * on each timer tick or Watch call. ScanLocked builds start and exit events under mutex_ and
 * updates the running and first-seen tables. ScanAndReport then delivers those events after
 * releasing mutex_, holding reportMutex_ so the reports of two scans never interleave.
 */
#include "core/process_monitor.h"

#include "foundation/log.h"
#include "platform/process.h"

#include <algorithm>
#include <exception>
#include <set>

namespace {

// Only a-z change: names are compared as the system lists them otherwise.
std::string ToUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::int64_t WholeSeconds(Trel::clock::duration d) {
  // Truncates, so 59.9 seconds count as 59.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

constexpr std::string_view kExeSuffix = ".EXE";

// The upper-case name as watched: "GAME" of a program built without the
// suffix is watched as "GAME.EXE".
template <class Map>
auto FindWatched(Map& watched, const std::string& upperName) {
  auto it = watched.find(upperName);
  // A name that already ends in the suffix is looked up only once.
  if (it == watched.end() && !upperName.ends_with(kExeSuffix)) it = watched.find(upperName + std::string(kExeSuffix));
  return it;
}

class ProcList : public ProcessLister {
 public:
  bool Snapshot(std::vector<std::string>& names) override {
    std::vector<platform::process_entry> entries = platform::list_processes();
    // An empty list counts as a failure and leaves `names` untouched, so a scan never reads it as
    // every game having exited.
    if (entries.empty()) return false;
    names.clear();
    for (auto& e : entries) names.push_back(std::move(e.name));
    return true;
  }
};

}  // namespace

std::shared_ptr<ProcessLister> SystemProcessLister() { return std::make_shared<ProcList>(); }

ProcessMonitor::ProcessMonitor(std::shared_ptr<ProcessLister> lister, std::shared_ptr<Trel::clock> clock,
                               std::chrono::milliseconds interval)
    : lister_(std::move(lister)),
      clock_(clock ? std::move(clock) : Trel::steady_clock()),
      timer_("procmon", interval, clock_) {}

ProcessMonitor::~ProcessMonitor() { Stop(); }

void ProcessMonitor::Start() { timer_.start([this] { Scan(); }, Trel::repeating_timer::first_tick::at_start); }

void ProcessMonitor::Stop() { timer_.stop(); }

void ProcessMonitor::SetCallbacks(Report onStart, Report onExit) {
  std::lock_guard lock(mutex_);
  onStart_ = std::move(onStart);
  onExit_ = std::move(onExit);
}

void ProcessMonitor::Watch(const std::string& name, std::uint64_t appId) {
  std::unique_lock lock(mutex_);
  watchedGames_.try_emplace(ToUpper(name), appId);
  ScanAndReport(lock);
}

std::map<std::string, std::uint64_t> ProcessMonitor::GetWatched() const {
  std::lock_guard lock(mutex_);
  return watchedGames_;
}

bool ProcessMonitor::IsProcessRunning(const std::string& name) const {
  std::vector<std::string> names;
  if (!lister_ || !lister_->Snapshot(names)) return false;
  // A one-entry map reuses FindWatched, so asking for "game.exe" also matches a running "GAME".
  std::map<std::string, bool> wanted{{ToUpper(name), true}};
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return FindWatched(wanted, ToUpper(n)) != wanted.end(); });
}

void ProcessMonitor::Scan() {
  std::unique_lock lock(mutex_);
  ScanAndReport(lock);
}

void ProcessMonitor::ScanAndReport(std::unique_lock<std::mutex>& lock) {
  std::vector<Event> events = ScanLocked();
  // The callbacks are copied while mutex_ is held. reportMutex_ is taken before mutex_ is
  // released, so the next scan's reports wait for these ones.
  Report onStart = onStart_, onExit = onExit_;
  std::lock_guard reportLock(reportMutex_);
  lock.unlock();
  for (const Event& e : events) {
    const Report& report = e.start ? onStart : onExit;
    if (!report) continue;
    // A throwing callback is logged, and the rest of this scan's events are still delivered.
    try {
      report(e.appId, e.seconds);
    } catch (const std::exception& ex) {
      Trel::log::error("procmon", "report for app {} failed: {}", e.appId, ex.what());
    }
  }
}

std::vector<ProcessMonitor::Event> ProcessMonitor::ScanLocked() {
  std::vector<Event> events;
  if (watchedGames_.empty() || !lister_) return events;
  std::vector<std::string> names;
  if (!lister_->Snapshot(names)) return events;

  const Trel::clock::time_point now = clock_->now();
  std::set<std::string> current;
  for (const std::string& raw : names) {
    std::string name = ToUpper(raw);
    auto watched = FindWatched(watchedGames_, name);
    // App id 0 is never reported. Using the watched key (e.g. "GAME.EXE" for a listed "GAME")
    // keeps the running table, the first-seen table and `current` on the same key.
    if (watched != watchedGames_.end() && watched->second != 0 && !name.empty()) {
      name = watched->first;
      runningGames_.try_emplace(name, watched->second);
      // The earliest time stays: a game seen at 0 s and again at 40 s gets a second start event
      // that reports 40.
      const auto first = firstSeen_.try_emplace(name, now).first->second;
      events.push_back({true, watched->second, WholeSeconds(now - first)});
    }
    current.insert(std::move(name));
  }
  // A running game missing from the snapshot gets an exit event with its total seconds, and both
  // tables forget it, so a later start counts from zero.
  for (auto it = runningGames_.begin(); it != runningGames_.end();) {
    if (current.count(it->first)) {
      ++it;
      continue;
    }
    auto first = firstSeen_.find(it->first);
    const std::int64_t seconds = first == firstSeen_.end() ? 0 : WholeSeconds(now - first->second);
    events.push_back({false, it->second, seconds});
    firstSeen_.erase(it->first);
    it = runningGames_.erase(it);
  }
  return events;
}
