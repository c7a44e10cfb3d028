#include "core/network_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Replies by address; records every probe.
struct ScriptedListeners {
  std::map<std::string, std::string> replies;
  std::vector<std::string> probed;
  std::string operator()(const std::string& url) {
    probed.push_back(url);
    auto it = replies.find(url);
    return it == replies.end() ? std::string() : it->second;
  }
};

TEST(NetworkWatchdogCheck, PassesWhenAnyListenerRepliesWithTheMark) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;  // listener address -> reply to its probe
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no listener", {}, false},
      {"mark inside a longer text", {{"http://127.0.0.1:1", "{\"result\":\"succeed\",\"x\":1}"}}, true},
      {"reply without the mark", {{"http://127.0.0.1:1", "failed"}}, false},
      {"no reply", {{"http://127.0.0.1:1", ""}}, false},
      {"one dead, one answering", {{"http://127.0.0.1:1", ""}, {"http://127.0.0.1:2", "succeed"}}, true},
      {"mark in another letter case", {{"http://127.0.0.1:1", "SUCCEED"}}, false},
  };
  for (const auto& c : cases) {
    std::set<std::string> addresses;
    ScriptedListeners listeners;
    for (const auto& [address, reply] : c.replies) {
      addresses.insert(address);
      listeners.replies[address + "/palmus"] = reply;
    }
    NetworkWatchdog watchdog([&] { return addresses; }, std::ref(listeners), [] {}, 1h);
    EXPECT_EQ(watchdog.Check(), c.ok) << c.name;
    // Every listener is asked, also after one has answered, at address + "/palmus".
    EXPECT_EQ(listeners.probed.size(), addresses.size()) << c.name;
  }
}

TEST(NetworkWatchdogCheck, ProbeAddressIsPlainConcatenation) {
  ScriptedListeners listeners;
  NetworkWatchdog watchdog([] { return std::set<std::string>{"http://127.0.0.1:7/ui/"}; }, std::ref(listeners),
                           [] {}, 1h);
  watchdog.Check();
  ASSERT_EQ(listeners.probed.size(), 1u);
  EXPECT_EQ(listeners.probed[0], "http://127.0.0.1:7/ui//palmus");
}

// The probe runs on the watchdog's thread; replies follow a script, then
// `after` forever. Each probe is counted and the count handed out.
class ScriptedRun {
 public:
  ScriptedRun(std::vector<bool> script, bool after) : script_(std::move(script)), after_(after) {}
  std::string Probe() {
    std::lock_guard lock(mutex_);
    const std::size_t n = count_++;
    const bool ok = n < script_.size() ? script_[n] : after_;
    if (count_ == waitFor_) reached_.set_value();
    return ok ? "succeed" : "";
  }
  std::future<void> WhenProbed(std::size_t n) {
    std::lock_guard lock(mutex_);
    waitFor_ = n;
    return reached_.get_future();
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> script_;
  bool after_;
  std::size_t count_ = 0;
  std::size_t waitFor_ = 0;
  std::promise<void> reached_;
};

const auto kOneListener = [] { return std::set<std::string>{"http://127.0.0.1:9"}; };

TEST(NetworkWatchdogRun, QuitsAfterThreeFailedChecksInARow) {
  ScriptedRun run({}, false);
  std::promise<void> quit;
  auto quitAsked = quit.get_future();
  NetworkWatchdog watchdog(
      kOneListener, [&](const std::string&) { return run.Probe(); }, [&] { quit.set_value(); }, 1ms);
  watchdog.Start();
  quitAsked.get();
  watchdog.Stop();
  // It asks once and ends: no check after the quit.
  EXPECT_EQ(run.Count(), 3u);
}

TEST(NetworkWatchdogRun, QuitsWithoutAnyListener) {
  std::promise<void> quit;
  auto quitAsked = quit.get_future();
  int probes = 0;
  NetworkWatchdog watchdog(
      [] { return std::set<std::string>{}; }, [&](const std::string&) { return ++probes, std::string(); },
      [&] { quit.set_value(); }, 1ms);
  watchdog.Start();
  quitAsked.get();
  watchdog.Stop();
  EXPECT_EQ(probes, 0);
}

TEST(NetworkWatchdogRun, AGoodCheckStartsTheCountAgain) {
  // fail, fail, ok, fail, fail, then ok forever: never three in a row.
  ScriptedRun run({false, false, true, false, false}, true);
  bool quitAsked = false;
  NetworkWatchdog watchdog(
      kOneListener, [&](const std::string&) { return run.Probe(); }, [&] { quitAsked = true; }, 1ms);
  auto sixth = run.WhenProbed(6);
  watchdog.Start();
  sixth.get();
  watchdog.Stop();
  EXPECT_FALSE(quitAsked);
}

TEST(NetworkWatchdogRun, StopEndsTheWaitAtOnceAndNothingIsChecked) {
  int probes = 0;
  bool quitAsked = false;
  NetworkWatchdog watchdog(
      kOneListener, [&](const std::string&) { return ++probes, std::string(); }, [&] { quitAsked = true; }, 24h);
  watchdog.Start();
  watchdog.Stop();  // would hang for a day if the wait were not woken
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(quitAsked);
}

}  // namespace
