#include "download/install_pipeline.h"

#include "download/seven_zip.h"
#include "foundation/deployment.h"
#include "foundation/files.h"
#include "foundation/log.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace download {
namespace {

constexpr const char* kComponent = "download";

// Moves the unpacked folder into the game's place in one rename, so the
// library sees either no game or a whole one. A game already there (a
// reinstall) is set aside first; its top-level entries the package does not
// carry (the player's own files) go into the new folder.
bool SwapIntoPlace(const fs::path& staging, const fs::path& target, const fs::path& replaced, std::string& error) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (!fs::is_directory(fs::symlink_status(target, ec))) {
      error = target.string() + " is not a folder";
      return false;
    }
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      const fs::path to = staging / entry.path().filename();
      std::error_code moveError;
      if (!fs::exists(fs::symlink_status(to, moveError))) fs::rename(entry.path(), to, moveError);
    }
    fs::rename(target, replaced, ec);
    if (ec) {
      error = "cannot set the old folder aside: " + ec.message();
      return false;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    error = "cannot move the unpacked folder into place: " + ec.message();
    return false;
  }
  fs::remove_all(replaced, ec);
  return true;
}

}  // namespace

void InstallPipeline::Start(const DownloadTaskPtr& task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threadMutex_);
  installThreads_.push_back({std::thread([this, task, done] {
                               try {
                                 if (task->type == kTaskLooseFiles) InstallLooseFiles(task);
                                 else if (task->type == kTask7z) Install7z(task);
                                 else if (task->type == kTaskPatch) host_.InstallPatch(task);
                                 else Trel::log::warning(kComponent, "app {}: no installer for package type {} yet",
                                                         task->appId, task->type);
                                 // Only now does the store forget the task: a kill before this
                                 // point finds it again, checks its files and installs it.
                                 host_.PostResult([this] { host_.SaveTasks(); });
                               } catch (const std::exception& e) {
                                 Trel::log::error(kComponent, "install of app {} failed: {}", task->appId, e.what());
                               }
                               // Ended for the queue once its results have run.
                               host_.PostResult([done] { *done = true; });
                             }),
                             done});
}

