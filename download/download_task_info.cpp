/*
 * Holds the per-task helpers around DownloadTaskInfo: the task's figures refreshed on each kit
 * update, the grouping of status values into "in progress" and "update phase" for the shown
 * progress, and the folder layout below the cached library root. SetTaskCacheRoot must run before
 * the path helpers, which return "" while no root is set; FetchTorrent, DownloadTorrent and
 * DeleteFiles build on those paths. The JSON helpers pass every call on to task_json with the
 * stored or display form. The shared root is guarded by its own mutex, and the speed history takes
 * its own lock on each call.
 */
#include "download/download_task_info.h"

#include "download/task_json_fields.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/request.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Indexed by TaskStatus value: the 26 entries follow the enum from 0 to 25 in order, so a new
// status needs its name added here at the same position.
constexpr std::array<const char*, 26> kStatusNames = {
    "preDownloading",
    "requestDownloadData",
    "taskDownloading",
    "taskWaiting",
    "taskCompleted",
    "taskAppHasUpdate",
    "taskAppUpdateCheckingFiles",
    "taskAppCheckingFilesFinish",
    "taskAppCheckingFilesFinishHasLostFiles",
    "taskPiecesDownloading",
    "taskInReplacePiecesProcess",
    "taskDownloadReplaced",
    "taskDownloadWaitReplace",
    "taskUnziping",
    "taskInstalling",
    "taskDownloadDiffPack",
    "taskPatchUnziping",
    "taskPatchInstalling",
    "taskInstallDiffFinish",
    "taskPatchRechecking",
    "taskPatchCompleted",
    "taskSaveDateDownloading",
    "task7ZipFileNotFoundError",
    "taskSpecifiedFilesDownloading",
    "taskDownloadCheckingFiles",
    "taskDownloadHasError",
};

// Kit states that change the shown status of a download.
constexpr int kKitChecking = 1;
constexpr int kKitError = 8;

// Guards cache_root, which SetTaskCacheRoot writes and GetCacheFolder reads from any thread.
std::mutex cache_root_mutex;
// Empty means no library folder is known, and every path helper below then returns "".
std::string cache_root;  // the first library folder, ends with "/"

// Success is judged by whether the folder exists afterwards, so a folder that already exists
// counts as made and the create error itself is ignored.
bool make_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec);
}

}  // namespace

// A ring of 60 slots: next_ wraps and count_ stops at 60, e.g. the 61st sample overwrites slot 0,
// leaving next_ at 1 and count_ at 60.
void SpeedHistory::Add(std::int32_t sample) {
  std::lock_guard lock(mutex_);
  samples_[next_] = sample;
  next_ = (next_ + 1) % samples_.size();
  if (count_ < samples_.size()) ++count_;
}

// Writes start at slot 0, so the first count_ slots are exactly the filled ones; a 64-bit sum
// keeps 60 values from overflowing.
std::uint32_t SpeedHistory::Average() const {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count_; ++i) sum += static_cast<std::uint32_t>(samples_[i]);
  return static_cast<std::uint32_t>(sum / count_);
}

DownloadTaskInfo::~DownloadTaskInfo() = default;

bool DownloadTaskInfo::Start(const char* saveFolder, const char* statusFile, const char* rootName) {
  const bool started = BitTorrentDownLoader::Start(saveFolder, statusFile, rootName);
  if (started && type != kTaskRecheck) {
    // With file priorities only the wanted files are fetched: that is the size
    // the user waits for.
    const std::uint64_t bytes = GetWantedSize();
    // Wanted bytes shifted by 20 give whole MB rounded down, at least 1: 512 KB gives 1, 3.5 GB
    // gives 3584. A re-check keeps the size it had.
    packageSizeMB = std::max<std::int32_t>(1, static_cast<std::int32_t>(bytes >> 20));
  }
  return started;
}

void DownloadTaskInfo::Update() {
  BitTorrentDownLoader::Update();
  const std::uint64_t size = GetFileSize();
  std::uint64_t downloaded = GetDownloadedSize();
  // A size of 0 is unknown and leaves the count uncapped; otherwise downloaded bytes never exceed
  // the file's size.
  if (size != 0 && downloaded > size) downloaded = size;
  downloadedKB = static_cast<std::int64_t>(downloaded / 1024);
  speedKB = GetDownloadSpeed();
  // An unknown state (negative) is no progress, not "done".
  const float done = GetPercentDone();
  // Clamped into 0..100: -1 gives 0 and 100.4 gives 100.
  percent = done < 0 ? 0.0F : done > 100 ? 100.0F : done;
  speedHistory.Add(speedKB);
}

