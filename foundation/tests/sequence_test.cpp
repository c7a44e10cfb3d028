/*
 * Tests sequence, a task runner with its own thread. Posted tasks run one at a time in post order,
 * and delayed tasks run by the clock given at construction; with manual_clock, time moves only
 * when the test advances it. post_and_reply runs a task on one sequence and its reply on the
 * posting sequence. Journal records what ran, and on which threads, under a mutex. Drain waits for
 * a marker task, so the journal is read only after everything posted before the marker has run.
 * Further tests cover stop, posting from many threads, tasks that post to, stop or delete their
 * own sequence, and the logging of tasks that throw.
 */
#include "foundation/sequence.h"

#include "foundation/clock.h"
#include "foundation/deployment.h"
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What ran, in order, and on which threads.
class Journal {
 public:
  void add(const std::string& what) {
    // add is called from task threads; the same lock covers the readers below, which return
    // copies.
    std::lock_guard lock(mutex_);
    entries_.push_back(what);
    threads_.insert(std::this_thread::get_id());
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::set<std::thread::id> threads_;
};

using Entries = std::vector<std::string>;

// Posts a marker and waits until the sequence reaches it.
void Drain(Trel::sequence& seq) {
  // Because tasks run in post order, the marker runs after every task posted before it.
  std::promise<void> reached;
  auto future = reached.get_future();
  ASSERT_TRUE(seq.post([&] { reached.set_value(); }));
  // Ten seconds bounds the wait, so a stuck sequence fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
}

TEST(Sequence, PostedTasksRunOneAfterAnotherInPostOrderOnTheSequencesThread) {
  Journal journal;
  Trel::sequence seq("fifo");
  // The test thread is not the sequence's thread.
  EXPECT_FALSE(seq.runs_tasks_here());
  // Starts true and is cleared by any task that finds itself off the sequence's thread.
  std::atomic<bool> here{true};
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(seq.post([&, i] {
      journal.add(std::to_string(i));
      if (!seq.runs_tasks_here()) here = false;
    }));
  Drain(seq);
  Entries expected;
  for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(journal.entries(), expected);
  // A single thread ran all fifty tasks.
  EXPECT_EQ(journal.threads().size(), 1u);
  EXPECT_TRUE(here);
  EXPECT_FALSE(seq.runs_tasks_here());
}

// Each advance of the clock, and the tasks that have run by the time it returns.
TEST(Sequence, DelayedTasksRunAtTheirTimeOnTheClockInTimeThenPostOrder) {
  auto clock = std::make_shared<Trel::manual_clock>();
  Journal journal;
  Trel::sequence seq("delays", clock);
  // what is captured by value, because the returned task outlives the call to note.
  auto note = [&](std::string what) { return [&journal, what] { journal.add(what); }; };
  ASSERT_TRUE(seq.post_delayed(30ms, note("30")));
  ASSERT_TRUE(seq.post_delayed(10ms, note("10a")));
  // post_at takes an absolute time on the same clock, here 20ms from now.
  ASSERT_TRUE(seq.post_at(clock->now() + 20ms, note("20")));
  ASSERT_TRUE(seq.post_delayed(10ms, note("10b")));
  ASSERT_TRUE(seq.post_delayed(10ms, [&] {
    journal.add("10c");
    seq.post(note("posted by 10c"));  // runs before the advance returns
  }));
  // A plain post is due at once, so it has run by the first step, which advances nothing.
  ASSERT_TRUE(seq.post(note("now")));

  const struct {
    std::chrono::milliseconds by;
    Entries ran;
  } steps[] = {
      {0ms, {"now"}},
      {9ms, {"now"}},
      {1ms, {"now", "10a", "10b", "10c", "posted by 10c"}},
      {19ms, {"now", "10a", "10b", "10c", "posted by 10c", "20"}},
      {1h, {"now", "10a", "10b", "10c", "posted by 10c", "20", "30"}},
  };
  for (const auto& step : steps) {
    clock->advance(step.by);
    EXPECT_EQ(journal.entries(), step.ran) << "after advancing " << step.by.count() << "ms more";
  }
}

TEST(Sequence, ADelayRunsUnderTheTimeScale) {
  auto clock = std::make_shared<Trel::manual_clock>();
  std::atomic<int> ran{0};
  Trel::sequence seq("scaled", clock);
  // The scale in effect when posting applies: 20s at 0.5 is 10s, and the default deployment
  // installed next does not change it.
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.5})"));
  seq.post_delayed(20s, [&] { ++ran; });
  Trel::deployment::install(Trel::deployment::from_json("{}"));
  // 9s of the 10s have passed, so nothing has run.
  clock->advance(9s);
  EXPECT_EQ(ran, 0);
  clock->advance(1s);
  EXPECT_EQ(ran, 1);
}

