// The task worker's tick: cycles run until the stop, none after it, and a
// stopped ticker does not start again; a wake runs a cycle at once; results
// posted from other threads run on the ticker's sequence in their order, and
// one posted at the stop still runs, after the sequence's last task.

#include "download/task_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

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

TEST(TaskTicker, AWakeRunsACycleAtOnce) {
  Cycles cycles;
  download::TaskTicker ticker("ticker test", std::chrono::hours(1));
  ticker.Start([&] { cycles.Run(); });
  ticker.Wake();
  EXPECT_TRUE(cycles.WaitFor(1));
  ticker.Wake();
  EXPECT_TRUE(cycles.WaitFor(2));
}

TEST(TaskTicker, ResultsRunOnTheSequenceInTheOrderTheyWerePosted) {
  download::TaskTicker ticker("ticker test", std::chrono::hours(1));
  ticker.Start([] {});
  std::vector<int> order;  // the sequence's
  bool elsewhere = false;
  std::thread job([&] {
    for (int i = 0; i < 50; ++i)
      ticker.Post([&, i] {
        elsewhere = elsewhere || !ticker.Home().runs_tasks_here();
        order.push_back(i);
      });
  });
  job.join();
  ticker.Stop();  // runs what was posted before it
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(elsewhere);
}

TEST(TaskTicker, AResultPostedDuringTheStopRunsAfterTheLastTask) {
  download::TaskTicker ticker("ticker test", std::chrono::hours(1));
  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
  };
  std::promise<void> release, holding;
  ticker.Post([&] {
    holding.set_value();
    release.get_future().wait();
    note("last task");
  });
  holding.get_future().wait();
  std::thread stopper([&] { ticker.Stop(); });
  // The stop is under way (it waits for the held task): this post is refused.
  for (int i = 0; i < 30000 && !ticker.Home().stopping(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ticker.Home().stopping());
  std::thread late([&] { ticker.Post([&] { note("late result"); }); });
  release.set_value();
  late.join();
  stopper.join();
  EXPECT_EQ(events, (std::vector<std::string>{"last task", "late result"}));
  bool ran = false;
  ticker.Post([&] { ran = true; });  // after the stop: on the caller's thread
  EXPECT_TRUE(ran);
}

}  // namespace
