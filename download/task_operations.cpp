// The task operations the user interface reaches through the message bus.

#include "download/download_task_manager.h"
#include "download/task_json_fields.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "proto/chat_cpp/chat.pb.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
namespace bus = Trel::bus;

namespace {

constexpr const char* kComponent = "download";
constexpr const char* kSubscriber = "DManager";

// Bus replies carry task codes as decimal text: kUnwritableFolder (17) goes out as "17".
std::string code_text(int code) { return std::to_string(code); }

// True when `path` lies inside `folder` once both are resolved (links too).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Failures come back through ec instead of exceptions; a path that cannot be resolved is
  // answered false.
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  // Compares whole components, so "/lib/downloadsX" is not inside "/lib/downloads". The folder
  // must be a full prefix and the path needs at least one component more: "/lib/downloads/game" is
  // inside, "/lib/downloads" itself is not.
  auto [fEnd, pIt] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fEnd == f.end() && pIt != p.end();
}

// The library folder can be written: "task.log" is created or emptied there.
bool probe_writable(const std::string& folder) {
  // The name is appended directly, so `folder` must already end with a separator, as
  // with_backslash gives it. O_NOFOLLOW makes an existing link named task.log fail the probe;
  // O_TRUNC empties a real one.
  const int fd = ::open((folder + "task.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool shown_in_lists(const DownloadTaskInfo& task) {
  const int s = task.status;
  // A task in any of these four states is left out of the update list and the app status answer.
  return s != taskCompleted && s != taskAppCheckingFilesFinish && s != taskDownloadReplaced && s != taskPatchCompleted;
}

}  // namespace

void DownloadTaskManager::RegisterHandlers() {
  Trel::bus::ravo_bus& b = *bus_;
  bus::subscribe<kPushNotification>(
      b,
      [this](std::shared_ptr<chat::PushNotificationMessage> message, std::shared_ptr<chat::PersonaInformation>) {
        // Every other kind of notification is ignored.
        if (!message || message->notify_type() != chat::Account_Expired_Notifiction) return;
        // The platform changed what this user may download: fetch download
        // control again for every task and apply the new ceiling.
        std::vector<DownloadTaskPtr> copy;
        {
          // The list is copied under the lock and the refreshes run after it is released, so no
          // refresh holds taskMutex.
          std::lock_guard lock(taskMutex);
          copy = tasks;
        }
        for (const auto& task : copy) RefreshDownloadServers(task->appId, task);
      },
      kSubscriber);
  bus::register_handler<kCreateTask>(b, [this](unsigned long long appId, std::string folder, std::string version) {
    return CreateTask(appId, folder, version);
  });
  bus::register_handler<kRedownload>(b, [this](unsigned long long appId) { return Redownload(appId); });
  bus::register_handler<kReinstallApp>(b, [this](unsigned long long appId) { return code_text(ReinstallApp(appId)); });
  // The fire-and-forget operations always answer "1".
  auto answer_one = [this](void (DownloadTaskManager::*operation)(std::uint64_t)) {
    return [this, operation](unsigned long long appId) {
      (this->*operation)(appId);
      return std::string("1");
    };
  };
  bus::register_handler<kDeleteTask>(b, answer_one(&DownloadTaskManager::DeleteTask));
  bus::register_handler<kPauseTask>(b, answer_one(&DownloadTaskManager::PauseTask));
  bus::register_handler<kResumeTask>(b, answer_one(&DownloadTaskManager::ResumeTask));
  bus::register_handler<kGetTasks>(b, [this] { return GetTasksJson(); });
  bus::register_handler<kRecheckApp>(b, [this](unsigned long long appId) { return std::to_string(RecheckApp(appId)); });
  bus::register_handler<kGetRecheckAppTask>(b, [this](unsigned long long appId) { return GetRecheckAppTaskJson(appId); });
  bus::register_handler<kBanTask>(b, answer_one(&DownloadTaskManager::BanTask));
  bus::register_handler<kResetDownloadCount>(b, [this] {
    ResetDownloadCount();
    return std::string("1");
  });
  bus::register_handler<kResetAppDownloadCount>(b, answer_one(&DownloadTaskManager::ResetAppDownloadCount));
  bus::register_handler<kClearAppDownloadFiles>(b, answer_one(&DownloadTaskManager::ClearAppDownloadFiles));
  bus::subscribe<kInstallAppFinish>(b, [](unsigned long long, std::string, int) {}, kSubscriber);
  RegisterUpdateHandlers();  // kAppUpdateFinish, updates and repair
  bus::subscribe<kSetSpeedLimit>(b, [this](int up, int down) { SetSpeedLimit(up, down); }, kSubscriber);
  bus::register_handler<kGetAppStatus>(b, [this](unsigned long long appId) { return GetAppStatusJson(appId); });
  bus::register_handler<kGetAppVersions>(b, [this](unsigned long long appId) { return GetAppVersionsJson(appId); });
  bus::register_handler<kInstallAppFromLocal>(b, [this](unsigned long long appId, std::string source, std::string lib) {
    return InstallAppFromLocal(appId, source, lib);
  });
}

// Answers a task code to reply with, or -1 when a new task may be created. The daily count is
// checked first, so a game at its limit answers kDailyLimit even for an empty folder.
int DownloadTaskManager::CheckCreation(std::uint64_t appId, const std::string& libraryFolder) {
  using namespace task_code;
  if (GetCreateCount(appId) >= kDailyTaskLimit) return kDailyLimit;
  if (libraryFolder.empty()) return kEmptyFolder;
  const std::string library = Trel::with_backslash(Trel::to_internal_path(libraryFolder));
  if (!probe_writable(library)) return kUnwritableFolder;
  // A game has one task: an existing one answers for itself and no second
  // download of the same files starts beside it.
  if (const auto existing = FindTask(appId); existing && !ForgetIfUninstalled(existing)) {
    if (existing->status == taskCompleted) return kCompleted;
    if (existing->IsStarted()) return kRunning;
    // A task neither completed nor started, such as a paused one, answers kDone, so CreateTask
    // replies "0" without making a second task.
    return kDone;
  }
  // -1 is no task code; CreateTask goes on only when the code is below zero.
  return -1;
}

std::string DownloadTaskManager::CreateTask(std::uint64_t appId, const std::string& libraryFolder,
                                            const std::string& version) {
  using namespace task_code;
  if (const int code = CheckCreation(appId, libraryFolder); code >= 0) return code_text(code);
  const std::string library = Trel::with_backslash(Trel::to_internal_path(libraryFolder));

  auto package = RequestPackage(appId, version);
  // A package without a torrent URL cannot be downloaded and is answered kUnknown.
  if (!package || package->downloadTorrentURL.empty()) return code_text(kUnknown);
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  // Checked before the name can be used in any folder path.
  if (!IsSafeProjectName(task->projectName)) return code_text(kUnknown);

  const std::string install = library + "apps/";
  // Loose files download straight into apps/; every other type gets PickDownloadFolder, whose
  // empty answer means no usable folder.
  const std::string download = task->type == kTaskLooseFiles ? install : PickDownloadFolder();
  if (download.empty() || !Trel::create_directories(install) || !Trel::create_directories(download)) {
    return code_text(kUnwritableFolder);
  }
  if (const int code = PrepareTask(task->type, download, install, true, task); code != kDone) return code_text(code);
  // StartTask's code is the reply.
  return code_text(StartTask(task, 0, false, true));
}

int DownloadTaskManager::ReinstallApp(std::uint64_t appId) {
  using namespace task_code;
  // Only a game of the library is unpacked again: it names the game's folder
  // and records the install.
  if (!AppKnown(appId)) return kUnknown;
  if (const auto existing = FindTask(appId)) {
    // Only a finished package is unpacked again: a download in progress
    // finishes first, and loose files have nothing to unpack.
    if (existing->type != kTask7z || existing->status != taskCompleted) return kRunning;
    existing->status = taskInstalling;
    StartInstall(existing);
    return kDone;
  }
  // Only a reinstall that builds a new task counts against the daily limit; unpacking an existing
  // task does not.
  if (GetCreateCount(appId) >= kDailyTaskLimit) return kDailyLimit;
  auto package = RequestPackage(appId, "");
  if (!package || package->type != kTask7z || !IsSafeProjectName(package->projectName)) return kNothingToReinstall;
  for (const auto& folder : LibraryFolders()) {
    if (folder.empty()) continue;
    const std::string download = Trel::get_download_folder(folder);
    // Looks for <download>/<projectName>/<packageId>.7z or its first split piece; packageId 42
    // gives "42.7z.001" or "42.7z".
    const fs::path first = fs::path(download) / package->projectName / (std::to_string(package->packageId) + ".7z");
    std::error_code ec;
    // An error from either check counts as no file; the first library holding one of them is used
    // and the rest are not searched.
    if (!fs::is_regular_file(first.string() + ".001", ec) && !fs::is_regular_file(first, ec)) continue;
    // The pieces on disk are checked by the download, which then installs.
    auto task = std::make_shared<DownloadTaskInfo>(*package);
    task->appId = appId;
    // Into the game's own library when it has one, else beside the package.
    const std::string root = AppLibraryRoot(appId);
    const std::string install = Trel::get_apps_folder(root.empty() ? folder : root);
    if (!Trel::create_directories(install)) return kUnwritableFolder;
    if (const int code = PrepareTask(kTask7z, download, install, false, task); code != kDone) return code;
    return StartTask(task, 0, false, true);
  }
  // No library folder holds the package, whole or split.
  return kNothingToReinstall;
}

std::string DownloadTaskManager::Redownload(std::uint64_t appId) {
  // An unknown app replies "1", kUnknown.
  if (!AppKnown(appId)) return "1";
  std::string library = AppLibraryRoot(appId);
  // Falls back to the first library folder; with none, CreateTask gets an empty folder and replies
  // "16".
  if (library.empty()) {
    const auto folders = LibraryFolders();
    if (!folders.empty()) library = folders.front();
  }
  // The old task goes first; CheckCreation would otherwise find it and answer for it instead of
  // creating.
  DeleteTask(appId);
  return CreateTask(appId, library, "");
}

std::string DownloadTaskManager::GetTasksJson() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  {
    // Held across both arrays so they are written from one state of the lists.
    std::lock_guard lock(taskMutex);
    writer.Key("downloadTasks");
    writer.StartArray();
    // Download tasks are filtered on taskCompleted alone, update tasks on all four states of
    // shown_in_lists.
    for (const auto& task : tasks)
      if (task && task->status != taskCompleted) WriteTaskJson(writer, *task, true);
    writer.EndArray();
    writer.Key("updateTasks");
    writer.StartArray();
    for (const auto& task : updates_.ListLocked())
      if (task && shown_in_lists(*task)) WriteTaskJson(writer, *task, true);
    writer.EndArray();
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DownloadTaskManager::GetAppStatusJson(std::uint64_t appId) {
  {
    std::lock_guard lock(taskMutex);
    // The download task wins over an update task of the same game; when neither is shown, AppJson
    // answers.
    if (auto task = FindTaskLocked(appId); task && shown_in_lists(*task)) return TaskInfoToDisplayJson(*task);
    for (const auto& task : updates_.ListLocked())
      if (task && task->appId == appId && shown_in_lists(*task)) return TaskInfoToDisplayJson(*task);
  }
  return AppJson(appId);
}

std::string DownloadTaskManager::GetAppVersionsJson(std::uint64_t appId) {
  std::vector<std::shared_ptr<PackageRecord>> versions;
  // When the platform part is not wired, versions stays empty and the reply has result 0 and an
  // empty data array.
  if (Wired(parts_.platform, Part::platform, "no version list is fetched"))
    versions = parts_.platform->RequestVersions(appId);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("result");
  writer.Int(versions.empty() ? 0 : 1);
  writer.Key("id");
  writer.Uint64(appId);
  writer.Key("data");
  writer.StartArray();
  for (const auto& v : versions)
    if (v) writer.String(v->version.data(), static_cast<rapidjson::SizeType>(v->version.size()));
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void DownloadTaskManager::ClearAppDownloadFiles(std::uint64_t appId) {
  if (!AppKnown(appId)) return;
  // The task is deleted even when the name check below then stops the removal of files.
  DeleteTask(appId);
  const std::string project = AppProjectName(appId);
  if (!IsSafeProjectName(project)) {
    // An empty or odd name would name the download folder itself, or
    // somewhere else: other games' downloads must survive.
    Trel::log::warning(kComponent, "app {}: no download folder removed (project name not a folder name)", appId);
    return;
  }
  auto folders = LibraryFolders();
  // The temporary download folder is searched like a library folder.
  folders.push_back(TempDownloadPath());  // "" when none: skipped below
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const fs::path downloads = Trel::get_download_folder(folder);
    const fs::path target = downloads / project;
    std::error_code ec;
    // Skips a target that is not a directory, cannot be checked, or resolves outside the downloads
    // folder, for example through a link.
    if (!fs::is_directory(target, ec) || !lies_inside(target, downloads)) continue;
    fs::remove_all(target, ec);
    // A failed removal is logged and the remaining folders are still tried.
    if (ec) Trel::log::warning(kComponent, "app {}: {} not removed: {}", appId, target.string(), ec.message());
  }
}

std::string DownloadTaskManager::InstallAppFromLocal(std::uint64_t appId, const std::string& sourceFolder,
                                                     const std::string& libraryFolder) {
  if (!AppKnown(appId)) return "1";
  // "16" is kEmptyFolder and "1" kUnknown among the task codes.
  if (sourceFolder.empty() || libraryFolder.empty()) return "16";
  const std::string project = AppProjectName(appId);
  if (!IsSafeProjectName(project)) return "1";
  const std::string source = Trel::with_backslash(Trel::to_internal_path(sourceFolder));
  const std::string apps = Trel::get_apps_folder(Trel::to_internal_path(libraryFolder));
  // The reply is "0" once the copy is handed to installs_; its outcome is not part of this reply.
  installs_.CopyFromLocal(appId, source, apps, project);
  return "0";
}

std::string DownloadTaskManager::TaskReportJson(const DownloadTaskInfo& task) {
  // The report form has raw names and no password.
  return task_json::ToText(task, task_json::Form::report);
}