TEST(Sequence, AReplyRunsOnThePostingSequenceAfterItsTask) {
  Journal journal;
  Trel::sequence caller("caller");
  Trel::sequence worker("worker");
  std::promise<std::thread::id> callerThread, taskThread, replyThread, voidReplyThread;
  std::promise<int> result;
  // post_and_reply is called from a task on caller, so caller is where the replies go.
  caller.post([&] {
    callerThread.set_value(std::this_thread::get_id());
    worker.post_and_reply(
        [&] {
          taskThread.set_value(std::this_thread::get_id());
          journal.add("task");
          return 42;
        },
        [&](int value) {
          journal.add("reply");
          replyThread.set_value(std::this_thread::get_id());
          result.set_value(value);
        });
    // A task that returns void gets a reply that takes no argument.
    worker.post_and_reply([&] { journal.add("void task"); },
                          [&] { voidReplyThread.set_value(std::this_thread::get_id()); });
  });
  const auto callerId = callerThread.get_future().get();
  EXPECT_EQ(result.get_future().get(), 42);
  EXPECT_EQ(replyThread.get_future().get(), callerId);
  EXPECT_EQ(voidReplyThread.get_future().get(), callerId);
  // The task itself ran on worker's thread.
  EXPECT_NE(taskThread.get_future().get(), callerId);
  // The reply comes after its task; the worker's second task may run at any time meanwhile.
  Entries entries = journal.entries();
  std::erase(entries, "void task");
  EXPECT_EQ(entries, (Entries{"task", "reply"}));
}

TEST(Sequence, AReplyNeedsACallerOnASequenceAndAThrowingTaskGetsNone) {
  Trel::sequence worker("worker");
  // Called from the test thread, which belongs to no sequence, post_and_reply throws logic_error.
  EXPECT_THROW(worker.post_and_reply([] {}, [] {}), std::logic_error);

  Trel::sequence caller("caller");
  std::atomic<bool> replied{false};
  caller.post([&] {
    // The task throws, so no reply is posted.
    worker.post_and_reply([]() -> int { throw std::runtime_error("no result"); }, [&](int) { replied = true; });
  });
  // Draining caller first makes sure post_and_reply has run; draining worker then makes sure the
  // task has thrown.
  Drain(caller);
  Drain(worker);
  Drain(caller);  // where the reply would have gone
  EXPECT_FALSE(replied);
}

TEST(Sequence, StopRunsWhatWasPostedDropsWhatIsNotDueAndRefusesTheRest) {
  auto clock = std::make_shared<Trel::manual_clock>();
  Journal journal;
  std::promise<void> entered, release;
  auto released = release.get_future();
  Trel::sequence seq("stopping", clock);
  // The first task holds the thread until release, so stop is asked while it runs.
  seq.post([&] {
    entered.set_value();
    released.wait();
    // stopping() is already true by the time the first task resumes.
    journal.add(seq.stopping() ? "first, stop asked" : "first");
  });
  seq.post([&] { journal.add("second"); });
  seq.post([&] {
    // Tasks posted before stop still run; inside them the stop token is requested and new posts
    // are refused.
    journal.add(seq.stop_token().stop_requested() ? "third sees the token" : "third");
    if (!seq.post([&] { journal.add("posted while draining"); })) journal.add("refused while draining");
  });
  // Its delay is 1s on a manual clock that has not moved, so it is not due when stop comes.
  seq.post_delayed(1s, [&] { journal.add("not due"); });
  entered.get_future().wait();

  // stop runs on its own thread, so the test can post and release the first task while stop is
  // under way.
  auto stopped = std::async(std::launch::async, [&] { seq.stop(); });
  // Waits, for at most ten seconds, until stop has marked the sequence as stopping.
  for (const auto end = std::chrono::steady_clock::now() + 10s; !seq.stopping();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::yield();
  }
  EXPECT_FALSE(seq.post([&] { journal.add("after stop"); }));
  release.set_value();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);

  // Moving the clock well past the delay shows that the dropped task never runs.
  clock->advance(1h);
  EXPECT_EQ(journal.entries(),
            (Entries{"first, stop asked", "second", "third sees the token", "refused while draining"}));
  // post_delayed is refused after stop as well.
  EXPECT_FALSE(seq.post_delayed(0ms, [&] { journal.add("later"); }));
  seq.stop();  // again: nothing left to do
}

