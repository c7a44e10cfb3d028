// A job's future: its result once it has run in order on the sequence, a
// broken promise (never a wait without end) once the sequence has stopped.

#include "gameservices/post_job.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PostJob, JobsRunInOrderAndAJobAfterTheStopReportsABrokenPromise) {
  Trel::sequence sequence("jobs");
  std::vector<int> ran;  // belongs to the sequence
  std::vector<std::shared_future<int>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(gameservices::post_job<int>(sequence, [&ran, i] {
      ran.push_back(i);
      return i * 10;
    }));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].get(), i * 10);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

  sequence.stop();
  auto refused = gameservices::post_job<void>(sequence, [&ran] { ran.push_back(99); });
  try {
    refused.get();
    ADD_FAILURE() << "a job after the stop ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_EQ(ran.size(), 5u);
}

}  // namespace
