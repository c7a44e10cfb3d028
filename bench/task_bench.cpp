// The task store and the task list under load: a save of 200 tasks with its
// open and close (goal: well under 50 ms, it runs inside the task lock when
// a task is added), "/tasks" for 100 tasks (it formats under the lock), and
// "/task" then "/tasks" through the bus while the platform takes half a
// second for every package record (neither may wait for it).
// links: download

#include "download/download_task_database.h"
#include "download/download_task_manager.h"
#include "download/fake_kit.h"
#include "foundation/files.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path BenchFolder() {
  fs::path folder = fs::temp_directory_path() / ("ravo-task-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  return folder;
}

std::vector<DownloadTaskPtr> Tasks(int count, bool withPasswords) {
  std::vector<DownloadTaskPtr> tasks;
  for (int i = 0; i < count; ++i) {
    auto t = std::make_shared<DownloadTaskInfo>();
    t->appId = 10000000 + static_cast<std::uint64_t>(i);
    t->type = withPasswords ? kTask7z : kTaskLooseFiles;
    t->projectName = "Project " + std::to_string(i);
    t->name = "Spiel für alle " + std::to_string(i);
    t->downloadTorrentURL = "https://cdn.example/apps/" + std::to_string(i) + "/torrent/p.torrent";
    t->password = withPasswords ? "archive-password" : "";
    t->status = taskWaiting;
    tasks.push_back(t);
  }
  return tasks;
}

void BM_SaveTasks(benchmark::State& state) {
  const fs::path folder = BenchFolder();
  const auto tasks = Tasks(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(DownloadTaskDatabase(folder.string()).SaveTasks(tasks));
  fs::remove_all(folder);
}
BENCHMARK(BM_SaveTasks)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMillisecond);

// The store's folder on the machine's disk.
class BenchDisk final : public DownloadTaskManager::Disk {
 public:
  explicit BenchDisk(fs::path folder) : folder_(std::move(folder)) {}
  std::string DataFolder() const override { return folder_.string(); }
  std::uint64_t FreeBytes(const std::string& folder) const override { return Trel::get_disk_free_space(folder); }

 private:
  fs::path folder_;
};

// One library folder inside the bench's folder.
class BenchFolders final : public DownloadTaskManager::Folders {
 public:
  explicit BenchFolders(const fs::path& folder) : library_((folder / "library").string() + "/") {}
  std::vector<std::string> LibraryFolders() const override { return {library_}; }
  std::string TempDownloadPath() const override { return std::string(); }

 private:
  std::string library_;
};

// A platform that takes half a second for every package record and knows none.
class SlowPlatform final : public DownloadTaskManager::Platform {
 public:
  std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t, const std::string&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return nullptr;
  }
  bool RequestDownloadServers(DownloadNodes&, std::uint64_t) override { return false; }
  std::vector<std::shared_ptr<PackageRecord>> RequestVersions(std::uint64_t) override { return {}; }
  std::vector<std::shared_ptr<PackageRecord>> RequestPublishRecords(std::uint64_t, const std::string&) override {
    return {};
  }
};

// A manager's surroundings on the fake kit: the bus and the store's folder.
DownloadTaskManager::Parts BenchParts(Trel::bus::ravo_bus& bus, const BenchDisk& disk) {
  bt::install_kit(std::make_shared<bt::FakeKit>());
  DownloadTaskManager::Parts parts;
  parts.bus = &bus;
  parts.disk = &disk;
  return parts;
}

void BM_GetTasksJson(benchmark::State& state) {
  const fs::path folder = BenchFolder();
  DownloadTaskDatabase(folder.string()).SaveTasks(Tasks(100, false));
  Trel::bus::ravo_bus bus(1);
  DownloadTaskManager manager;
  const BenchDisk disk(folder);
  manager.Init(BenchParts(bus, disk));
  for (auto _ : state) benchmark::DoNotOptimize(manager.GetTasksJson());
  manager.Shutdown();
  fs::remove_all(folder);
}
BENCHMARK(BM_GetTasksJson)->Unit(benchmark::kMicrosecond);

void BM_CreateTaskUnderASlowPlatform(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const fs::path folder = BenchFolder();
  fs::create_directories(folder / "library");
  Trel::bus::ravo_bus bus(1);
  DownloadTaskManager manager;
  const BenchDisk disk(folder);
  const BenchFolders folders(folder);
  SlowPlatform platform;
  auto parts = BenchParts(bus, disk);
  parts.folders = &folders;
  parts.platform = &platform;
  manager.Init(parts);
  manager.StartWorker();
  const std::string library = (folder / "library").string();
  std::vector<double> create, list;
  unsigned long long appId = 20000000;
  for (auto _ : state) {
    // "/tasks" asked while a creation waits for the platform.
    const auto start = clock::now();
    auto creation = std::async(std::launch::async, [&, id = ++appId] {
      benchmark::DoNotOptimize(Trel::bus::call<kCreateTask>(bus, id, library, std::string()));
      return clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto asked = clock::now();
    benchmark::DoNotOptimize(Trel::bus::call<kGetTasks>(bus));
    const auto listed = clock::now();
    const auto created = creation.get();
    create.push_back(std::chrono::duration<double, std::micro>(created - start).count());
    list.push_back(std::chrono::duration<double, std::micro>(listed - asked).count());
  }
  manager.Shutdown();
  const auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["task_p50_us"] = percentile(create, 0.5);
  state.counters["task_p99_us"] = percentile(create, 0.99);
  state.counters["tasks_p50_us"] = percentile(list, 0.5);
  state.counters["tasks_p99_us"] = percentile(list, 0.99);
  fs::remove_all(folder);
}
BENCHMARK(BM_CreateTaskUnderASlowPlatform)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
