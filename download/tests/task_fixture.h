#pragma once
// Shared fixture of the task-engine tests: a temporary home with one library
// folder, the fake kit, a bus of the test's own and a manager whose
// environment answers from tables instead of the platform.

#include "download/download_task_manager.h"
#include "download/fake_kit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace tasktest {

namespace fs = std::filesystem;

inline fs::path MakeTempFolder() {
  fs::path base = fs::temp_directory_path() / ("ravo-task-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(base);
  return base;
}

inline PackageRecord Package(std::uint64_t appId, const std::string& project, const std::string& name = "Game") {
  PackageRecord p;
  p.packageId = static_cast<std::int64_t>(appId % 1000 + 7);
  p.projectName = project;
  p.name = name;
  p.torrentUrl = "http://127.0.0.1:9/apps/" + std::to_string(appId) + "/torrent/" + project + ".torrent";
  p.downloadTorrentURL = p.torrentUrl;
  p.version = "1.0";
  p.packageSizeMB = 10;
  p.installDiskSpaceMB = 12;
  p.type = 0;
  return p;
}

class TaskEnv {
 public:
  TaskEnv() : home(MakeTempFolder()), library(home / "lib"), data(home / "data"), bus(2) {
    fs::create_directories(library);
    kit = std::make_shared<bt::FakeKit>();
    previous = bt::install_kit(kit);
  }
  ~TaskEnv() {
    bt::install_kit(previous);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // A package the platform knows; its torrent lies registered with the kit
  // where the task's cache folder will hold it.
  void AddPackage(std::uint64_t appId, const std::string& project, const std::string& name = "Game") {
    std::lock_guard lock(mutex);
    packages[appId] = Package(appId, project, name);
    RegisterTorrent(appId, project);
  }
  void RegisterTorrent(std::uint64_t appId, const std::string& project) {
    const std::string path =
        (library / "download/ceche" / std::to_string(appId) / (project + ".torrent")).string();
    kit->AddTorrent(path, {.name = project, .totalSize = 10 << 20, .pieceCount = 10,
                           .files = {{project + "/game.bin", 10 << 20}}});
  }

  DownloadEnvironment Environment() {
    DownloadEnvironment env;
    env.bus = &bus;
    env.libraryFolders = [this] { return std::vector<std::string>{library.string() + "/"}; };
    env.tempDownloadPath = [] { return std::string(); };
    env.dataFolder = [this] { return data.string(); };
    env.freeBytes = [this](const std::string&) { return freeBytes.load(); };
    env.requestPackage = [this](std::uint64_t appId, const std::string&) -> std::shared_ptr<PackageRecord> {
      std::lock_guard lock(mutex);
      auto it = packages.find(appId);
      if (it == packages.end()) return nullptr;
      return std::make_shared<PackageRecord>(it->second);
    };
    env.requestDownloadServers = [this](DownloadNodes& nodes, std::uint64_t) {
      ++serverRequests;
      nodes.http_servers = {{"main", {"http://127.0.0.1:9/seed/"}}};
      nodes.maxDownloadSpeed = serverMax;
      return true;
    };
    env.appKnown = [this](std::uint64_t appId) {
      std::lock_guard lock(mutex);
      return packages.count(appId) > 0;
    };
    env.appProjectName = [this](std::uint64_t appId) {
      std::lock_guard lock(mutex);
      auto it = packages.find(appId);
      return it == packages.end() ? std::string() : it->second.projectName;
    };
    env.appJson = [](std::uint64_t appId) { return "{\"id\":" + std::to_string(appId) + "}"; };
    env.recordInstall = [this](const DownloadTaskInfo& task, const std::string& folder, bool) {
      std::lock_guard lock(mutex);
      installs.emplace_back(task.appId, folder);
      return packages.count(task.appId) > 0;
    };
    return env;
  }

  // The kit's downloader of the app's task.
  bt::FakeKit::Downloader& KitOf(DownloadTaskManager& m, std::uint64_t appId) {
    return kit->At(m.FindTask(appId)->GetHandle());
  }

  // Runs worker cycles until the condition holds (bounded).
  template <class F>
  bool CycleUntil(DownloadTaskManager& m, F&& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      m.RunWorkerCycle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  fs::path home, library, data;
  Trel::bus::ravo_bus bus;
  std::shared_ptr<bt::FakeKit> kit;
  std::shared_ptr<bt::Kit> previous;
  std::mutex mutex;
  std::map<std::uint64_t, PackageRecord> packages;
  std::vector<std::pair<std::uint64_t, std::string>> installs;
  std::atomic<std::uint64_t> freeBytes{std::uint64_t{1} << 40};
  std::atomic<int> serverRequests{0};
  int serverMax = 0;
};

}  // namespace tasktest
