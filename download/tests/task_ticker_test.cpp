// The task worker's tick: cycles run until the stop, none after it, and a
// stopped ticker does not start again.

#include "download/task_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

struct Cycles {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void Run() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(TaskTicker, CyclesRunTickAfterTickUntilTheStopAndNoneAfterIt) {
  Cycles cycles;
  download::TaskTicker ticker("ticker test", 5ms);
  ticker.Start([&] { cycles.Run(); });
  ASSERT_TRUE(cycles.WaitFor(3));
  EXPECT_FALSE(ticker.Stopped());
  EXPECT_TRUE(ticker.Stop());
  const int stoppedAt = cycles.Count();
  EXPECT_TRUE(ticker.Stopped());
  EXPECT_FALSE(ticker.Stop());  // the first stop only
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cycles.Count(), stoppedAt);
}

TEST(TaskTicker, AStoppedTickerNeverStarts) {
  std::atomic<int> cycles{0};
  download::TaskTicker ticker("ticker test", 1ms);
  EXPECT_TRUE(ticker.Stop());
  ticker.Start([&] { ++cycles; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(cycles.load(), 0);
}

TEST(TaskTicker, AStopEndsALongTickAtOnce) {
  download::TaskTicker ticker("ticker test", std::chrono::hours(1));
  ticker.Start([] {});
  EXPECT_TRUE(ticker.Stop());  // returns: the wait for the tick ended
}

}  // namespace
