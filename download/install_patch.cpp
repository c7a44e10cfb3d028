// The patch branch of the install: a downloaded patch package is unpacked
// into the update folder and handed to the patch job, which applies it to
// the installed game and reports the end with kAppUpdateFinish, which the
// queue's next step acts upon.

#include "download/patch_job.h"
#include "download/seven_zip.h"
#include "download/update_queue.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/ravo_message.h"
#include "foundation/time_format.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "update";

// The job's link to its task: progress into the task's unpack figure, the
// result onto the bus. The task's download was released before the unpack.
class TaskPatchHost : public download::patch_host {
 public:
  TaskPatchHost(Trel::bus::ravo_bus& bus, DownloadTaskPtr task, std::function<void(const DownloadTaskInfo&)> record,
                std::string unpackFolder, std::string gameTemp)
      : bus_(bus),
        task_(std::move(task)),
        record_(std::move(record)),
        unpackFolder_(std::move(unpackFolder)),
        gameTemp_(std::move(gameTemp)) {}
  void patch_committed(std::uint64_t) override { record_(*task_); }
  void patch_progress(std::uint64_t, std::size_t done, std::size_t total) override {
    task_->unzipPercent = total == 0 ? 100.0f : static_cast<float>(done) * 100.0f / static_cast<float>(total);
  }
  void patch_finished(std::uint64_t appId, const std::string& result) override {
    // A job that ran to its end has removed its progress record: its results
    // are in the game or dropped, and nothing reads the unpacked package any
    // more (the commit moves staged files, never the package's). A failed
    // one cannot be reused either: the next attempt downloads and unpacks the
    // patch afresh, and a missing file comes from the full package. Only a
    // stopped job keeps it, with the record a later job takes up.
    if (result != download::AppInstallResultName(download::kUserQuitInstallTask)) {
      std::error_code ec;
      fs::remove_all(unpackFolder_, ec);
      if (ec) Trel::log::warning(kComponent, "app {}: {} stays: {}", appId, unpackFolder_, ec.message());
      fs::remove(gameTemp_, ec);  // only when no other unpack of the game is in it
    }
    Trel::bus::post<kAppUpdateFinish>(bus_, static_cast<unsigned long long>(appId), result, std::string(), task_);
  }
  void release_downloader(int) override {}

 private:
  Trel::bus::ravo_bus& bus_;
  DownloadTaskPtr task_;
  std::function<void(const DownloadTaskInfo&)> record_;
  const std::string unpackFolder_;  // the package unpacked for the job
  const std::string gameTemp_;      // the game's folder of unpacked packages, around it
};

// One entry of "update.log" in the user data folder for a patch that could
// not be unpacked; lines end with a single line feed.
void WriteUpdateLog(const fs::path& file, const DownloadTaskInfo& task, bool started, int exitCode,
                    std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  out << Trel::format_time("%m-%d %H:%M", std::time(nullptr)) << '\n'
      << task.name << '\n'
      << 'v' << task.version << ", pid:" << task.packageId << ", base:" << task.fromPackageId << '\n'
      << "Unzip Error, exec:" << (started ? 1 : 0) << ", return:" << exitCode << ", msg:" << message << "\n\n\n";
}

}  // namespace

