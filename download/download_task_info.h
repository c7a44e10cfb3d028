#pragma once
// One download task of one game: the platform's package record, where it
// downloads and installs, its progress figures and its status. The task is
// itself the game's BitTorrent downloader, so the kit works on this object.
//
// Threads: the task worker refreshes the figures under the manager's task
// mutex; install threads write `status` and the unpack figure while the worker
// and the local API read them, so those are atomic. `speedHistory` has its own
// lock.

#include "download/bit_torrent_downloader.h"
#include "download/download_nodes.h"
#include "download/source_watch.h"
#include "webapi/platform_records.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

enum TaskType : std::int32_t {
  kTaskLooseFiles = 0,    // the game's files as they are
  kTaskRecheck = 1,       // re-check of an installed game
  kTaskPatch = 4,         // patch update
  kTask7z = 5,            // 7z archive in ".7z.001" volumes
  kTaskMissingFiles = 6,  // files a patch left missing
};

enum TaskStatus : std::int32_t {
  preDownloading = 0,
  requestDownloadData = 1,
  taskDownloading = 2,
  taskWaiting = 3,
  taskCompleted = 4,
  taskAppHasUpdate = 5,
  taskAppUpdateCheckingFiles = 6,
  taskAppCheckingFilesFinish = 7,
  taskAppCheckingFilesFinishHasLostFiles = 8,
  taskPiecesDownloading = 9,
  taskInReplacePiecesProcess = 10,
  taskDownloadReplaced = 11,
  taskDownloadWaitReplace = 12,
  taskUnziping = 13,
  taskInstalling = 14,
  taskDownloadDiffPack = 15,
  taskPatchUnziping = 16,
  taskPatchInstalling = 17,
  taskInstallDiffFinish = 18,
  taskPatchRechecking = 19,
  taskPatchCompleted = 20,
  taskSaveDateDownloading = 21,
  task7ZipFileNotFoundError = 22,
  taskSpecifiedFilesDownloading = 23,
  taskDownloadCheckingFiles = 24,  // shown only, in place of 2
  taskDownloadHasError = 25,       // shown only, in place of 2
};

// The last 60 download-speed samples.
class SpeedHistory {
 public:
  void Add(std::int32_t sample);
  // Sum over count (unsigned division); 0 without samples.
  std::uint32_t Average() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::int32_t, 60> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

struct DownloadTaskInfo : BitTorrentDownLoader, PackageRecord {
  DownloadTaskInfo() = default;
  // A task for the package the platform described.
  explicit DownloadTaskInfo(const PackageRecord& package) : PackageRecord(package) {}
  ~DownloadTaskInfo() override;

  // The base start; the task's package size becomes the torrent's own size.
  bool Start(const char* saveFolder, const char* statusFile, const char* rootName) override;
  // The base refresh, then the task's figures.
  void Update() override;

  std::string torrentFilePath;
  std::string downloadToFolder;  // ends with "/"
  std::string installToFolder;   // the library's "apps/" folder, ends with "/"
  std::string completedTime;     // "%Y-%m-%d %H:%M:%S", local time
  std::int64_t startTime = 0;    // 100 ns ticks since 1970
  bool recheckReport = false;
  std::int64_t downloadedKB = 0;
  std::atomic<float> percent{0};
  std::int32_t speedKB = 0;
  std::vector<std::int32_t> missingPieces;
  std::vector<std::uint8_t> pieceMap;
  SpeedHistory speedHistory;
  std::atomic<float> unzipPercent{0};  // the unpack estimate while installing
  std::atomic<std::int32_t> status{preDownloading};
  std::set<std::string> seedServers;
  // Paused by the user: the task waits (status 3) and nothing but the user's
  // resume starts it again, neither an install's end nor a restart.
  std::atomic<bool> paused{false};
  // Failed kit starts in a row (manager's lock); the queue skips the task
  // after a few until the user resumes it.
  int startFailures = 0;
  // The info hash of the torrent (hex), known from the task's first start
  // on (manager's lock): the kit runs one download per torrent, so a task
  // waits while another task's download holds the same one.
  std::string torrentHash;
  // Whether its sources serve it (manager's lock): the worker fails a
  // download that has received nothing for a while; the kit's thread
  // reports each failing source, which is logged once.
  download::SourceWatch sourceWatch;
  std::shared_ptr<download::SourceFailures> sourceFailures;
};

using DownloadTaskPtr = std::shared_ptr<DownloadTaskInfo>;

// BitTorrentDownLoader::Release modes as the task engine uses them.
inline constexpr int kReleaseSaveStatus = 0;  // keep data and status file
inline constexpr int kReleaseDropStatus = 1;  // keep data, drop the status file (finished)
inline constexpr int kReleaseDeleteFiles = 3; // delete the downloaded data
inline constexpr int kReleaseQuitting = 4;    // keep data, save the status file (quit)

// The kit's state of the task's download (bt::KitState), Stopped without one.
int GetKitState(const DownloadTaskInfo& task);
// What the seed-source code reads of a task.
SeedTarget SeedTargetOf(const DownloadTaskInfo& task);

// A project name from the platform names one folder inside the library's:
// not empty, no separator, drive colon, control character or "."/"..".
bool IsSafeProjectName(const std::string& name);

// The status word; "" outside 0..25.
const std::string& TaskStatusName(std::int32_t status);
bool IsTaskInProgress(const DownloadTaskInfo& task);
bool IsTaskInUpdatePhase(const DownloadTaskInfo& task);
// The shown percent and status; false when the task is in neither group.
bool GetTaskProgress(const DownloadTaskInfo& task, float& percent, std::int32_t& shownStatus);

// Task files below the first library folder's "download/ceche/".
void SetTaskCacheRoot(std::string libraryFolder);  // the first library folder
std::string GetCacheFolder();
std::string GetAppCacheFolder(std::uint64_t appId);
std::string GetTaskStatusFilePath(std::uint64_t appId);  // "" when the folder cannot be made
std::string GetUpdateStatusFilePath(const std::string& version, std::uint64_t appId);

// Uses a valid torrent already in the app's cache folder, else fetches it.
bool DownloadTorrent(DownloadTaskInfo& task, const std::string& url);
// The same without the task: the torrent's path, "" when there is none.
std::string FetchTorrent(std::uint64_t appId, const std::string& url);
void SetSeedServers(DownloadTaskInfo& task, std::set<std::string> servers);
// Removes what the kit downloaded. A completed or installing task keeps its
// payload (for loose files it is the installed game): only the kit's own
// state (status file, torrent) goes.
void DeleteFiles(DownloadTaskInfo& task);

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
void WriteTaskJson(JsonWriter& writer, const DownloadTaskInfo& task, bool forDisplay);
void WriteTaskJsonMembers(JsonWriter& writer, const DownloadTaskInfo& task, bool forDisplay);
std::string TaskInfoToJson(const DownloadTaskInfo& task);            // the stored form
std::string TaskInfoToDisplayJson(const DownloadTaskInfo& task);     // the form the UI sees
DownloadTaskPtr TaskInfoFromJson(const std::string& text);           // null when not JSON

// 100 ns ticks since 1970 of now.
std::int64_t NowTicks();
