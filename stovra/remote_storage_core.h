#pragma once
// One cloud-save transfer: the save folder packed and put into the object
// store, or the archive got and unpacked over the save folder, then one
// report to the client core's local API ("/remotestorageprogress").
//
// Credentials come from the client core ("/oss") for the user and token the
// run was given. The report carries the run's ticket. An archive is checked
// against its MD5 both ways: an upload against the storage's ETag of what it
// received, a download against the ETag and the cloud record's checksum
// before anything is unpacked. A download is unpacked beside the save folder
// and swapped in whole; the replaced folder stays as "<folder>.bak".

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "stovra/remote_storage_options.h"
#include "webapi/object_store.h"

// The report's status numbers; the names are its "statusStr".
enum RemoteStorageStatus : int {
  DoNotAllow = 0,
  UploadCompleted = 8,
  RestoreCompleted = 12,
  UploadFailed = 13,
  RestoreDownloadFailed = 14,
  RestoreChecksumFailed = 15,
  RestoreUnzipFailed = 16,
};
// The name of a status number; "DoNotAllow" outside 0-17.
const char* RemoteStorageStatusName(int status);

class RemoteStorageCore {
 public:
  // port: the client core's local API; data_folder: ends with "/".
  RemoteStorageCore(const RemoteStorageOptions& options, int port, std::string data_folder, bool allow_http_storage);

  // Target type 1 uploads, 2 downloads: the status reported; -1 for any
  // other type (nothing is done).
  int Run();
  int Upload();
  int Download();

  Trel::AliOSSConfig RequestCredentials() const;
  // "<data>cache/<appId>/<ravoId>/savedata.zip", its folders created.
  std::string GetArchivePath() const;
  std::string ObjectKey() const;
  // fileModifyTime (the packed save's newest write time) is sent when not 0.
  void ReportProgress(int status, int percent, const std::string& checksum, std::int64_t fileModifyTime = 0) const;
  bool OnTransferProgress(std::uint64_t transferred, std::uint64_t total);

  int progress_per_mille() const { return perMille_.load(); }

 private:
  // Credentials, then the put or get of the archive; nothing (after the
  // "DoNotAllow" report) when the client core gave no credentials.
  std::optional<Trel::ObjectStoreResult> Transfer(bool put, const std::string& archive);

  std::uint64_t ravoId_;
  std::uint64_t appId_;
  std::string token_;
  std::string nonce_;
  std::string expectedChecksum_;
  std::string targetPath_;
  int targetType_;
  std::string fileType_ = "save";
  int port_;
  std::string dataFolder_;
  bool allowHttpStorage_;
  std::atomic<int> perMille_{0};
  std::atomic<std::int64_t> totalBytes_{0};
  std::atomic<std::int64_t> transferredMB_{0};
};

// Upper-case MD5 of the file's content; "" when it cannot be read.
std::string GetFileMd5(const std::string& path);
// Whether a digest from elsewhere (an ETag, a record's checksum) names the
// same MD5, letter case aside. An ETag that is no plain MD5 (the storage's
// form for objects put in parts) says nothing and passes.
bool SameMd5(const std::string& md5, const std::string& other);
bool EtagMatches(const std::string& md5, const std::string& etag);

// Restores the save folder from an archive whose top entry is the folder's
// own name; entries outside it are refused and the folder stays as it was.
bool UnzipIntoParentFolder(const std::string& archive, const std::string& save_folder);
