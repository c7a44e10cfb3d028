#pragma once
// BitTorrentDownLoader: one torrent's download through the process's
// BitTorrent kit (bt::current_kit). The task record derives from it, so every
// download task is its own downloader.
//
// Not thread-safe on its own: the owner (the task manager) calls it under its
// task lock. The kit calls the relocation and HTTP-error callbacks on its own
// thread; they touch only atomics and the error callback.

#include "download/bt_kit.h"
#include "download/downloader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How the stall watch waits between status-file checks; tests make it short.
struct DownloaderTiming {
  std::chrono::milliseconds statusPoll{500};
  int statusPolls = 7;  // Release gives the status file at most statusPoll x statusPolls
};

// The download proxy for stalled HTTP seeds. Its address and account come
// from the deployment settings ("DownloadProxyHost", "DownloadProxyPort",
// "DownloadProxyUser", "DownloadProxyPassword"); with no host the stall watch
// never switches to a proxy.
bt::ProxySettings DownloadProxyFromSettings();

// The replacement's progress as CheckState reports it while piece data is
// being copied into an installed game (ReplacePieces).
enum class ReplaceState : int {
  Replacing = 1,     // CheckState 1
  ReplaceAgain = 2,  // CheckState 2: fetch the pieces again, then replace again
  Replaced = 3,      // CheckState 3: the replacement is finished
  Failed = 4,        // CheckState 4
};

class BitTorrentDownLoader : public IDownloader {
 public:
  using ErrorReportCallback =
      std::function<void(int fileIndex, const char* filePath, const char* url, const char* message,
                         const char* response)>;

  BitTorrentDownLoader();
  // Releases a running download as Release(0) does (status file kept).
  ~BitTorrentDownLoader() override;

  BitTorrentDownLoader(const BitTorrentDownLoader&) = delete;
  BitTorrentDownLoader& operator=(const BitTorrentDownLoader&) = delete;

  int GetType() override { return 0; }
  // Start(saveFolder, statusFile, rootName): downloads the torrent at
  // sourcePath into saveFolder, its root folder named rootName (null or ""
  // for the torrent's own name), going on from statusFile when it holds a
  // status. False (and nothing made) when saveFolder is empty or the kit
  // refuses the torrent.
  bool Start(const char* saveFolder, const char* statusFile, const char* rootName) override;
  bool IsStarted() override { return kitHandle != 0; }
  // Release(mode): 0 saves the status file and keeps the data; 1 keeps the
  // data and drops the status file (a finished download); 2 and 3 delete the
  // downloaded files; 4 saves the status file and keeps the data (quit).
  // Any other mode is treated as 0. Returns the kit's result, 0 without a
  // download.
  int Release(int mode) override;
  bool IsPaused() override;
  void Pause() override;
  void Resume() override;
  int CheckState(bool releaseWhenDone) override;
  void Update() override;
  float GetPercentDone() override { return downloadLog.percent; }
  std::uint64_t GetFileSize() override;
  std::uint64_t GetDownloadedSize() override { return downloadLog.downloadedBytes; }
  std::uint64_t GetUploadedSize() override;
  int GetDownloadSpeed() override;  // KB/s
  int GetUploadSpeed() override;    // bytes per second
  std::uint64_t GetHandle() override { return kitHandle; }
  // Starts as Start does, then fetches only the files named in `files`
  // (paths relative to the root folder, "/" or "\\" separated, matched
  // exactly and case-sensitively).
  virtual bool StartWithFilePriorities(const char* saveFolder, const char* statusFile, const char* rootName,
                                       const std::vector<std::string>& files);

  // Starts a download of only the pieces whose byte in pieceMap is 0 (the map
  // of a piece check) into folder, without a status file.
  bool StartPieceDownload(const char* folder, const std::vector<std::uint8_t>& pieceMap);
  // Copies the given pieces of this download into the installed files under
  // folder; CheckState then follows the replacement (ReplaceState). An empty
  // list is true at once.
  bool ReplacePieces(const char* folder, const std::vector<int>& pieces);
  // The size of the wanted files in bytes.
  std::uint64_t GetWantedSize();
  // The replacement's state; meaningful while replacingPieces is set.
  ReplaceState GetReplaceState();

  void SetTiming(DownloaderTiming timing) { timing_ = timing; }

  int startPaused = 0;             // set before Start
  std::atomic<bool> relocated{false};
  bool replacingPieces = false;
  float lastPercent = 0;
  float stallTicks = 0;            // idle updates; the replacement's done/total while replacing
  std::uint64_t totalSize = 0;
  std::uint64_t wantedSize = 0;
  int errorResumes = 0;
  std::string lastError;
  ErrorReportCallback errorReportCallback;

  // The idle updates after which a redirected, nearly finished download
  // moves its HTTP seeds to the download proxy.
  static constexpr float kStallTicks = 121.0f;
  // Kit errors answered with a restart before CheckState reports failure.
  static constexpr int kMaxErrorResumes = 5;

 private:
  bool CreateDownloader(const bt::DownloaderParams& params, bool withCallbacks);
  void SwitchProxyOff();
  void MoveSourcesToProxy();

  std::shared_ptr<bt::Kit> kit_;  // the kit this download runs on
  // The HTTP-error callback as the kit's thread sees it: refreshed from
  // errorReportCallback at every Start and Update.
  struct ErrorForward {
    std::mutex mutex;
    ErrorReportCallback callback;
  };
  std::shared_ptr<ErrorForward> errorForward_;
  DownloaderTiming timing_;
  std::shared_ptr<std::atomic<float>> replaceShared_;
};

// Whether the kit's proxy is on for HTTP seeds (one flag for the process).
bool DownloadProxyActive();

// Whole megabytes (each file's size >> 20, summed) of the files of the
// torrent that `files` selects as StartWithFilePriorities does; 0 when the
// torrent cannot be read.
int CountWantedMegabytes(const std::string& torrentFile, const std::string& rootName,
                         const std::vector<std::string>& files);
// Whether the kit can read the torrent file; a file it cannot read is not logged.
bool IsTorrentFileValid(const std::string& path);
// Starts the process's BitTorrent kit (LibtorrentKit) with the deployment's
// settings, unless one is already installed. entryName names the program.
void StartDownloadKit(const std::string& entryName);
