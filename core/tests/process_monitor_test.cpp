/*
 * Tests ProcessMonitor, which keeps executable names watched per app id, takes snapshots of
 * running process names from a ProcessLister and reports starts and exits through two callbacks,
 * each with the seconds since the name was first seen. The fixture's ScanAt sets the running
 * names, moves the manual clock to an absolute second, clears the reports and runs one Scan. Names
 * match without regard to letter case, and a running name without ".exe" matches a watched ".exe"
 * name. A failed snapshot reports nothing, and the last test checks the monitor's own thread with
 * Start and Stop.
 */
#include "core/process_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// The mutex is needed because the monitor's thread may call Snapshot while the test calls Set.
// When fail is set, Snapshot returns false and leaves out untouched.
class FakeLister : public ProcessLister {
 public:
  bool Snapshot(std::vector<std::string>& out) override {
    std::lock_guard lock(mutex);
    if (fail) return false;
    out = names;
    return true;
  }
  void Set(std::vector<std::string> running) {
    std::lock_guard lock(mutex);
    names = std::move(running);
  }
  std::mutex mutex;
  std::vector<std::string> names;
  bool fail = false;
};

using Report = std::tuple<char, std::uint64_t, std::int64_t>;  // 's'tart / 'e'xit, app id, seconds

class ProcessMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor.SetCallbacks([this](std::uint64_t id, std::int64_t s) { reports.emplace_back('s', id, s); },
                         [this](std::uint64_t id, std::int64_t s) { reports.emplace_back('e', id, s); });
  }
  // Sets the running processes and the clock, scans, returns the reports of that scan.
  std::vector<Report> ScanAt(std::chrono::seconds at, std::vector<std::string> running) {
    lister->Set(std::move(running));
    // The clock advances by the gap between the target and its current whole seconds. For example,
    // at 20s a call with 40s advances it by 20s, so each test passes its times in increasing
    // order.
    clock->advance(at - std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()));
    // Clearing first makes the returned vector hold only this scan's reports.
    reports.clear();
    monitor.Scan();
    return reports;
  }

  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::shared_ptr<Trel::manual_clock> clock = std::make_shared<Trel::manual_clock>();
  ProcessMonitor monitor{lister, clock};
  std::vector<Report> reports;
};

TEST_F(ProcessMonitorTest, ReportsSecondsSinceFirstSeenAndTheEndOnce) {
  lister->Set({"init", "Game.exe"});
  monitor.Watch("game.EXE", 7);
  // Watch scans at once: the start at 0 seconds is reported before any ScanAt. "game.EXE" matches
  // the running "Game.exe".
  EXPECT_EQ(reports, (std::vector<Report>{{'s', 7, 0}}));
  EXPECT_EQ(ScanAt(20s, {"Game.exe"}), (std::vector<Report>{{'s', 7, 20}}));
  // Two running copies give two start reports, both counted from the same first sighting at 0.
  EXPECT_EQ(ScanAt(40s, {"GAME.EXE", "game.exe"}), (std::vector<Report>{{'s', 7, 40}, {'s', 7, 40}}));
  EXPECT_EQ(ScanAt(60s, {"other"}), (std::vector<Report>{{'e', 7, 60}}));
  // The exit is reported once, at 60; the scan at 80 reports nothing.
  EXPECT_EQ(ScanAt(80s, {"other"}), std::vector<Report>{});
  // A later start begins a new count.
  EXPECT_EQ(ScanAt(100s, {"Game.exe"}), (std::vector<Report>{{'s', 7, 0}}));
}

TEST_F(ProcessMonitorTest, WatchRulesAndFailedSnapshots) {
  monitor.Watch("a.exe", 1);
  monitor.Watch("A.EXE", 2);  // the first app id stays
  monitor.Watch("zero.exe", 0);
  // Keys are kept in upper case, and the second watch of the same name keeps id 1. The id-0 entry
  // is listed, yet the scan below reports only app 1.
  EXPECT_EQ(monitor.GetWatched(), (std::map<std::string, std::uint64_t>{{"A.EXE", 1}, {"ZERO.EXE", 0}}));
  EXPECT_EQ(ScanAt(0s, {"a.exe", "zero.exe"}), (std::vector<Report>{{'s', 1, 0}}));
  lister->fail = true;
  // A failed snapshot is not taken as "nothing runs": no exit is reported. The next good scan at
  // 30s reports it, 30 seconds after the first sighting at 0.
  EXPECT_EQ(ScanAt(20s, {}), std::vector<Report>{});
  lister->fail = false;
  EXPECT_EQ(ScanAt(30s, {}), (std::vector<Report>{{'e', 1, 30}}));
}

