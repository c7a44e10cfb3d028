/*
 * Tests Stopwatch, which keeps named marks and reports the milliseconds since each, read from an
 * injected clock function. keeplive_due checks the keeplive mark against an interval given at
 * construction. FakeClock shares an atomic millisecond counter with the function it hands out, so
 * advancing it changes what the watch reads even after the function was copied in.
 */
#include "foundation/stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so every copy of the returned function sees later advances.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
  Trel::Stopwatch::clock_function function() const {
    // The pointer is captured by value, so the function stays valid after this FakeClock is gone.
    return [now = now] { return now->load(); };
  }
  void advance(std::int64_t ms) const { *now += ms; }
};

constexpr std::chrono::milliseconds kFiveMinutes{300000};

TEST(Stopwatch, MarksElapsedAndErase) {
  FakeClock clock;
  Trel::Stopwatch watch(clock.function(), kFiveMinutes);
  // A name never marked reads 0.
  EXPECT_EQ(watch.elapsed("never"), 0);
  watch.mark("42");
  EXPECT_EQ(watch.elapsed("42"), 0);  // marked in this very millisecond
  clock.advance(100);
  watch.mark("42");  // the first mark stays
  clock.advance(50);
  EXPECT_EQ(watch.elapsed("42"), 150);
  watch.erase("42");
  // Erasing forgets the mark, so the next mark starts afresh.
  EXPECT_EQ(watch.elapsed("42"), 0);
  watch.mark("42");
  clock.advance(7);
  EXPECT_EQ(watch.elapsed("42"), 7);
  watch.erase("absent");  // nothing to remove, nothing happens
}

TEST(Stopwatch, ElapsedDoesNotWrapAfterTwentyFiveDays) {
  FakeClock clock;
  Trel::Stopwatch watch(clock.function(), kFiveMinutes);
  watch.mark("game");
  const std::int64_t thirty_days = 30LL * 24 * 3600 * 1000;  // beyond 2^31 ms
  clock.advance(thirty_days);
  EXPECT_EQ(watch.elapsed("game"), thirty_days);
  // remark moves the keeplive mark to now, and thirty days later is far past five minutes.
  watch.remark();
  clock.advance(thirty_days);
  EXPECT_TRUE(watch.keeplive_due());
}

TEST(Stopwatch, KeepliveDueByAgeOfTheMark) {
  struct Case {
    std::int64_t age;
    bool due;
  };
  // At the boundary, exactly 300000 ms is not due and 300001 ms is.
  for (const Case c : {Case{0, false}, Case{1, false}, Case{300000, false}, Case{300001, true}, Case{900000, true}}) {
    SCOPED_TRACE(c.age);
    FakeClock clock;
    Trel::Stopwatch watch(clock.function(), kFiveMinutes);
    watch.remark();
    clock.advance(c.age);
    EXPECT_EQ(watch.keeplive_due(), c.due);
    // When due the mark moved to now, so the next report is one interval away.
    EXPECT_FALSE(watch.keeplive_due());
    // When due, the age reads 0 again; when not, it still reads the full age.
    EXPECT_EQ(watch.elapsed("keeplive"), c.due ? 0 : c.age);
  }
}

TEST(Stopwatch, KeepliveWithoutMarkStartsTheWatch) {
  FakeClock clock;
  Trel::Stopwatch watch(clock.function(), kFiveMinutes);
  // With no keeplive mark, the first call sets one and reports not due, so the interval counts
  // from that call.
  EXPECT_FALSE(watch.keeplive_due());
  EXPECT_FALSE(watch.keeplive_due());
  clock.advance(300001);
  EXPECT_TRUE(watch.keeplive_due());
}

TEST(Stopwatch, RemarkMovesOnlyTheKeepliveMark) {
  FakeClock clock;
  Trel::Stopwatch watch(clock.function(), kFiveMinutes);
  watch.mark("keeplive");
  watch.mark("other");
  clock.advance(200000);
  watch.remark();
  clock.advance(200000);
  // Only 200000 ms have passed since remark, which is under five minutes.
  EXPECT_FALSE(watch.keeplive_due());
  EXPECT_EQ(watch.elapsed("keeplive"), 200000);
  // other keeps its first mark, 400000 ms back.
  EXPECT_EQ(watch.elapsed("other"), 400000);
}

TEST(Stopwatch, OnlyOneOfManyThreadsIsToldDue) {
  FakeClock clock;
  Trel::Stopwatch watch(clock.function(), kFiveMinutes);
  watch.remark();
  clock.advance(300001);
  std::atomic<int> told{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Exactly one of the eight callers sees due, because that call moves the mark to now.
      if (watch.keeplive_due()) ++told;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(told.load(), 1);
}

TEST(Stopwatch, SteadyClockDoesNotGoBack) {
  const auto a = Trel::steady_now_ms();
  const auto b = Trel::steady_now_ms();
  EXPECT_LE(a, b);
  // A default-constructed watch reads the real clock.
  Trel::Stopwatch real;
  real.mark("x");
  EXPECT_GE(real.elapsed("x"), 0);
}

}  // namespace
