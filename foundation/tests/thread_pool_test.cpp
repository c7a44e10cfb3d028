#include "foundation/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kGiveUp = std::chrono::seconds(20);  // only reached when a test is broken

// The numbers the tasks ran with, in the order they ran.
class run_log {
 public:
  std::function<void()> task(int n) {
    return [this, n] {
      std::lock_guard lock(mutex_);
      ran_.push_back(n);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGiveUp, [&] { return ran_.size() >= count; });
  }
  std::vector<int> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ran_;
};

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Keeps one worker inside a task until released. Declare it before the pool,
// so it outlives the task.
class held_worker {
 public:
  void hold(Trel::thread_pool& pool, std::function<void()> then = {}) {
    pool.add_task([this, then] {
      started_.count_down();
      gate_.wait();
      if (then) then();
    });
    started_.wait();
  }
  void release() { gate_.count_down(); }

 private:
  std::latch started_{1}, gate_{1};
};

void wait_until(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(done());
}

TEST(ThreadPool, RunsTasksInTheOrderTheyWereAddedAcrossWorkers) {
  Trel::thread_pool pool(8);
  run_log log;
  const int n = 2000;  // many batches, taken by different workers
  for (int i = 0; i < n; ++i) pool.add_task(log.task(i));
  ASSERT_TRUE(log.wait_for(n));
  EXPECT_EQ(log.ran(), iota(n));
}

TEST(ThreadPool, TheTaskBeyondAFullQueueWaitsForAWorkerToTakeIt) {
  run_log log;
  held_worker held;
  Trel::thread_pool pool(4);
  held.hold(pool);  // the first task holds its worker; the rest must queue
  for (int i = 0; i < int(Trel::thread_pool::max_tasks); ++i) pool.add_task(log.task(i));

  std::thread poster([&] { pool.add_task(log.task(int(Trel::thread_pool::max_tasks))); });
  wait_until([&] { return pool.posters_waiting() == 1; });
  EXPECT_TRUE(log.ran().empty());

  held.release();
  poster.join();
  ASSERT_TRUE(log.wait_for(Trel::thread_pool::max_tasks + 1));
  EXPECT_EQ(log.ran(), iota(Trel::thread_pool::max_tasks + 1));
}

TEST(ThreadPool, AnOverflowingTaskIsQueuedWithoutWaiting) {
  run_log log;
  held_worker held;
  Trel::thread_pool pool(1);
  held.hold(pool);
  const int n = Trel::thread_pool::max_tasks + 5;
  for (int i = 0; i < n; ++i) pool.add_task(log.task(i), Trel::thread_pool::when_full::overflow);
  EXPECT_EQ(pool.posters_waiting(), 0u);
  held.release();
  ASSERT_TRUE(log.wait_for(n));
  EXPECT_EQ(log.ran(), iota(n));
}

TEST(ThreadPool, StopLetsTheRunningTaskFinishAndDiscardsTheRest) {
  run_log log;
  held_worker held;
  {
    Trel::thread_pool pool(2);
    held.hold(pool, log.task(0));
    pool.add_task(log.task(1));  // queued behind the running task

    std::thread stopper([&] { pool.stop(); });
    wait_until([&] { return !pool.running(); });
    pool.add_task(log.task(2));  // after stop: dropped
    held.release();
    stopper.join();  // stop returns once every worker is joined
    pool.stop();     // a second stop does nothing
  }
  EXPECT_EQ(log.ran(), std::vector<int>{0});
}

TEST(ThreadPool, AWaitingPosterIsReleasedByStopAndItsTaskDropped) {
  run_log log;
  held_worker held;
  Trel::thread_pool pool(1);
  held.hold(pool);
  for (int i = 0; i < int(Trel::thread_pool::max_tasks); ++i) pool.add_task(log.task(i));
  std::thread poster([&] { pool.add_task(log.task(-1)); });
  wait_until([&] { return pool.posters_waiting() == 1; });

  std::thread stopper([&] { pool.stop(); });
  poster.join();  // woken by stop, returns without queuing
  held.release();
  stopper.join();
  EXPECT_TRUE(log.ran().empty());
}

TEST(ThreadPool, AThrowingTaskDoesNotEndItsWorker) {
  Trel::thread_pool pool(1);
  run_log log;
  pool.add_task([] { throw std::runtime_error("task failure"); });
  pool.add_task(log.task(1));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.ran(), std::vector<int>{1});
}

// The workers start with the first task, so that a process that has posted
// nothing yet (one starting up) has made no thread for them; a pool stopped
// before then never makes any.
TEST(ThreadPool, WorkersStartWithTheFirstTask) {
  run_log log;
  {
    Trel::thread_pool pool(4);
    EXPECT_FALSE(pool.started());
    EXPECT_EQ(pool.worker_count(), 4u);
    for (int i = 0; i < 3; ++i) pool.add_task(log.task(i));
    EXPECT_TRUE(pool.started());
    ASSERT_TRUE(log.wait_for(3));
    EXPECT_EQ(log.ran(), iota(3));
  }
  Trel::thread_pool stopped(4);
  stopped.stop();
  stopped.add_task(log.task(9));
  EXPECT_FALSE(stopped.started());
  Trel::thread_pool unused(4);  // destroyed without ever starting
  EXPECT_EQ(log.ran(), iota(3));
}

TEST(ThreadPool, HasAtLeastOneWorker) {
  Trel::thread_pool pool(0);
  EXPECT_EQ(pool.worker_count(), 1u);
  run_log log;
  pool.add_task(log.task(7));
  ASSERT_TRUE(log.wait_for(1));
}

}  // namespace