namespace download {

std::string UpdateQueue::PatchRecordPath() const {
  return (fs::path(host_.DataFolder()) / "updatetask.json").string();
}

// The manifest follows the files: written once every entry is in the game.
void UpdateQueue::RecordPatchedVersion(const DownloadTaskInfo& task) {
  const auto game = Trel::safe_join(task.installToFolder, task.projectName);
  std::string why;
  if (!game || !host_.RecordInstall(task, *game + "/", false, why))
    Trel::log::warning(kComponent, "app {}: the patched version could not be recorded", task.appId);
}

void UpdateQueue::TakeUpInterruptedPatch() {
  const std::string record = PatchRecordPath();
  const auto found = RecoverInterruptedPatch(record);
  if (!found || !found->committed) return;
  if (auto task = TaskInfoFromJson(found->note); task && task->appId == found->appId) RecordPatchedVersion(*task);
  std::error_code ec;
  fs::remove(record, ec);
}

// The job's worker records the version through the host, never under the
// list lock: it is joined without it.
void UpdateQueue::StopPatchJob() {
  std::shared_ptr<InstallPatchTaskInfo> job;
  {
    std::lock_guard lock(listMutex_);
    job = patchJob_;
  }
  if (job) job->Abandon();
}

void UpdateQueue::FailPatchUnpack(const DownloadTaskPtr& task, bool started, int exitCode,
                                  const std::string& message) {
  Trel::log::error(kComponent, "app {}: the patch {} -> {} cannot be unpacked: {}", task->appId, task->fromPackageId,
                   task->packageId, message);
  WriteUpdateLog(fs::path(host_.DataFolder()) / "update.log", *task, started, exitCode, message);
  Trel::bus::post<kAppUpdateFinish>(host_.Bus(), static_cast<unsigned long long>(task->appId),
                                    AppInstallResultName(kUnzipFailed), std::string(), task);
  // The task leaves the list: the next update may start, a new request too.
  Delete(task->appId);
}

void UpdateQueue::InstallPatch(const DownloadTaskPtr& task) {
  {
    std::lock_guard lock(listMutex_);
    task->status = taskPatchUnziping;
    task->unzipPercent = 0;
    // The package is whole on disk: the kit has nothing more to do with it.
    if (task->IsStarted()) task->Release(kReleaseDropStatus);
  }
  const std::string from = "from_" + std::to_string(task->fromPackageId);
  const std::string patchFolder = task->downloadToFolder + from;
  const std::string base = patchFolder + "/" + std::to_string(task->packageId) + ".7z";
  std::error_code ec;
  std::string archive = base;
  if (!fs::is_regular_file(archive, ec)) archive = base + ".001";
  if (!fs::is_regular_file(archive, ec)) return FailPatchUnpack(task, false, -1, "no package " + base);
  const bool plainName = !task->projectName.empty() && task->projectName != "." && task->projectName != ".." &&
                         task->projectName.find_first_of("/\\") == std::string::npos;
  const auto temp = plainName ? Trel::safe_join(task->downloadToFolder + "temp/", task->projectName) : std::nullopt;
  if (!temp) return FailPatchUnpack(task, false, -1, "the project name is not a folder name");
  const std::string unpackFolder = *temp + "/" + from + "/";
  fs::remove_all(unpackFolder, ec);

  const auto outcome = sevenzip::Extract(Trel::deployment::instance().get(Trel::keys::SevenZipPath), archive,
                                         unpackFolder, task->password,
                                         [&](int percent) { task->unzipPercent = static_cast<float>(percent); });
  if (outcome.result != sevenzip::Result::kOk) {
    fs::remove_all(unpackFolder, ec);
    fs::remove(*temp, ec);  // only when no other unpack of the game is in it
    int exitCode = -1;
    if (outcome.detail.starts_with("exit code ")) exitCode = std::atoi(outcome.detail.c_str() + 10);
    return FailPatchUnpack(task, outcome.result != sevenzip::Result::kToolMissing, exitCode, outcome.detail);
  }
  Trel::delete_folder(patchFolder);
  StartPatchJob(task, unpackFolder, *temp);
}

void UpdateQueue::StartPatchJob(const DownloadTaskPtr& task, const std::string& unpackFolder,
                                const std::string& gameTemp) {
  patch_environment environment = patch_environment::defaults();
  environment.progress_file = PatchRecordPath();
  if (std::string tool = host_.PatchTool(); !tool.empty()) environment.tool = std::move(tool);
  const patch_task what{task->appId, static_cast<std::uint64_t>(task->packageId), task->installToFolder,
                        task->projectName, TaskInfoToJson(*task)};
  auto record = [this](const DownloadTaskInfo& patched) { RecordPatchedVersion(patched); };
  auto job = std::make_shared<InstallPatchTaskInfo>(
      unpackFolder, what, std::make_shared<TaskPatchHost>(host_.Bus(), task, record, unpackFolder, gameTemp),
      environment);
  {
    // The update step starts no unpack while a job runs; the queue keeps the
    // job until its end is handled, and abandons it at the quit.
    std::lock_guard lock(listMutex_);
    task->status = taskPatchInstalling;
    patchJob_ = job;
  }
  Trel::log::info(kComponent, "app {}: applying patch {} -> {}", task->appId, task->fromPackageId, task->packageId);
  job->Start();
}

}  // namespace download
