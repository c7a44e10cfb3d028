// The runtime bus: handlers, listeners, keys, order and the worker pool.
#include "foundation/message_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bus_t = Trel::message_bus<RavoMessage>;
using ull = unsigned long long;

// Upper bound for each seen_log::wait_for. A passing test returns as soon as its count is reached,
// long before this.
constexpr auto kGiveUp = std::chrono::seconds(20);  // only reached when a test is broken

// What the listeners saw, in the order they saw it.
class seen_log {
 public:
  // Appends under the mutex and wakes every waiter, so each wait_for rechecks its count after
  // every entry. The test thread and the bus's worker threads all write to this one log.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  // Returns false only if the bound runs out with fewer than count entries. The predicate form
  // also covers spurious wakeups and entries added before the wait began.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGiveUp, [&] { return seen_.size() >= count; });
  }
  // Returns a copy taken under the lock, so a test can index or compare it while workers keep
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class MessageBus : public ::testing::Test {
 protected:
  // Each test gets a fresh bus built with the argument 4 and an empty log, so no handler or
  // listener carries over between tests.
  bus_t bus{4};
  seen_log log;

  // A listener of (unsigned long long) that records "<name>:<value>".
  void listen_ull(RavoMessage k, const std::string& name) {
    // The lambda is wrapped in std::function<void(ull)> explicitly because, as the tests below
    // show, delivery needs an exact match of parameter types. The name is also the subscriber
    // name, which decides delivery order and which listener a later subscription replaces.
    bus.subscribe(k, std::function<void(ull)>([this, name](ull v) { log.add(name + ":" + std::to_string(v)); }), name);
  }
};

// ---- calls ----

TEST_F(MessageBus, TheFirstRegistrationOfANumberStays) {
  // The second registration under the same number is ignored rather than overwriting the first, so
  // the call below still returns "first".
  bus.register_handler(kGetVersion, std::function<std::string()>([] { return "first"; }));
  bus.register_handler(kGetVersion, std::function<std::string()>([] { return "second"; }));
  EXPECT_EQ(bus.call<std::string>(kGetVersion), "first");
}

TEST_F(MessageBus, ACallOfAnotherSignatureRaisesBadAnyCastAndLeavesTheLockFree) {
  bus.register_handler(kSetSettings, std::function<std::string(std::string)>([](std::string s) { return "set " + s; }));
  bus.register_handler(kGetAppStatus, std::function<std::string(ull)>([](ull id) { return std::to_string(id); }));
  listen_ull(kAppQuit, "core");

  struct call_case {
    const char* what;
    std::function<void(bus_t&)> call;
  };
  // Each case differs from the registered signature in one way. These are the result type, a const
  // char array for std::string, int for unsigned long long, one argument too many or too few, a
  // number that has only listeners, and a number that has nothing. Every case must raise
  // boost::bad_any_cast at run time instead of converting silently.
  const std::vector<call_case> mismatches = {
      {"other result type", [](bus_t& b) { b.call<int>(kSetSettings, std::string("x")); }},
      {"text literal for std::string", [](bus_t& b) { b.call<std::string>(kSetSettings, "x"); }},
      {"int for unsigned long long", [](bus_t& b) { b.call<std::string>(kGetAppStatus, 5); }},
      {"one argument too many", [](bus_t& b) { b.call<std::string>(kGetAppStatus, 5ull, true); }},
      {"no arguments", [](bus_t& b) { b.call<std::string>(kGetAppStatus); }},
      {"number with only listeners", [](bus_t& b) { b.call<std::string>(kAppQuit, 5ull); }},
      {"number with nothing", [](bus_t& b) { b.call<std::string>(kGetTasks); }},
  };
  for (const auto& c : mismatches) {
    SCOPED_TRACE(c.what);
    try {
      c.call(bus);
      // Reached only when the mismatched call returned normally, which fails that case.
      ADD_FAILURE() << "no exception";
    } catch (const boost::bad_any_cast& e) {
      // The text is Boost's own message for a failed any_cast, so the exception comes from the
      // cast itself and not from a rethrow.
      EXPECT_STREQ(e.what(), "boost::bad_any_cast: failed conversion using boost::any_cast");
    }
    // The lock was released on the way out: the right call still works.
    EXPECT_EQ(bus.call<std::string>(kSetSettings, std::string("x")), "set x");
    EXPECT_EQ(bus.call<std::string>(kGetAppStatus, 5ull), "5");
  }
  // try_call gives an empty optional for a number with no handler instead of throwing. With a
  // matching handler it wraps the result, here "6".
  EXPECT_FALSE(bus.try_call<std::string>(kGetTasks).has_value());
  EXPECT_EQ(bus.try_call<std::string>(kGetAppStatus, 6ull), "6");
}

