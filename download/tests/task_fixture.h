#pragma once
// Shared fixture of the task-engine tests: a temporary home with one library
// folder, the fake kit, a bus of the test's own and the manager's parts,
// answering from tables instead of the settings, platform and library.

#include "download/download_task_manager.h"
#include "download/fake_kit.h"
#include "download/tests/temp_folder.h"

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
  // Packages given the same `infoHash` are one torrent published twice.
  void AddPackage(std::uint64_t appId, const std::string& project, const std::string& name = "Game",
                  const std::string& infoHash = "") {
    std::lock_guard lock(mutex);
    packages[appId] = Package(appId, project, name);
    RegisterTorrent(appId, project, infoHash);
  }
  void RegisterTorrent(std::uint64_t appId, const std::string& project, const std::string& infoHash = "") {
    const std::string path =
        (library / "download/ceche" / std::to_string(appId) / (project + ".torrent")).string();
    kit->AddTorrent(path, {.infoHash = infoHash, .name = project, .totalSize = 10 << 20, .pieceCount = 10,
                           .files = {{project + "/game.bin", 10 << 20}}});
  }

  // The manager's parts, answering from the tables below.
  class Folders final : public DownloadTaskManager::Folders {
   public:
    explicit Folders(TaskEnv& env) : env_(env) {}
    std::vector<std::string> LibraryFolders() const override { return {env_.library.string() + "/"}; }
    std::string TempDownloadPath() const override { return std::string(); }

   private:
    TaskEnv& env_;
  };
  class Disk final : public DownloadTaskManager::Disk {
   public:
    explicit Disk(TaskEnv& env) : env_(env) {}
    std::string DataFolder() const override { return env_.data.string(); }
    std::uint64_t FreeBytes(const std::string&) const override { return env_.freeBytes.load(); }

   private:
    TaskEnv& env_;
  };
  // The platform knows the packages of `packages`; its download control
  // names one HTTP seed.
  class Platform final : public DownloadTaskManager::Platform {
   public:
    explicit Platform(TaskEnv& env) : env_(env) {}
    std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string&) override {
      std::lock_guard lock(env_.mutex);
      auto it = env_.packages.find(appId);
      if (it == env_.packages.end()) return nullptr;
      return std::make_shared<PackageRecord>(it->second);
    }
    bool RequestDownloadServers(DownloadNodes& nodes, std::uint64_t) override {
      ++env_.serverRequests;
      nodes.http_servers = {{"main", {seedUrl}}};
      nodes.maxDownloadSpeed = env_.serverMax;
      return true;
    }
    std::vector<std::shared_ptr<PackageRecord>> RequestVersions(std::uint64_t) override { return {}; }
    // The current package when `publishesCurrent`, else none.
    std::vector<std::shared_ptr<PackageRecord>> RequestPublishRecords(std::uint64_t appId,
                                                                      const std::string&) override {
      if (!publishesCurrent) return {};
      std::lock_guard lock(env_.mutex);
      return {std::make_shared<PackageRecord>(env_.packages[appId])};
    }

    std::string seedUrl = "http://127.0.0.1:9/seed/";
    bool publishesCurrent = false;

   private:
    TaskEnv& env_;
  };
  // The library knows the games of `packages`, installed under `libraryRoot`
  // when it is set.
  class GameRecords final : public DownloadTaskManager::GameRecords {
   public:
    explicit GameRecords(TaskEnv& env) : env_(env) {}
    bool Known(std::uint64_t appId) const override {
      std::lock_guard lock(env_.mutex);
      return env_.packages.count(appId) > 0;
    }
    std::string ProjectName(std::uint64_t appId) const override {
      std::lock_guard lock(env_.mutex);
      auto it = env_.packages.find(appId);
      return it == env_.packages.end() ? std::string() : it->second.projectName;
    }
    std::string Json(std::uint64_t appId) const override { return "{\"id\":" + std::to_string(appId) + "}"; }
    std::string LibraryRoot(std::uint64_t appId) const override {
      return Known(appId) ? libraryRoot : std::string();
    }
    std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t) const override { return installed; }
    bool Running(std::uint64_t) const override { return running.load(); }

    std::string libraryRoot;                   // "": no game installed
    std::shared_ptr<PackageRecord> installed;  // of every game
    std::atomic<bool> running{false};

   private:
    TaskEnv& env_;
  };
  // Records the installs in `installs`; an installer package never starts.
  class Installer : public DownloadTaskManager::Installer {
   public:
    explicit Installer(TaskEnv& env) : env_(env) {}
    bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool) override {
      std::lock_guard lock(env_.mutex);
      env_.installs.emplace_back(task.appId, folder);
      return env_.packages.count(task.appId) > 0;
    }
    int RunInstaller(const DownloadTaskInfo&, std::function<void(int)>) override { return kInstallerNotStarted; }

   private:
    TaskEnv& env_;
  };

  DownloadTaskManager::Parts Parts() {
    return {.bus = &bus, .folders = &folders, .disk = &disk, .platform = &platform, .games = &games,
            .installer = &installer};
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
  Folders folders{*this};
  Disk disk{*this};
  Platform platform{*this};
  GameRecords games{*this};
  Installer installer{*this};
};

}  // namespace tasktest
