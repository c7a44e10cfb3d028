/*
 * Tests the worker thread wrapper, the repeating timer on a manual clock, and the thread checker.
 * A worker body gets a stop_token; stop requests a stop, and it joins except when called from the
 * worker itself. The timer tests read the tick count right after each advance of manual_clock, so
 * they rely on advance running every tick that is already due.
 */
#include "foundation/clock.h"
#include "foundation/deployment.h"
#include "foundation/repeating_timer.h"
#include "foundation/thread_checker.h"
#include "foundation/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(Worker, StopEndsAWaitOnTheTokenAtOnceAndJoins) {
  std::promise<void> waiting;
  std::atomic<bool> returned{false};
  Trel::worker w("wait-a-day");
  // The predicate is always false, so only a stop request or 24 hours can end this wait on
  // condition_variable_any.
  ASSERT_TRUE(w.start([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waiting.set_value();
    cv.wait_for(lock, stop, 24h, [] { return false; });
    returned = true;
  }));
  waiting.get_future().wait();
  w.stop();  // would hang for a day if the wait were not woken
  EXPECT_TRUE(returned);
  // A second start on the same worker returns false.
  EXPECT_FALSE(w.start([](std::stop_token) {})) << "a worker starts once";
}

// A body that throws, whether a std exception or an int, ends only its own thread. unknown is left
// to its destructor at the end of the test.
TEST(Worker, AnExceptionEndsTheWorkerNotTheProcess) {
  Trel::worker w("thrower");
  w.start([](std::stop_token) { throw std::runtime_error("broken"); });
  w.stop();
  Trel::worker unknown("thrower2");
  unknown.start([](std::stop_token) { throw 42; });
}

// The body stops and deletes its own worker on the worker thread. The promise is set after the
// delete, so the test waits until the body has got past it.
TEST(Worker, ABodyMayStopAndDestroyItsOwner) {
  std::promise<void> done;
  auto* owner = new Trel::worker("self-ending");
  owner->start([&, owner](std::stop_token) {
    EXPECT_TRUE(owner->on_worker_thread());
    owner->stop();  // only asks: it cannot join itself
    delete owner;   // the thread finishes on its own
    done.set_value();
  });
  done.get_future().wait();
}

class ManualTimer : public ::testing::Test {
 protected:
  std::shared_ptr<Trel::manual_clock> clock = std::make_shared<Trel::manual_clock>();
  std::atomic<int> ticks{0};
};

TEST_F(ManualTimer, TicksOncePerIntervalAsTheClockIsAdvanced) {
  Trel::repeating_timer timer("ticker", 20s, clock);
  timer.start([&] { ++ticks; });
  clock->advance(19s);
  EXPECT_EQ(ticks, 0);
  clock->advance(1s);
  EXPECT_EQ(ticks, 1);
  // Ticks were due at 40, 60 and 80 seconds, making 4 in all.
  clock->advance(60s);  // three intervals in one step: each tick in turn
  EXPECT_EQ(ticks, 4);
  timer.stop();
  clock->advance(1h);
  EXPECT_EQ(ticks, 4);
}

// with at_start, the first advance runs a tick even when it adds zero time, and the next tick
// comes a full interval later.
TEST_F(ManualTimer, FirstTickAtStartAndEachAfterThePreviousEnded) {
  Trel::repeating_timer timer("at-start", 10s, clock);
  timer.start([&] { ++ticks; }, Trel::repeating_timer::first_tick::at_start);
  clock->advance(0s);
  EXPECT_EQ(ticks, 1);
  clock->advance(10s);
  EXPECT_EQ(ticks, 2);
}

// With a 1s interval over 10s, the first tick throws and the timer keeps running. The third tick
// stops the timer, so the count stays at 3.
TEST_F(ManualTimer, ATickMayStopItsTimerAndAFailingTickDoesNotEndIt) {
  Trel::repeating_timer timer("stopper", 1s, clock);
  timer.start([&] {
    if (++ticks == 1) throw std::runtime_error("first tick fails");
    if (ticks == 3) timer.stop();
  });
  clock->advance(10s);
  EXPECT_EQ(ticks, 3);
}

// The time scale is applied when the timer is built: 20s times 0.5 gives 10s. Installing an empty
// deployment afterwards does not change it, and advancing 20s then gives two ticks.
TEST_F(ManualTimer, TheIntervalRunsUnderTheTimeScale) {
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.5})"));
  Trel::repeating_timer timer("scaled", 20s, clock);
  Trel::deployment::install(Trel::deployment::from_json("{}"));
  EXPECT_EQ(timer.interval(), 10s);
  timer.start([&] { ++ticks; });
  clock->advance(20s);
  EXPECT_EQ(ticks, 2);
}

// On the steady clock, stop must wake a wait of a day straight away.
TEST(SteadyTimer, StopEndsTheWaitAtOnce) {
  std::atomic<int> ticks{0};
  Trel::repeating_timer timer("day", 24h);
  timer.start([&] { ++ticks; });
  timer.stop();  // would hang for a day if the wait were not woken
  EXPECT_EQ(ticks, 0);
}

// The first thread to call on_bound_thread binds the checker and gets true; later calls from other
// threads get false. detach unbinds it, so the main thread binds on its next check.
TEST(ThreadChecker, BindsToTheFirstThreadThatChecks) {
  Trel::thread_checker checker;
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.on_bound_thread(); }).join();
  EXPECT_TRUE(elsewhere) << "unbound: the first checker binds";
  EXPECT_FALSE(checker.on_bound_thread());
  checker.detach();
  EXPECT_TRUE(checker.on_bound_thread());
  std::thread([&] { elsewhere = checker.on_bound_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

#if TREL_THREAD_CHECKS
// With thread checks compiled in, TREL_CHECK_THREAD on a thread other than the bound one aborts
// with a message containing "does not belong".
TEST(ThreadCheckerDeathTest, AForeignThreadAborts) {
  Trel::thread_checker checker;
  checker.bind_to_current();
  EXPECT_DEATH(std::thread([&] { TREL_CHECK_THREAD(checker); }).join(), "does not belong");
}
#endif

}  // namespace