TEST_F(ProcessMonitorTest, AProgramBuiltWithoutTheExeSuffixCounts) {
  monitor.Watch("Game.exe", 4);
  // The running "game" is first seen here at 0, so the scan at 20 reports both it and "Game.exe"
  // with 20 seconds.
  ScanAt(0s, {"game"});
  EXPECT_EQ(ScanAt(20s, {"GAME", "Game.exe"}), (std::vector<Report>{{'s', 4, 20}, {'s', 4, 20}}));
  EXPECT_EQ(ScanAt(40s, {}), (std::vector<Report>{{'e', 4, 40}}));
}

TEST(SystemProcessLister, FindsThisProgram) {
  // This uses the real process list; the test binary is expected to run under the name
  // "core_tests".
  ProcessMonitor monitor(SystemProcessLister());
  EXPECT_TRUE(monitor.IsProcessRunning("core_tests"));
  EXPECT_FALSE(monitor.IsProcessRunning("no-such-program-here"));
}

TEST_F(ProcessMonitorTest, EachNameOfOneAppKeepsItsOwnTime) {
  monitor.Watch("launcher.exe", 9);
  monitor.Watch("game.exe", 9);
  ScanAt(0s, {"launcher.exe"});
  ScanAt(20s, {"launcher.exe", "game.exe"});
  // The launcher was first seen at 0 and the game at 20. At 40 the game reports 20 seconds and the
  // launcher's exit reports 40, so each name keeps its own time.
  EXPECT_EQ(ScanAt(40s, {"game.exe"}), (std::vector<Report>{{'s', 9, 20}, {'e', 9, 40}}));
  EXPECT_EQ(ScanAt(60s, {"game.exe"}), (std::vector<Report>{{'s', 9, 40}}));
}

TEST_F(ProcessMonitorTest, CallbacksMayUseTheWatcher) {
  // Reports are delivered outside the watcher's lock.
  std::map<std::string, std::uint64_t> seen;
  // The callback calls GetWatched on the same monitor, which would block if reports were delivered
  // while the monitor held its lock.
  monitor.SetCallbacks([&](std::uint64_t, std::int64_t) { seen = monitor.GetWatched(); }, {});
  lister->Set({"x.exe"});
  monitor.Watch("x.exe", 3);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ProcessMonitorTest, IsProcessRunningIgnoresLetterCase) {
  lister->Set({"Stovra.exe"});
  EXPECT_TRUE(monitor.IsProcessRunning("STOVRA.EXE"));
  // The bare name does not match a running ".exe" name. The suffix is dropped only on the running
  // side, as the next check shows.
  EXPECT_FALSE(monitor.IsProcessRunning("Stovra"));
  lister->Set({"stovra"});
  EXPECT_TRUE(monitor.IsProcessRunning("Stovra.exe"));
  lister->fail = true;
  EXPECT_FALSE(monitor.IsProcessRunning("Stovra.exe"));
}

TEST_F(ProcessMonitorTest, TheThreadScansAtStartThenEveryIntervalUntilStopped) {
  std::vector<Report> seen;
  std::mutex seenMutex;
  monitor.SetCallbacks(
      [&](std::uint64_t id, std::int64_t s) {
        std::lock_guard lock(seenMutex);
        seen.emplace_back('s', id, s);
      },
      {});
  lister->Set({"g.exe"});
  monitor.Watch("g.exe", 5);
  monitor.Start();
  // seen already holds the report from Watch at 0; this advance lets the thread's first scan add a
  // second one at 0.
  clock->advance(0s);  // the first scan, at once on the watcher's thread
  // Three intervals give scans at 20, 40 and 60 in the expected list, which puts kInterval at 20
  // seconds.
  clock->advance(ProcessMonitor::kInterval * 3);
  monitor.Stop();
  // After Stop, three more intervals must add nothing to seen.
  clock->advance(ProcessMonitor::kInterval * 3);
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen, (std::vector<Report>{{'s', 5, 0}, {'s', 5, 0}, {'s', 5, 20}, {'s', 5, 40}, {'s', 5, 60}}));
}

}  // namespace
