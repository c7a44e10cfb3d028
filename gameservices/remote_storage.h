#pragma once
// The client core's side of the cloud saves: the platform's cloud-save
// record of an app, the comparison of the local save folder with it, and the
// starts of Stovra that move the archive. Bus calls: kGetRemoteStorage,
// kRemoteStorageUp, kRemoteStorageDown; Stovra's "upload done" report
// (kRemoteStorageProgress with status 8) writes the new record.
//
// The games library and the starting of programs come through one small
// interface each (RemoteStorage::Parts); the process's storage is wired to
// ProductLibrary::GetInstance and to processes of their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/message_bus.h"
#include "foundation/ravo_message.h"

class AppInformation;

struct RemoteStorageInfo {
  std::uint64_t appId = 0;
  std::string fileType;
  std::string checksum;
  std::string timestamp;  // server time as local "%Y-%m-%d %H:%M:%S"
  std::int64_t fileModifyTime = 0;
  std::string uploader;   // deciphered host name
};

struct SaveSyncState {
  std::int64_t localFileModifyTime = 0;
  RemoteStorageInfo remote;
  bool isSaveModifyTimeAmbiguity = false;  // the local save is newer than the cloud's
};

enum class StorageTargetType : int { Upload = 1, Download = 2 };

RemoteStorageInfo GetRemoteStorageInfo(std::uint64_t appId, const std::string& fileType);
bool PostRemoteStorageInfo(std::uint64_t appId, const std::string& fileType, const std::string& checksum,
                           std::int64_t fileModifyTime, const std::string& uploader);
std::string RemoteStorageInfoToJson(const RemoteStorageInfo& info);

class RemoteStorage {
 public:
  using exit_callback = std::function<void(bool started, int exit_code)>;
  // What the cloud saves need of the components around them: one small
  // interface per part, given by pointer in `Parts`; each outlives the
  // storage. The calls come from the bus handlers' threads (the local API's,
  // a bus worker) and the game launch's.

  // The games library.
  class Games {
   public:
    virtual ~Games() = default;
    // The app's record; null for an unknown app.
    virtual std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) = 0;
  };
  // Starts the transfer program.
  class Programs {
   public:
    virtual ~Programs() = default;
    // Starts the program with its arguments and `input` as its standard
    // input (the run's secrets); `done` is called once it ends. False when it
    // did not start (and `done` is not called).
    virtual bool Start(const std::vector<std::string>& argv, const std::string& input, exit_callback done) = 0;
  };

  // Null: the part is not there, and what needs it fails with a line in the
  // log (no games: every app is unknown; no programs: no transfer starts).
  struct Parts {
    Games* games = nullptr;
    Programs* programs = nullptr;
    // Folder that holds the client's programs, ending with "/".
    std::string clientFolder;
  };

  static RemoteStorage& GetInstance();  // the first call runs Init
  RemoteStorage(Parts parts, Trel::bus::ravo_bus& bus);
  ~RemoteStorage();
  RemoteStorage(const RemoteStorage&) = delete;
  RemoteStorage& operator=(const RemoteStorage&) = delete;

  void Init();  // registers the bus handlers

  SaveSyncState GetSaveSyncState(std::uint64_t appId);
  static std::string SaveSyncStateToJson(const SaveSyncState& state);
  bool UploadSaveData(std::uint64_t appId);
  bool RestoreSaveData(std::uint64_t appId);
  bool DownloadSaveData(std::uint64_t appId, exit_callback done);
  bool StartRemoteStorageTask(std::uint64_t appId, const std::string& targetPath, StorageTargetType type,
                              exit_callback done = {});
  // One element per option, so no value can add another option. The token
  // is never among them ("--token=-"): a command line is readable by every
  // local user.
  static std::vector<std::string> BuildCommandLine(std::uint64_t appId, std::uint64_t ravoId,
                                                   const std::string& encodedPath, int targetType);
  // Stovra's standard input: "token=", "nonce=" (the run's ticket) and, for
  // a download, "checksum=" (the cloud record's archive MD5) lines.
  static std::string BuildRunInput(const std::string& token, const std::string& nonce, const std::string& checksum);
  // Stovra's report: an upload that completed becomes the cloud record.
  void OnProgressReport(std::uint64_t appId, const std::string& report);
  // The transfer program: "bin/stovra.exe", "bin/stovra" or "Stovra" in the
  // client folder, the first that exists; "" when none does.
  std::string StovraPath() const;

 private:
  std::string SaveFolder(const AppInformation& app) const;
  // The app's record; null for an unknown app or without the games library.
  std::shared_ptr<AppInformation> FindApp(std::uint64_t appId);

  Parts parts_;
  std::atomic<bool> toldGames_{false};
  Trel::bus::ravo_bus& bus_;
  bool registered_ = false;
};
