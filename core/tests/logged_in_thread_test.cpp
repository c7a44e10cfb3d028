// The logged-in thread: one thread for the process however many log-ins
// there are, the steps in order after each log-in, the refresh after each
// interval, and a stop that does not wait for ever.
#include "core/logged_in_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Polls every 5 ms until the condition holds. It returns false once the bound has passed, so a
// test fails instead of hanging; the condition is always tried at least once.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One mutex guards both the entries and the ids of the threads that added them, because steps
// write from the worker thread while the test reads.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::set<std::thread::id> threads;
  void add(const std::string& what) {
    std::lock_guard lock(mutex);
    entries.push_back(what);
    threads.insert(std::this_thread::get_id());
  }
  // Returns a copy taken under the lock, so comparing it cannot race with a step still writing.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

TEST(LoggedInThread, OneThreadRunsTheStepsInOrderAfterEachLogIn) {
  Journal journal;
  // The middle step throws. The expected a,b,c twice shows the throw skips neither the step after
  // it nor the next log-in. The 1 h interval keeps the refresh from running during the test.
  LoggedInThread thread({{"a", [&] { journal.add("a"); }},
                         {"throws", [&] { journal.add("b"); throw std::runtime_error("step failed"); }},
                         {"c", [&] { journal.add("c"); }}},
                        [&] { journal.add("refresh"); }, 1h);
  EXPECT_FALSE(thread.Started());
  thread.OnLogin();
  ASSERT_TRUE(Eventually([&] { return thread.LoginsHandled() == 1; }));
  thread.OnLogin();
  ASSERT_TRUE(Eventually([&] { return thread.LoginsHandled() == 2; }));
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  // A single thread id across both log-ins shows one thread served them.
  EXPECT_EQ(journal.threads.size(), 1u);
  EXPECT_EQ(thread.Refreshes(), 0u);
  thread.Stop(1s);
  thread.OnLogin();  // after the stop: nothing more runs
  // The pause gives a worker time to run the steps if the late log-in had been taken; the count
  // must stay 6.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(journal.copy().size(), 6u);
}

TEST(LoggedInThread, RefreshesEveryIntervalAfterTheLastLogIn) {
  std::atomic<int> refreshes{0};
  LoggedInThread thread({}, [&] { ++refreshes; }, 40ms);
  std::this_thread::sleep_for(120ms);
  // 120 ms is three 40 ms intervals, and still no refresh happens before a log-in.
  EXPECT_EQ(refreshes.load(), 0);  // nothing before the first log-in
  thread.OnLogin();
  EXPECT_TRUE(Eventually([&] { return refreshes >= 3; }));
  thread.Stop(1s);
  const int atStop = refreshes;
  std::this_thread::sleep_for(120ms);
  // The value read right after Stop must not grow in the next three intervals.
  EXPECT_EQ(refreshes.load(), atStop);
}

TEST(LoggedInThread, StopWaitsABoundedTimeForAStepThatHangs) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  // The shared_future is captured by value, so the step's copy stays usable however long it waits.
  // The refresh is empty.
  LoggedInThread thread({{"hangs", [&, released] { entered = true; released.wait(); }}}, {}, 1h);
  thread.OnLogin();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // Stop runs on another thread, so a stop that hangs makes the 10 s wait fail rather than block
  // the test.
  auto stopped = std::async(std::launch::async, [&] { thread.Stop(100ms); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  release.set_value();  // the step ends on its own later; its state outlives the owner's wait
}

TEST(LoggedInThread, TheOwnerWaitsForAStepThatOutlivedTheStop) {
  Journal journal;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  auto thread = std::make_unique<LoggedInThread>(
      std::vector<LoggedInThread::Step>{{"slow", [&, released] {
                                           entered = true;
                                           released.wait();
                                           journal.add("step ended");
                                         }}},
      std::function<void()>{}, 1h);
  thread->OnLogin();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  thread->Stop(1ms);  // the quit routine's bounded wait passes
  // Destroying the owner must wait for the slow step. It runs on another thread so that the
  // release below can let the step finish.
  auto gone = std::async(std::launch::async, [&] {
    thread.reset();
    journal.add("owner gone");
  });
  release.set_value();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  // "step ended" before "owner gone" shows the destructor waited for the step.
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{"step ended", "owner gone"}));
}

}  // namespace