TEST_F(MessageBus, AHandlersExceptionReachesTheCallerAndFreesTheLock) {
  bus.register_handler(kPreQuit, std::function<std::string()>([]() -> std::string { throw std::runtime_error("busy"); }));
  bus.register_handler(kGetVersion, std::function<std::string()>([] { return "1.0"; }));
  // The exception passes through call unchanged. The kGetVersion call after it succeeds only if
  // the failed call released the bus's lock.
  EXPECT_THROW(bus.call<std::string>(kPreQuit), std::runtime_error);
  EXPECT_EQ(bus.call<std::string>(kGetVersion), "1.0");
}

TEST_F(MessageBus, AHandlerMayRegisterButNotCallOnItsOwnThread) {
  // A component created on first use inside a handler registers its handlers there.
  bus.register_handler(kGetApps, std::function<std::string()>([this] {
                         // Registering from inside a running handler is allowed, so kGetTags
                         // answers as soon as kGetApps has run once.
                         bus.register_handler(kGetTags, std::function<std::string()>([] { return "tags"; }));
                         return "apps";
                       }));
  EXPECT_EQ(bus.call<std::string>(kGetApps), "apps");
  EXPECT_EQ(bus.call<std::string>(kGetTags), "tags");

  bus.register_handler(kGetTasks, std::function<std::string()>([this] { return bus.call<std::string>(kGetTags); }));
  // A call made from inside a handler raises std::logic_error instead of proceeding. The next line
  // shows that the bus still answers calls afterwards.
  EXPECT_THROW(bus.call<std::string>(kGetTasks), std::logic_error);
  EXPECT_EQ(bus.call<std::string>(kGetTags), "tags");
}

TEST_F(MessageBus, AHandlerMaySendAndPost) {
  listen_ull(kAppQuit, "core");
  bus.subscribe(kSetSpeedLimit, std::function<void(int, int)>([this](int up, int down) {
                  log.add("limits " + std::to_string(up) + " " + std::to_string(down));
                }),
                "DManager");
  bus.register_handler(kSetSettings, std::function<std::string(std::string)>([this](std::string) {
                         // send delivers before it returns, so "limits 10 20" is already logged
                         // when call returns. post only queues the message for a worker, which is
                         // why the next check must wait for a second entry.
                         bus.send_message(kSetSpeedLimit, 10, 20);
                         bus.post_message(kAppQuit, 3ull);
                         return std::string("ok");
                       }));
  EXPECT_EQ(bus.call<std::string>(kSetSettings, std::string("{}")), "ok");
  EXPECT_EQ(log.seen().front(), "limits 10 20");  // sent: applied before the call returned
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.seen()[1], "core:3");
}

// ---- listeners and keys ----