TEST(Sequence, ASequenceNeverPostedToHoldsNoThreadAndStopsAtOnce) {
  auto clock = std::make_shared<Trel::manual_clock>();
  {
    // Destroyed without ever being posted to.
    Trel::sequence seq("idle", clock);
  }
  clock->advance(1h);  // no sleeper is left behind to wait for
  Trel::sequence stopped("stopped", clock);
  // stop before any post; later posts are refused.
  stopped.stop();
  EXPECT_FALSE(stopped.post([] {}));
}

TEST(Sequence, PostsFromManyThreadsAllRunEachThreadsInItsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);  // the sequence's own: no lock
  {
    Trel::sequence seq("many");
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        // Each task appends to its own thread's vector, and only the sequence's thread runs them.
        for (int i = 0; i < kPosts; ++i) seq.post([&, t, i] { seen[t].push_back(i); });
      });
    posters.clear();  // joined
    // The posters have all finished, so this marker follows every post.
    Drain(seq);
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts)) << "thread " << t;
    // Each thread's posts run in that thread's order; how the threads interleave is not checked.
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(Sequence, ATaskPostsToItsOwnSequence) {
  Trel::sequence seq("chain");
  std::promise<int> done;
  int count = 0;  // the sequence's own
  // Each run posts the next one until the hundredth, which fulfils the promise; count is touched
  // only on the sequence's thread.
  std::function<void()> step = [&] {
    if (++count == 100) done.set_value(count);
    else seq.post(step);
  };
  seq.post(step);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 100);
}

TEST(Sequence, AThrowingTaskIsLoggedAndTheNextOneRuns) {
  // The file name carries the process id, and the file is removed both before and after the test.
  const auto file =
      std::filesystem::temp_directory_path() / ("trel_sequence_test_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(file);
  // stderr output stays off while tasks throw on purpose.
  Trel::log::set_stderr(false);
  ASSERT_TRUE(Trel::log::set_file(file));
  std::atomic<bool> after{false};
  {
    Trel::sequence seq("thrower");
    seq.post([] { throw std::runtime_error("disk on fire"); });
    // A thrown value that is not an exception is caught and logged as well.
    seq.post([] { throw 7; });
    seq.post([&] { after = true; });
  }  // the destructor runs what was posted
  Trel::log::close_file();
  Trel::log::set_stderr(true);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  EXPECT_TRUE(after);
  EXPECT_NE(text.str().find("a task of thrower failed: disk on fire"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("a task of thrower failed with an unknown exception"), std::string::npos) << text.str();
}

TEST(Sequence, ATaskMayStopOrDestroyItsOwnSequence) {
  std::atomic<bool> after{false};
  {
    Trel::sequence seq("self-stopping");
    std::promise<void> asked, posted;
    auto bothPosted = posted.get_future();
    seq.post([&] {
      // Waits until the second task is queued, so it is posted before stop is asked.
      bothPosted.wait();
      seq.stop();  // only asks: it cannot join itself
      asked.set_value();
    });
    seq.post([&] { after = true; });  // posted before the stop: runs
    posted.set_value();
    asked.get_future().wait();
  }  // the destructor joins
  EXPECT_TRUE(after);

  std::promise<void> gone;
  // Nothing owns this sequence except the task that deletes it.
  auto* owned = new Trel::sequence("self-destroying");
  owned->post([&, owned] {
    delete owned;  // the thread ends on its own
    gone.set_value();
  });
  // The task finished after deleting its own sequence.
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

#if TREL_THREAD_CHECKS
// The check is made from the test thread, which is not the sequence's, and must abort with a
// message containing "does not belong".
TEST(SequenceDeathTest, ACheckOffTheSequenceAborts) {
  Trel::sequence seq("checked");
  Drain(seq);
  EXPECT_DEATH(TREL_CHECK_SEQUENCE(seq), "does not belong");
}
#endif

}  // namespace