// The static empty string keeps the returned reference valid for statuses outside 0..25.
const std::string& TaskStatusName(std::int32_t status) {
  static const std::vector<std::string> names(kStatusNames.begin(), kStatusNames.end());
  static const std::string none;
  return status >= 0 && static_cast<std::size_t>(status) < names.size() ? names[status] : none;
}

bool IsTaskInProgress(const DownloadTaskInfo& task) {
  switch (task.status.load()) {
    // Preparing, downloading, waiting, installing and save-data downloading.
    case 0: case 1: case 2: case 3: case 14: case 21: return true;
    default: return false;
  }
}

bool IsTaskInUpdatePhase(const DownloadTaskInfo& task) {
  const int s = task.status;
  // taskDownloading is in both groups; GetTaskProgress tests IsTaskInProgress first, so a
  // downloading task never reaches the update branch.
  return s == 2 || (s >= 5 && s <= 12) || (s >= 15 && s <= 19) || s == 23;
}

bool GetTaskProgress(const DownloadTaskInfo& task, float& percent, std::int32_t& shownStatus) {
  const std::int32_t status = task.status;
  shownStatus = status;
  if (IsTaskInProgress(task)) {
    if (status == taskInstalling) {
      percent = task.unzipPercent;
      return true;
    }
    percent = task.percent;
    // The kit's checking or error state replaces status 2 only in what is shown; the stored status
    // stays taskDownloading.
    if (status == taskDownloading && task.kitHandle != 0) {
      const int kit = GetKitState(task);
      if (kit == kKitChecking) shownStatus = taskDownloadCheckingFiles;
      if (kit == kKitError) shownStatus = taskDownloadHasError;
    }
    return true;
  }
  if (IsTaskInUpdatePhase(task)) {
    if (status == taskPiecesDownloading || status == taskInReplacePiecesProcess) {
      // Pieces count for three quarters of the shown bar: 80 percent shows as 60.
      percent = task.percent * 0.75F;
    } else if (status == taskPatchUnziping || status == taskPatchInstalling || status == taskPatchRechecking) {
      percent = task.unzipPercent;
    } else {
      percent = task.percent;
    }
    return true;
  }
  return false;
}

void SetTaskCacheRoot(std::string libraryFolder) {
  std::lock_guard lock(cache_root_mutex);
  // An empty folder clears the root, so task paths are "" until a library folder is set again.
  cache_root = libraryFolder.empty() ? std::string() : Trel::with_backslash(libraryFolder);
}

std::string GetCacheFolder() {
  std::lock_guard lock(cache_root_mutex);
  return cache_root.empty() ? std::string() : cache_root + "download/ceche/";
}

std::string GetAppCacheFolder(std::uint64_t appId) {
  const std::string cache = GetCacheFolder();
  return cache.empty() ? std::string() : cache + std::to_string(appId) + "/";
}

std::string GetTaskStatusFilePath(std::uint64_t appId) {
  const std::string folder = GetAppCacheFolder(appId);
  // For app 42: "<root>download/ceche/42/42.status", its folder made as a side effect.
  if (folder.empty() || !make_folder(folder)) return {};
  return folder + std::to_string(appId) + ".status";
}

std::string GetUpdateStatusFilePath(const std::string& version, std::uint64_t appId) {
  const std::string cache = GetCacheFolder();
  // The version becomes one folder name, so one with a separator or equal to ".." yields no path.
  if (cache.empty() || version.empty() || version.find_first_of("/\\") != std::string::npos || version == "..") {
    return {};
  }
  const std::string folder = cache + std::to_string(appId) + "/update/" + version + "/";
  if (!make_folder(folder)) return {};
  return folder + std::to_string(appId) + ".status";
}