TEST_F(MessageBus, ListenersRunInAscendingByteOrderOfSubscriberName) {
  // Mixed-case names: the expected order compares bytes, so uppercase letters (0x41 to 0x5A) come
  // before lowercase (0x61 to 0x7A). That puts "AAA", "DManager" and "RavoUserStats" ahead of
  // "applib", and "chatworker" before "core".
  const std::vector<std::string> names = {"core",    "chatworker", "AAA",      "broadcast",
                                          "applib",  "DManager",   "thisuser", "RavoUserStats"};
  for (const auto& n : names) listen_ull(kAppStart, n);
  const std::vector<std::string> expected = {"AAA:1",       "DManager:1",   "RavoUserStats:1", "applib:1",
                                             "broadcast:1", "chatworker:1", "core:1",          "thisuser:1"};
  // kAppStart is posted in the product; send shows the same order synchronously.
  bus.subscribe(kAppStart, std::function<void(ull)>([](ull) {}), "zz");  // another list: another key
  bus.send_message(kAppStart, 1ull);
  EXPECT_EQ(log.seen(), expected);

  // The posted copy must reach the same listeners in the same order. Only the second half of the
  // log, entries 8 to 15, is compared.
  bus.post_message(kAppStart, 1ull);
  ASSERT_TRUE(log.wait_for(2 * expected.size()));
  auto seen = log.seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + expected.size(), seen.end()), expected);
}

TEST_F(MessageBus, APostReachesOnlyListenersOfExactlyItsParameterTypes) {
  listen_ull(kAppQuit, "core");
  bus.subscribe(kAppQuit, std::function<void(ull, std::string)>([this](ull, std::string s) { log.add("pair " + s); }),
                "core");
  bus.subscribe(kOpenUri, std::function<void(std::string)>([this](std::string s) { log.add("uri " + s); }),
                "broadcast");

  // Each of these differs from every subscription in parameter types, count or number. No
  // conversion is tried, so none of them reaches a listener.
  bus.send_message(kAppQuit, 7);                // int: nobody
  bus.send_message(kOpenUri, "literal");        // const char*: nobody
  bus.send_message(kAppQuit, 7ull, "literal");  // (ull, const char*): nobody
  bus.send_message(kAppQuit);                   // (): nobody
  bus.send_message(kCreateLink, 7ull);          // another number: nobody
  EXPECT_TRUE(log.seen().empty());

  bus.send_message(kAppQuit, 7ull);
  // The same subscriber name with another parameter list is stored under its own key, so it
  // neither replaces nor is replaced by the "core" listener of (ull).
  bus.send_message(kAppQuit, 7ull, std::string("x"));  // same name, other list: its own key
  bus.send_message(kOpenUri, std::string("http://a"));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"core:7", "pair x", "uri http://a"}));
}

TEST_F(MessageBus, SubscribingAgainUnderTheSameNameReplacesTheListener) {
  bus.subscribe(kAppQuit, std::function<void(ull)>([this](ull) { log.add("old"); }), "core");
  // The second subscription under "core" with the same signature replaces the first, so only "new"
  // runs.
  bus.subscribe(kAppQuit, std::function<void(ull)>([this](ull) { log.add("new"); }), "core");
  bus.send_message(kAppQuit, 1ull);
  EXPECT_EQ(log.seen(), std::vector<std::string>{"new"});
}

TEST_F(MessageBus, AListenerMayReplaceItselfWhileItRuns) {
  // The listener replaces itself during its own delivery. The first send still finishes with
  // "first", and the second send runs the replacement.
  bus.subscribe(kAppQuit, std::function<void(ull)>([this](ull) {
                  bus.subscribe(kAppQuit, std::function<void(ull)>([this](ull) { log.add("second"); }), "core");
                  log.add("first");  // still running after its own function object was replaced
                }),
                "core");
  bus.send_message(kAppQuit, 1ull);
  bus.send_message(kAppQuit, 1ull);
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(MessageBus, EveryListenerGetsItsOwnCopyOfTheArguments) {
  for (const char* name : {"a", "b", "c"}) {
    // Each listener takes its argument by value and overwrites it. Every later listener, for the
    // sent and the posted message alike, still sees the original text.
    bus.subscribe(kOpenUri, std::function<void(std::string)>([this, name](std::string s) {
                    log.add(std::string(name) + "=" + s);
                    s = "changed";
                  }),
                  name);
  }
  bus.send_message(kOpenUri, std::string("http://x"));
  bus.post_message(kOpenUri, std::string("http://y"));
  ASSERT_TRUE(log.wait_for(6));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"a=http://x", "b=http://x", "c=http://x", "a=http://y",
                                                  "b=http://y", "c=http://y"}));
}

