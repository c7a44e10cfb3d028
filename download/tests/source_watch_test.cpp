// A download whose sources send nothing: the quiet time, and the task
// manager failing such a download as it fails one the disk refuses.

#include "download/source_watch.h"
#include "download/tests/task_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

namespace bus = Trel::bus;
using namespace std::chrono_literals;
using download::SourceWatch;

// One look: time passed since the last one, bytes received so far, whether
// the download could receive.
struct Look {
  std::chrono::milliseconds after;
  std::uint64_t received;
  bool receiving;
};

struct WatchCase {
  const char* name;
  std::vector<Look> looks;
  bool starved;  // after the last look
};

TEST(SourceWatch, FailsOnlyAfterTheWholeQuietTimeOfReceiving) {
  const auto limit = SourceWatch::Limit();
  const auto tick = limit / 10;
  const std::vector<WatchCase> cases = {
      {"nothing ever arrives", {{0ms, 0, true}, {limit, 0, true}}, true},
      {"just under the quiet time", {{0ms, 0, true}, {limit - 1ms, 0, true}}, false},
      {"a slow source sends a little each time", {{0ms, 0, true}, {limit - 1ms, 10, true}, {limit - 1ms, 11, true}},
       false},
      {"silent after it stopped sending", {{0ms, 0, true}, {tick, 500, true}, {limit, 500, true}}, true},
      {"paused for long, then receiving again", {{0ms, 0, true}, {limit * 5, 0, false}, {tick, 0, true}}, false},
      {"checking its files counts no quiet time", {{0ms, 0, false}, {limit * 2, 0, false}, {limit - 1ms, 0, true}},
       false},
      {"a new download counts from 0 again", {{0ms, 900, true}, {limit - 1ms, 900, true}, {tick, 0, true}}, false},
      {"a new download that receives nothing", {{0ms, 900, true}, {tick, 0, true}, {limit, 0, true}}, true},
  };
  for (const auto& c : cases) {
    SourceWatch watch;
    Trel::clock::time_point now{};
    bool starved = false;
    for (const Look& look : c.looks) {
      now += look.after;
      starved = watch.Starved(now, look.received, look.receiving);
    }
    EXPECT_EQ(starved, c.starved) << c.name;
  }
}

TEST(SourceFailures, TheLatestFailureIsKeptWithoutTheAddressesSecrets) {
  download::SourceFailures failures(7);
  EXPECT_EQ(failures.Latest(), "");
  failures.Report("http://user:secret@seed.example/apps/7/8/unpackaged/?token=t", "404 Not Found", "404 Not Found");
  EXPECT_EQ(failures.Latest(), "http://seed.example/apps/7/8/unpackaged/ answered 404 Not Found");
  failures.Report("http://seed.example:81/apps/7/8/unpackaged/#x", "", "Connection reset by peer");
  EXPECT_EQ(failures.Latest(), "http://seed.example:81/apps/7/8/unpackaged/ failed: Connection reset by peer");
  for (int i = 0; i < 200; ++i) failures.Report("http://seed" + std::to_string(i) + ".example/", "503", "503");
  EXPECT_EQ(failures.Latest(), "http://seed199.example/ answered 503");
}

// The manager over the fake kit, on a clock the test moves.
class SourcelessDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    env.AddPackage(201, "Quiet");
    env.AddPackage(202, "Slow");
    auto parts = env.Parts();
    parts.clock = clock;
    manager.Init(parts);
    manager.StartAfterLogin(false);
    bus::subscribe<kInstallAppFinish>(env.bus, [this](unsigned long long id, std::string, int code) {
      std::lock_guard lock(mutex);
      finished[id].push_back(code);
    }, "test");
  }
  std::string Create(std::uint64_t id) {
    return bus::call<kCreateTask>(env.bus, static_cast<unsigned long long>(id), env.library.string(), std::string());
  }
  bt::FakeKit::Downloader& Kit(std::uint64_t id) { return env.KitOf(manager, id); }
  // The app's install results pushed so far; the bus delivers them on its
  // own threads, so a result looked for is waited for (bounded).
  std::vector<int> Finished(std::uint64_t id, bool expectOne = false) {
    for (int i = 0; expectOne && i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!finished[id].empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    return finished[id];
  }
  // Moves the clock in worker ticks (a tenth of the quiet time each), the
  // download receiving `bytesPerTick` more each tick.
  void Run(std::uint64_t id, int ticks, std::uint64_t bytesPerTick) {
    for (int i = 0; i < ticks && manager.FindTask(id); ++i) {
      Kit(id).info.sessionDownloaded += bytesPerTick;
      clock->advance(SourceWatch::Limit() / 10);
      manager.RunWorkerCycle();
    }
  }

  tasktest::TaskEnv env;
  std::shared_ptr<Trel::manual_clock> clock = std::make_shared<Trel::manual_clock>();
  DownloadTaskManager manager;
  std::mutex mutex;
  std::map<unsigned long long, std::vector<int>> finished;
};

TEST_F(SourcelessDownloadTest, ADownloadNoSourceServesFailsWithThePushAndKeepsItsFiles) {
  ASSERT_EQ(Create(201), "0");
  const bt::KitHandle handle = manager.FindTask(201)->GetHandle();
  Kit(201).state = bt::KitState::Downloading;
  // The seed answers 404 to every request.
  ASSERT_TRUE(Kit(201).httpError);
  for (int i = 0; i < 3; ++i)
    Kit(201).httpError({-1, "", "http://127.0.0.1:9/seed/apps/201/208/unpackaged/", "404 Not Found", "404 Not Found"});
  Run(201, 9, 0);
  EXPECT_NE(manager.FindTask(201), nullptr) << "not before the quiet time has passed";
  Run(201, 3, 0);
  EXPECT_EQ(manager.FindTask(201), nullptr) << "the failed task leaves the list";
  EXPECT_EQ(Finished(201, true), std::vector<int>{kInstallFilesFailed});
  ASSERT_FALSE(env.kit->releases.empty());
  EXPECT_EQ(env.kit->releases.back().handle, handle);
  EXPECT_EQ(env.kit->releases.back().flag, bt::ReleaseFlag::KeepFiles) << "what it has stays for the next task";

  // The next task of the game starts it again.
  ASSERT_EQ(Create(201), "0");
  EXPECT_EQ(manager.FindTask(201)->status.load(), taskDownloading);
}

TEST_F(SourcelessDownloadTest, ASlowOrPausedDownloadIsKept) {
  ASSERT_EQ(Create(202), "0");
  Kit(202).state = bt::KitState::Downloading;
  Run(202, 50, 1);  // one byte a tick: slow, but it works
  EXPECT_NE(manager.FindTask(202), nullptr);

  bus::call<kPauseTask>(env.bus, 202ULL);
  Kit(202).state = bt::KitState::Paused;
  Run(202, 50, 0);
  EXPECT_NE(manager.FindTask(202), nullptr) << "a paused download waits for the user";
  EXPECT_TRUE(Finished(202).empty());
}

}  // namespace