std::string FetchTorrent(std::uint64_t appId, const std::string& url) {
  const std::string folder = GetAppCacheFolder(appId);
  if (folder.empty() || !make_folder(folder)) return {};
  std::string segment = url;
  std::replace(segment.begin(), segment.end(), '\\', '/');
  segment = segment.substr(segment.rfind('/') + 1);
  segment = segment.substr(0, segment.find_first_of("?#"));
  // Without a usable file name nothing local can be reused, and the torrent is always downloaded.
  if (!segment.empty() && segment != "." && segment != "..") {
    const std::string path = folder + segment;
    if (IsTorrentFileValid(path)) return path;
    // What lies there is no torrent (a server's error page, a cut file):
    // fetched again, as the server may serve the torrent by now.
    std::error_code ec;
    fs::remove(path, ec);
  }
  // The name download_file returns is relative to the folder; an empty one is a failed fetch.
  const std::string name = Trel::download_file(url, folder);
  return name.empty() ? std::string() : folder + name;
}

bool DownloadTorrent(DownloadTaskInfo& task, const std::string& url) {
  std::string path = FetchTorrent(task.appId, url);
  if (path.empty()) return false;
  task.torrentFilePath = std::move(path);
  return true;
}

void SetSeedServers(DownloadTaskInfo& task, std::set<std::string> servers) { task.seedServers = std::move(servers); }

void DeleteFiles(DownloadTaskInfo& task) {
  const int status = task.status;
  const bool payloadIsInstalled =
      status == taskCompleted || status == taskInstalling || status == taskSaveDateDownloading;
  if (payloadIsInstalled) {
    // The files downloaded are the game itself: keep them, drop the kit's state.
    if (task.IsStarted()) task.Release(kReleaseDropStatus);
    std::error_code ec;
    // Only the app's cache folder (torrent, status file) is removed; the download folder is left
    // alone.
    if (const std::string folder = GetAppCacheFolder(task.appId); !folder.empty()) fs::remove_all(folder, ec);
    return;
  }
  if (task.IsStarted()) {
    task.Release(kReleaseDeleteFiles);
    return;
  }
  // An unstarted task can remove files only through a kit download, which needs both the torrent
  // and the folder.
  if (task.torrentFilePath.empty() || task.downloadToFolder.empty()) return;
  // Started on the same torrent, folder and status file just so that its release in delete mode
  // removes the task's data.
  BitTorrentDownLoader temporary;
  temporary.sourcePath = task.torrentFilePath;
  if (temporary.Start(task.downloadToFolder.c_str(), GetTaskStatusFilePath(task.appId).c_str(), nullptr)) {
    temporary.Release(kReleaseDeleteFiles);
  }
}

void WriteTaskJson(JsonWriter& writer, const DownloadTaskInfo& task, bool forDisplay) {
  writer.StartObject();
  task_json::WriteMembers(writer, task, forDisplay ? task_json::Form::display : task_json::Form::stored, true);
  writer.EndObject();
}

void WriteTaskJsonMembers(JsonWriter& writer, const DownloadTaskInfo& task, bool forDisplay) {
  task_json::WriteMembers(writer, task, forDisplay ? task_json::Form::display : task_json::Form::stored, false);
}

std::string TaskInfoToJson(const DownloadTaskInfo& task) { return task_json::ToText(task, task_json::Form::stored); }

std::string TaskInfoToDisplayJson(const DownloadTaskInfo& task) {
  return task_json::ToText(task, task_json::Form::display);
}

DownloadTaskPtr TaskInfoFromJson(const std::string& text) { return task_json::FromText(text); }

int GetKitState(const DownloadTaskInfo& task) {
  auto kit = bt::current_kit();
  // No kit or no handle reads as Stopped, so GetTaskProgress keeps status 2 as it is.
  if (!kit || task.kitHandle == 0) return static_cast<int>(bt::KitState::Stopped);
  return static_cast<int>(kit->GetState(task.kitHandle));
}

bool IsSafeProjectName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Bytes below 0x20 are control characters.
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
  });
}

SeedTarget SeedTargetOf(const DownloadTaskInfo& task) {
  SeedTarget target;
  target.appId = task.appId;
  target.packageId = task.packageId;
  target.type = task.type;
  target.fromPackageId = task.fromPackageId;
  target.postfix = task.postfix;
  target.setupExePath = task.setupExePath;
  target.seedServers = task.seedServers;
  return target;
}

std::int64_t NowTicks() {
  using namespace std::chrono;
  // system_clock nanoseconds divided by 100 give 100 ns ticks since 1970: one second is 10,000,000
  // ticks.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}