TEST_F(MessageBus, SendDeliversOnTheCallersThreadAndPostOnAWorker) {
  // Written by the listeners and read only after send returned or after wait_for saw the posted
  // entry.
  std::thread::id sent_on, posted_on;
  bus.subscribe(kSetSpeedLimit, std::function<void(int, int)>([&](int, int) { sent_on = std::this_thread::get_id(); }),
                "DManager");
  bus.subscribe(kAppQuit, std::function<void(ull)>([&](ull) {
                  posted_on = std::this_thread::get_id();
                  log.add("posted");
                }),
                "core");
  bus.send_message(kSetSpeedLimit, 1, 2);
  EXPECT_EQ(sent_on, std::this_thread::get_id());
  bus.post_message(kAppQuit, 1ull);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_NE(posted_on, std::this_thread::get_id());
}

TEST_F(MessageBus, AListenerThatThrowsIsReportedAndTheOthersStillRun) {
  // The process id in the name keeps parallel test runs from sharing a file, and the remove clears
  // any leftover from an earlier run.
  auto file = std::filesystem::temp_directory_path() / ("trel_bus_test_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(file);
  ASSERT_TRUE(Trel::log::set_file(file));

  // "AAA" sorts before "broadcast", so the throwing listener runs first in every delivery. This
  // shows that the listeners after it still run.
  bus.subscribe(kAppQuit, std::function<void(ull)>([](ull) { throw std::runtime_error("listener broke"); }), "AAA");
  listen_ull(kAppQuit, "broadcast");
  bus.send_message(kAppQuit, 1ull);  // the exception stays in the bus
  bus.post_message(kAppQuit, 2ull);
  bus.post_message(kAppQuit, 3ull);  // the worker survived the first
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"broadcast:1", "broadcast:2", "broadcast:3"}));

  Trel::log::close_file();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The report names the subscriber, the message's number and its table name. 79 is kAppQuit's
  // fixed value.
  EXPECT_NE(text.str().find("listener \"AAA\" of message 79 kAppQuit failed: listener broke"), std::string::npos)
      << text.str();
  std::filesystem::remove(file);
}

TEST_F(MessageBus, AListenerCannotMakeACall) {
  bus.register_handler(kGetVersion, std::function<std::string()>([] { return "1.0"; }));
  bus.subscribe(kAppQuit, std::function<void(ull)>([this](ull) {
                  try {
                    // A call from inside a listener raises std::logic_error with the text checked
                    // below, the same rule handlers follow.
                    bus.call<std::string>(kGetVersion);
                  } catch (const std::logic_error& e) {
                    log.add(e.what());
                  }
                }),
                "core");
  bus.send_message(kAppQuit, 1ull);
  EXPECT_EQ(log.seen(), std::vector<std::string>{"message bus: call from inside a listener"});
}

// ---- posting order, the bounded queue and stopping ----

TEST_F(MessageBus, PostsAreDeliveredInPostingOrder) {
  // A game's start and quit must not arrive reversed, whichever workers take them.
  bus.subscribe(kAppStart, std::function<void(ull, long long)>([this](ull id, long long) {
                  log.add("start " + std::to_string(id));
                }),
                "AAA");
  listen_ull(kAppQuit, "AAA");
  // 500 start and quit pairs give 1000 posts, spread over four workers. The log must still match
  // the exact interleaving in which they were posted.
  const int games = 500;
  std::vector<std::string> expected;
  for (int i = 0; i < games; ++i) {
    bus.post_message(kAppStart, ull(i), 0ll);
    bus.post_message(kAppQuit, ull(i));
    expected.push_back("start " + std::to_string(i));
    expected.push_back("AAA:" + std::to_string(i));
  }
  ASSERT_TRUE(log.wait_for(expected.size()));
  EXPECT_EQ(log.seen(), expected);
}

