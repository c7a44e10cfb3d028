// The task store and the task list under load: a save of 200 tasks with its
// open and close (goal: well under 50 ms, it runs inside the task lock when
// a task is added), and "/tasks" for 100 tasks (it formats under the lock).
// links: download

#include "download/download_task_database.h"
#include "download/download_task_manager.h"
#include "download/fake_kit.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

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

void BM_GetTasksJson(benchmark::State& state) {
  const fs::path folder = BenchFolder();
  DownloadTaskDatabase(folder.string()).SaveTasks(Tasks(100, false));
  auto kit = std::make_shared<bt::FakeKit>();
  bt::install_kit(kit);
  Trel::bus::ravo_bus bus(1);
  DownloadTaskManager manager;
  DownloadEnvironment env;
  env.bus = &bus;
  env.dataFolder = [folder] { return folder.string(); };
  manager.Init(env);
  for (auto _ : state) benchmark::DoNotOptimize(manager.GetTasksJson());
  manager.Shutdown();
  fs::remove_all(folder);
}
BENCHMARK(BM_GetTasksJson)->Unit(benchmark::kMicrosecond);

}  // namespace