void InstallPipeline::Reap(bool all) {
  std::vector<InstallThread> ended;
  {
    std::lock_guard lock(threadMutex_);
    for (auto it = installThreads_.begin(); it != installThreads_.end();) {
      if (all || *it->done) {
        ended.push_back(std::move(*it));
        it = installThreads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended)
    if (t.thread.joinable()) t.thread.join();
}

bool InstallPipeline::Busy() {
  std::lock_guard lock(threadMutex_);
  return !installThreads_.empty();
}

void InstallPipeline::JoinCopies() {
  std::lock_guard lock(threadMutex_);
  for (auto& t : copyThreads_)
    if (t.joinable()) t.join();
  copyThreads_.clear();
}

void InstallPipeline::CopyFromLocal(std::uint64_t appId, const std::string& source, const std::string& apps,
                                    const std::string& project) {
  std::lock_guard lock(threadMutex_);
  copyThreads_.emplace_back([this, appId, source, apps, project] {
    const std::string target = apps + project + "/";
    int code = 4;
    try {
      std::error_code ec;
      if (fs::weakly_canonical(source, ec) != fs::weakly_canonical(target, ec)) {
        // The folder's content goes into the game's folder (not the folder
        // itself nested inside it).
        fs::create_directories(target, ec);
        if (!ec) fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
          Trel::log::warning(kComponent, "app {}: copy from {} failed: {}", appId, source, ec.message());
          code = 1;
        }
      }
      if (code == 4) {
        DownloadTaskInfo record;
        record.appId = appId;
        record.projectName = project;
        record.version = "0.0.0.1";
        record.autoUpdateBehavior = 2;
        record.installToFolder = apps;
        if (std::string why; !host_.RecordInstall(record, target, true, why)) code = 1;
      }
    } catch (const std::exception& e) {
      Trel::log::error(kComponent, "app {}: install from a local folder failed: {}", appId, e.what());
      code = 1;
    }
    // The user interface waits for this answer, success or not.
    Finished(appId, apps, code);
  });
}

void InstallPipeline::Finished(std::uint64_t appId, const std::string& folder, int code) {
  host_.PostResult([this, appId, folder, code] { host_.InstallFinished(appId, folder, code); });
}

void InstallPipeline::Drop(std::uint64_t appId) {
  host_.PostResult([this, appId] { host_.DropTask(appId); });
}

void InstallPipeline::InstallLooseFiles(const DownloadTaskPtr& task) {
  // The package's files are the game: they already lie in its folder.
  if (!IsSafeProjectName(task->projectName)) {
    Fail(task, "the project name is not one folder name: " + task->projectName);
    return;
  }
  if (!task->setupExePath.empty()) {
    RunPackageInstaller(task);
    return;
  }
  const std::string folder = task->installToFolder + task->projectName + "/";
  if (std::string why; !host_.RecordInstall(*task, folder, false, why)) {
    Fail(task, why);
    return;
  }
  task->status = taskCompleted;
  Finished(task->appId, task->installToFolder, 0);
}

void InstallPipeline::RunPackageInstaller(const DownloadTaskPtr& task) {
  // The task shows as installing while the installer runs, and nothing else
  // starts meanwhile; the store keeps it until the result is in, so a kill
  // runs the installer again after the restart.
  auto finish = [this, task](int result) {
    if (result != 0) Trel::log::warning(kComponent, "app {}: the installer package ended with {}", task->appId, result);
    task->status = taskCompleted;
    host_.PostResult([this, task, result] {
      host_.SaveTasks();
      host_.InstallFinished(task->appId, task->installToFolder, result);
      host_.InstallerDone();
    });
  };
  if (const int started = host_.RunInstaller(*task, finish); started != 0) finish(started);
}

// A failed install leaves no game behind. The task stays as a finished
// download (hidden from the task lists, not stored) with its archive, so
// "/reinstall" unpacks it again into the folder the user chose; the user
// interface hears of it with a failure code, and the queue moves on once the
// install thread ends.
void InstallPipeline::Fail(const DownloadTaskPtr& task, const std::string& why) {
  Trel::log::error(kComponent, "app {}: the install failed: {}", task->appId, why);
  task->status = taskCompleted;
  Finished(task->appId, task->installToFolder, InstallFailureCode(task->type));
}

// The archive is unpacked into a hidden sibling of the game's folder and
// renamed into place only when whole: a failed or killed unpack never leaves
// a half game where the library looks, and the next start (the task comes
// back and finds its pieces) or "/reinstall" unpacks again.
void InstallPipeline::Install7z(const DownloadTaskPtr& task) {
  task->status = taskInstalling;
  task->unzipPercent = 0;
  // The name becomes a path below the library: checked before any is built.
  if (!IsSafeProjectName(task->projectName)) {
    Fail(task, "the project name is not one folder name: " + task->projectName);
    return;
  }
  const std::string base = task->downloadToFolder + task->projectName + "/" + std::to_string(task->packageId) + ".7z";
  std::string archive = base;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) archive = base + ".001";
  if (!fs::is_regular_file(archive, ec)) {
    Trel::log::error(kComponent, "app {}: the package {} is missing", task->appId, base);
    task->status = task7ZipFileNotFoundError;
    Drop(task->appId);
    Finished(task->appId, task->installToFolder, kInstallFailed);
    return;
  }
  if (!host_.GameKnown(task->appId)) {
    Fail(task, "the library has no record of the game");
    return;
  }
  const fs::path apps = task->installToFolder;
  const fs::path target = apps / task->projectName;
  const fs::path staging = apps / ("." + task->projectName + ".unpacking");
  const fs::path replaced = apps / ("." + task->projectName + ".replaced");
  fs::remove_all(staging, ec);
  fs::remove_all(replaced, ec);
  const auto outcome = sevenzip::Extract(Trel::deployment::instance().get(Trel::keys::SevenZipPath), archive,
                                         staging.string(), task->password,
                                         [&](int percent) { task->unzipPercent = static_cast<float>(percent); });
  if (outcome.result != sevenzip::Result::kOk) {
    static constexpr const char* kWhy[] = {"", "the extractor is missing", "the archive cannot be listed",
                                           "an entry would leave the game folder", "the unpack failed"};
    fs::remove_all(staging, ec);
    Fail(task, fmt::format("{} ({}): {}", kWhy[static_cast<int>(outcome.result)], outcome.detail, archive));
    return;
  }
  if (std::string error; !SwapIntoPlace(staging, target, replaced, error)) {
    fs::remove_all(staging, ec);
    Fail(task, error);
    return;
  }
  task->status = taskCompleted;
  if (std::string why; !host_.RecordInstall(*task, target.string() + "/", false, why)) {
    Fail(task, why);
    return;
  }
  task->unzipPercent = 100;
  // The package's own file list: one file missing or of another size makes
  // the install a damaged one.
  std::vector<std::string> problems;
  const bool listed = Trel::verify_files(target.string(), problems);
  for (const auto& problem : problems) Trel::log::warning(kComponent, "app {}: {}", task->appId, problem);
  if (!listed && fs::exists(target / "h", ec)) problems.push_back("the file list cannot be read");
  Trel::log::info(kComponent, "app {} installed in {}{}", task->appId, target.string(),
                  problems.empty() ? "" : " with damaged files");
  Finished(task->appId, task->installToFolder, problems.empty() ? kInstallDone : kInstallDamaged);
}

}  // namespace download
