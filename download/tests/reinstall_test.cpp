// "Reinstall" over the fake kit: which answer a game gets by what the
// library, the platform and the library's download folder hold of it.

#include "download/download_task_manager.h"
#include "download/tests/task_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace bus = Trel::bus;
using tasktest::TaskEnv;

// The test's library: the fixture's records, less the games it has forgotten.
class ForgetfulRecords final : public DownloadTaskManager::GameRecords {
 public:
  // The wrapper keeps only a reference to the records it wraps, so those must outlive it; in
  // Reinstall, env is declared before records, so env.games is built first and destroyed last.
  explicit ForgetfulRecords(const DownloadTaskManager::GameRecords& known) : known_(known) {}
  // Forgetting only ever adds ids to the set, and every query below checks the set before it asks
  // the wrapped records.
  void Forget(std::uint64_t appId) {
    std::lock_guard lock(mutex_);
    forgotten_.insert(appId);
  }
  // For a forgotten id each query answers as if the game were absent (false, an empty string or
  // nullptr) without consulting the wrapped records.
  bool Known(std::uint64_t appId) const override { return !Forgotten(appId) && known_.Known(appId); }
  std::string ProjectName(std::uint64_t appId) const override {
    return Forgotten(appId) ? std::string() : known_.ProjectName(appId);
  }
  std::string Json(std::uint64_t appId) const override { return Forgotten(appId) ? std::string() : known_.Json(appId); }
  std::string LibraryRoot(std::uint64_t appId) const override {
    return Forgotten(appId) ? std::string() : known_.LibraryRoot(appId);
  }
  std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const override {
    return Forgotten(appId) ? nullptr : known_.InstalledPackage(appId);
  }
  bool Running(std::uint64_t appId) const override { return !Forgotten(appId) && known_.Running(appId); }

 private:
  // Takes the same lock as Forget, so a lookup never reads the set while an id is being inserted.
  bool Forgotten(std::uint64_t appId) const {
    std::lock_guard lock(mutex_);
    return forgotten_.count(appId) > 0;
  }
  const DownloadTaskManager::GameRecords& known_;
  // mutable so that the const query overrides can still lock it.
  mutable std::mutex mutex_;
  std::set<std::uint64_t> forgotten_;
};

class Reinstall : public testing::Test {
 public:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (env.home / "config").c_str(), 1);
    DownloadTaskManager::Parts parts = env.Parts();
    // The wrapper has to be swapped in before Init, because the manager receives its parts there.
    parts.games = &records;
    manager.Init(parts);
    manager.StartAfterLogin(false);
  }
  void TearDown() override { manager.Shutdown(); }

  // A 7z package the platform knows.
  void AddPackage(std::uint64_t appId) {
    // The package type is set after env.AddPackage, under the same mutex that guards env.packages.
    env.AddPackage(appId, "Game" + std::to_string(appId));
    std::lock_guard lock(env.mutex);
    env.packages[appId].type = kTask7z;
  }
  // Its first volume, where a finished download leaves it.
  void Downloaded(std::uint64_t appId) {
    // The path joins the package's project name and package id with the .7z.001 suffix; the file
    // holds two bytes and is not a real archive.
    const PackageRecord& p = env.packages[appId];
    const fs::path volume =
        env.library / "download" / p.projectName / (std::to_string(p.packageId) + ".7z.001");
    fs::create_directories(volume.parent_path());
    std::ofstream(volume) << "7z";
  }
  void DailyLimitReached(std::uint64_t appId) {
    // The ban call itself must answer "1"; the cases call this state "today's tasks spent".
    EXPECT_EQ(bus::call<kBanTask>(env.bus, static_cast<unsigned long long>(appId)), "1");
  }
  std::string Call(std::uint64_t appId) {
    return bus::call<kReinstallApp>(env.bus, static_cast<unsigned long long>(appId));
  }

  TaskEnv env;
  ForgetfulRecords records{env.games};
  DownloadTaskManager manager;
};

TEST_F(Reinstall, AnswersByWhatTheLibraryThePlatformAndTheDownloadFolderHold) {
  struct Case {
    const char* name;
    std::uint64_t appId;
    std::function<void(Reinstall&, std::uint64_t)> prepare;
    const char* answer;
    bool taskMade;
  };
  // All cases run in order on one manager, each under its own id, so a task or ban made for one
  // case cannot change another's answer; ~0ULL probes the top of the unsigned range.
  const Case cases[] = {
      {"a library game whose package lies downloaded", 201,
       [](Reinstall& t, std::uint64_t id) { t.AddPackage(id), t.Downloaded(id); }, "0", true},
      {"a library game with nothing downloaded", 202, [](Reinstall& t, std::uint64_t id) { t.AddPackage(id); }, "19",
       false},
      {"a library game with nothing downloaded, today's tasks spent", 203,
       [](Reinstall& t, std::uint64_t id) { t.AddPackage(id), t.DailyLimitReached(id); }, "18", false},
      {"unknown to the library, its package downloaded and known to the platform", 204,
       [](Reinstall& t, std::uint64_t id) { t.AddPackage(id), t.Downloaded(id), t.records.Forget(id); }, "1", false},
      {"unknown to the library, today's tasks spent", 205,
       [](Reinstall& t, std::uint64_t id) { t.AddPackage(id), t.records.Forget(id), t.DailyLimitReached(id); }, "1",
       false},
      {"unknown to the library and the platform", 206, [](Reinstall&, std::uint64_t) {}, "1", false},
      {"the largest id", ~0ULL, [](Reinstall&, std::uint64_t) {}, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this, c.appId);
    EXPECT_EQ(Call(c.appId), c.answer);
    // Only the first case, a known game with its first volume on disk, expects a task to exist
    // after the call.
    EXPECT_EQ(manager.FindTask(c.appId) != nullptr, c.taskMade);
  }
}

}  // namespace