TEST_F(MessageBus, EveryPostOfManyPostersArrivesInEachPostersOrder) {
  // 8 threads each post 400 messages, so 3200 deliveries. Only each thread's own sequence 0 to 399
  // is checked, because posts from different threads may interleave in any order.
  const int posters = 8, each = 400;
  std::vector<std::vector<ull>> got(posters);
  bus.subscribe(kAppPlayTimeRecorded, std::function<void(ull, ull, int)>([&](ull poster, ull seq, int) {
                  got[poster].push_back(seq);  // deliveries never overlap
                  // The empty entry only counts deliveries, for the wait_for below.
                  log.add("");
                }),
                "RavoUserStats");
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) bus.post_message(kAppPlayTimeRecorded, ull(p), ull(i), 1);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(log.wait_for(posters * each));
  for (int p = 0; p < posters; ++p) {
    ASSERT_EQ(got[p].size(), size_t(each));
    for (int i = 0; i < each; ++i) EXPECT_EQ(got[p][i], ull(i));
  }
}

TEST_F(MessageBus, AListenerPostingIntoAFullQueueDoesNotWait) {
  // started tells the test that listener 0 is running, and gate holds that listener until the
  // queue has been filled.
  std::latch started(1), gate(1);
  bus.subscribe(kAppQuit, std::function<void(ull)>([&](ull id) {
                  if (id == 0) {
                    started.count_down();
                    gate.wait();
                    // The queue is full now and every other worker may be waiting
                    // for the listener lock this thread holds.
                    bus.post_message(kOpenUri, std::string("from a listener"));
                  }
                  log.add("quit " + std::to_string(id));
                }),
                "AAA");
  bus.subscribe(kOpenUri, std::function<void(std::string)>([this](std::string s) { log.add(s); }), "broadcast");

  bus.post_message(kAppQuit, 0ull);
  started.wait();
  // With listener 0 blocked, ids 1 to max_tasks fill the bounded queue. The listener's own post
  // then has to be accepted without waiting for space.
  const int queued = Trel::thread_pool::max_tasks;
  for (int i = 1; i <= queued; ++i) bus.post_message(kAppQuit, ull(i));
  gate.count_down();

  // The log holds "quit 0" through "quit max_tasks", then the listener's message, for max_tasks +
  // 2 entries in all. Index max_tasks holds the last quit because "quit 0" sits at index 0.
  ASSERT_TRUE(log.wait_for(queued + 2));
  auto seen = log.seen();
  EXPECT_EQ(seen.front(), "quit 0");
  EXPECT_EQ(seen[queued], "quit " + std::to_string(queued));
  EXPECT_EQ(seen.back(), "from a listener");  // queued behind the earlier posts
}

TEST_F(MessageBus, PostsAfterStopAreDroppedWhileCallsAndSendsGoOn) {
  listen_ull(kAppQuit, "core");
  bus.register_handler(kGetVersion, std::function<std::string()>([] { return "1.0"; }));
  bus.stop();  // every worker is joined: nothing can deliver a later post
  // Dropped: no worker is left to deliver it. send runs on this thread, so only "core:2" is
  // logged.
  bus.post_message(kAppQuit, 1ull);
  bus.send_message(kAppQuit, 2ull);
  EXPECT_EQ(bus.call<std::string>(kGetVersion), "1.0");
  EXPECT_EQ(log.seen(), std::vector<std::string>{"core:2"});
}

TEST(MessageBusInstance, IsOneBusWithAWorkerPerHardwareThread) {
  auto& bus = bus_t::instance();
  // instance() hands out one shared bus. Its pool has one worker per hardware thread, or one when
  // hardware_concurrency reports 0.
  EXPECT_EQ(&bus, &bus_t::instance());
  EXPECT_EQ(bus.pool().worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
