/*
 * Tests NetworkWatchdog, which asks an address source for listener addresses, probes each one
 * through a given function and calls a quit function when checks keep failing. Check passes when
 * any reply contains "succeed" in that exact letter case, and it probes every address even after
 * one has passed. The Run fixture scripts probe answers by call count and drives the watchdog's
 * own thread with a manual clock. Three failed checks in a row call quit once and end the checks,
 * a passing check resets the count, and Stop ends them as well.
 */
#include "core/network_watchdog.h"

#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Replies by address; records every probe.
struct ScriptedListeners {
  // Replies are keyed by the full probe address, suffix included. An unknown address answers an
  // empty string, which counts as no reply.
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
      // The key carries the suffix because the watchdog probes the listener address with it
      // appended, not the bare address.
      listeners.replies[address + "/palmus"] = reply;
    }
    // std::ref makes the watchdog call this very object, so the probes it records stay visible to
    // the test.
    NetworkWatchdog watchdog([&] { return addresses; }, std::ref(listeners), [] {});
    EXPECT_EQ(watchdog.Check(), c.ok) << c.name;
    // Every listener is asked, also after one has answered, at address + "/palmus".
    EXPECT_EQ(listeners.probed.size(), addresses.size()) << c.name;
  }
}

TEST(NetworkWatchdogCheck, ProbeAddressIsPlainConcatenation) {
  ScriptedListeners listeners;
  // The address already ends in '/', and the expected probe has a double slash: the suffix is
  // appended with no joining of slashes.
  NetworkWatchdog watchdog([] { return std::set<std::string>{"http://127.0.0.1:7/ui/"}; }, std::ref(listeners),
                           [] {});
  watchdog.Check();
  ASSERT_EQ(listeners.probed.size(), 1u);
  EXPECT_EQ(listeners.probed[0], "http://127.0.0.1:7/ui//palmus");
}

// The checks run on the watchdog's thread, driven by a manual clock: each
// advance by one interval is one check, done when advance returns.
class NetworkWatchdogRun : public ::testing::Test {
 protected:
  // Replies follow the script, then `after` forever.
  void Script(std::vector<bool> script, bool after) {
    script_ = std::move(script);
    after_ = after;
  }
  NetworkWatchdog& Make(NetworkWatchdog::AddressSource addresses) {
    watchdog_ = std::make_unique<NetworkWatchdog>(
        std::move(addresses),
        [this](const std::string&) {
          // probes++ on the atomic returns the count before the increment, so the first probe
          // reads script_[0]. Once the script runs out, every probe answers after_.
          const std::size_t n = probes++;
          return (n < script_.size() ? script_[n] : after_) ? std::string("succeed") : std::string();
        },
        [this] { ++quits; }, clock);
    return *watchdog_;
  }
  // The advance covers n whole intervals, so it runs n checks; each of them has finished when
  // advance returns.
  void Checks(int n) { clock->advance(watchdog_->Interval() * n); }

  std::shared_ptr<Trel::manual_clock> clock = std::make_shared<Trel::manual_clock>();
  std::atomic<int> probes{0};
  std::atomic<int> quits{0};

 private:
  std::vector<bool> script_;
  bool after_ = false;
  std::unique_ptr<NetworkWatchdog> watchdog_;
};

const auto kOneListener = [] { return std::set<std::string>{"http://127.0.0.1:9"}; };

TEST_F(NetworkWatchdogRun, QuitsAfterThreeFailedChecksInARowThenEnds) {
  Script({}, false);
  Make(kOneListener).Start();
  // Stopping 1 ms short of the first interval shows that no check runs at start. The next 1 ms
  // advance makes check one, and the two Checks(1) calls make checks two and three.
  clock->advance(NetworkWatchdog::kCheckInterval - 1ms);
  EXPECT_EQ(probes, 0) << "the first check comes one interval after the start";
  clock->advance(1ms);
  Checks(1);
  EXPECT_EQ(quits, 0);
  Checks(1);
  EXPECT_EQ(quits, 1);
  // Five more intervals add no probe, so the total stays at the three checks made before the quit.
  Checks(5);  // it asks once and ends: no check after the quit
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(quits, 1);
}

TEST_F(NetworkWatchdogRun, QuitsWithoutAnyListener) {
  // With no addresses every check fails without a probe, and three such checks are enough to quit.
  Make([] { return std::set<std::string>{}; }).Start();
  Checks(3);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(quits, 1);
}

TEST_F(NetworkWatchdogRun, AGoodCheckStartsTheCountAgain) {
  // fail, fail, ok, fail, fail, then ok forever: never three in a row.
  Script({false, false, true, false, false}, true);
  Make(kOneListener).Start();
  Checks(10);
  // One probe per interval. The failures never reach three in a row, because the pass after the
  // first two resets the count.
  EXPECT_EQ(probes, 10);
  EXPECT_EQ(quits, 0);
}

TEST_F(NetworkWatchdogRun, NothingIsCheckedAfterStop) {
  auto& watchdog = Make(kOneListener);
  watchdog.Start();
  Checks(2);
  // Two checks have run; the five intervals after Stop must add no probe and no quit.
  watchdog.Stop();
  Checks(5);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(quits, 0);
}

}  // namespace
