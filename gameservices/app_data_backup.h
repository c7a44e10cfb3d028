#pragma once
// Save-data backup to the document service: a game's save folder zipped
// into a local backup archive and uploaded, the stored archives listed, and
// the save folder restored from the newest stored archive or from the local
// one. One task runs at a time, on the backup's own thread; its progress can
// be polled and its end is posted as kCloudArchiveTaskResult.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/message_bus.h"
#include "foundation/ravo_message.h"

class AppInformation;

enum class CloudArchiveStatus : int {
  DoNotAllow = 0, NoProcess, Processing, IndexError, InvalidApp, StandByProcess, BackupProcessBegin,
  BackupProcessing, RestoreProcessBegin, RestoreProcessing, RestoreFromLocalBegin, RestoreFinishing,
  BackupCompleted, RestoreCompleted, RestoreFromLocalCompleted, BackupFailed, RestoreDownloadFailed,
  RestoreChecksumFailed, RestoreUnzipFailed, RestoreFromLocalFailed, SavedataNotFoundOrEmpty,
};
// "DoNotAllow" outside 0-20.
const char* CloudArchiveStatusName(int status);

struct CloudBackupEntry {
  std::string url;
  std::string backupTime;
  std::string checksum;
};

struct BackupDataInfo {
  std::vector<CloudBackupEntry> cloud;  // newest first
  std::string localUrl;
  std::string localBackupTime;          // "%d-%02d-%02d %02d:%02d"
};

std::string BackupDataInfoToJson(const std::shared_ptr<BackupDataInfo>& info);
// The path's last-write time as local "%d-%02d-%02d %02d:%02d"; "" when missing.
std::string GetLastWriteTime(const std::string& path);
// Lower-case MD5 of the file, read in blocks; "" when it cannot be read.
std::string FileMd5Hex(const std::string& path);

// Archives of this size or more are not uploaded.
inline constexpr std::uint64_t kMaxBackupBytes = 267386880;  // 255 MiB

// What the backup needs of the components around it: one small interface per
// part, given by pointer in `BackupParts`; each outlives the backups. The
// calls come from the bus handlers' threads (the local API's): the user when
// a backup object is made for an app, the games library when a task starts.
struct BackupParts {
  // The games library.
  class Games {
   public:
    virtual ~Games() = default;
    // The app's record; null for an unknown app (its tasks end "InvalidApp").
    virtual std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) = 0;
  };
  // The signed-in user.
  class User {
   public:
    virtual ~User() = default;
    // The user's encodeId; "" when nobody is signed in.
    virtual std::string EncodeId() const = 0;
  };

  // Null: the part is not there, and the log names it. No games: every app
  // is unknown; no user: the document service is asked with an empty user.
  Games* games = nullptr;
  const User* user = nullptr;
  std::string cacheFolder;  // ends with "/"
};

class AppDataBackup {
 public:
  AppDataBackup(std::uint64_t appId, BackupParts parts, Trel::bus::ravo_bus& bus);
  ~AppDataBackup();  // waits for a running task

  std::uint64_t appId() const { return appId_; }
  bool busy() const { return busy_.load(); }
  CloudArchiveStatus status() const { return status_.load(); }
  float progress() const { return progress_.load(); }
  std::string ProgressJson() const;

  std::shared_ptr<BackupDataInfo> GetBackupInfo();
  bool BackupToCloud();
  bool RestoreFromCloud(int unused);
  bool RestoreFromLocal();

  bool ToCloud(const std::string& archive);
  bool RequestBackupDataDownloadUrl();
  bool LoadLocalInfo();
  std::string BackupLocal(const std::string& saveFolder);
  std::string LocalArchivePath() const;

 private:
  enum class task { backup, restore_cloud, restore_local };
  bool Start(task kind);
  void Run(task kind, std::string saveFolder);
  void Finish();
  void Post(CloudArchiveStatus status);
  void SetStatus(CloudArchiveStatus s) { status_.store(s); }

  const std::uint64_t appId_;
  const BackupParts parts_;
  const std::string userId_;
  Trel::bus::ravo_bus& bus_;
  std::atomic<CloudArchiveStatus> status_{CloudArchiveStatus::NoProcess};
  std::atomic<float> progress_{0};
  std::atomic<bool> busy_{false};
  std::mutex infoMutex_;  // guards info_ (a copy is handed out)
  std::shared_ptr<BackupDataInfo> info_ = std::make_shared<BackupDataInfo>();
  std::mutex threadMutex_;  // guards task_; never held with infoMutex_
  std::thread task_;
};

class AppDataBackupWrapper {
 public:
  static AppDataBackupWrapper& GetInstance();
  AppDataBackupWrapper(BackupParts parts, Trel::bus::ravo_bus& bus);
  static void Init();  // GetInstance: registers the bus handlers once
  void RegisterHandlers();

  // The app's backup object; null while another app's task runs (that app's
  // state must not be answered as this one's).
  std::shared_ptr<AppDataBackup> GetBackup(std::uint64_t appId);

 private:
  BackupParts parts_;
  Trel::bus::ravo_bus& bus_;
  std::mutex mutex_;
  std::shared_ptr<AppDataBackup> current_;  // guarded by mutex_
};
