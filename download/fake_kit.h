#pragma once
// FakeKit: a BitTorrent kit without a network, for tests of the download
// engine and the task engine. Torrents are registered by path; each
// downloader is a record a test reads and scripts (state, figures, pieces,
// replacement result) and that records every call made on it.
//
//   auto kit = std::make_shared<bt::FakeKit>();
//   bt::install_kit(kit);
//   kit->AddTorrent("/t/game.torrent", {.name = "game", .totalSize = 100, .files = {{"game/a", 100}}});
//   ... start a downloader on "/t/game.torrent" ...
//   kit->At(h).state = bt::KitState::Finished;

#include "download/bt_kit.h"

#include <map>
#include <mutex>
#include <utility>

namespace bt {

class FakeKit : public Kit {
 public:
  struct Downloader {
    DownloaderParams params;
    TorrentContents torrent;
    KitState state = KitState::Queued;
    bool paused = false;
    DownloaderInfo info;  // returned by GetInfo with `state` filled in
    std::string lastError;
    std::vector<std::string> httpSources;
    std::vector<std::string> trackers;
    std::vector<int> pendingPriorities;  // SetFilePriority
    std::vector<int> priorities;         // after ApplyPriorities
    int maxSessionsPerHttp = 0;
    int pauseCalls = 0, resumeCalls = 0, resumeAfterErrorCalls = 0, saveCalls = 0, applyCalls = 0;
    int savingPolls = 0;  // IsSavingStatus answers true this many more times
    std::optional<std::vector<std::uint8_t>> pieces;
    bool acceptReplace = true;
    std::vector<int> replacedPieces;
    std::string replaceFolder;
    ReplaceProgress replaceProgress;
    ReplaceResult replaceResult = ReplaceResult::Replacing;
    RelocationCallback relocated;
    HttpErrorCallback httpError;
  };
  struct ReleaseCall {
    KitHandle handle;
    ReleaseFlag flag;
  };

  void AddTorrent(const std::string& path, TorrentContents contents);

  // The live record of a downloader (also after release, for inspection).
  Downloader& At(KitHandle h);
  KitHandle LastHandle() const;

  // Everything below is recorded for tests to read.
  std::vector<ReleaseCall> releases;
  std::vector<ProxySettings> proxyCalls;
  int downloadLimit = 0, uploadLimit = 0, maxConnections = 0, maxHalfOpen = 0;
  bool shutDown = false;
  int createCalls = 0;

  void SetDownloadSpeedLimit(int bytesPerSecond) override;
  void SetUploadSpeedLimit(int bytesPerSecond) override;
  void SetMaxTotalConnections(int count) override;
  void SetMaxHalfOpenConnections(int count) override;
  void SetProxy(const ProxySettings& proxy) override;
  void Shutdown() override;

  KitHandle CreateDownloader(const DownloaderParams& params) override;
  void SetCallbacks(KitHandle h, RelocationCallback relocated, HttpErrorCallback httpError) override;
  void SetMaxSessionsPerHttpSource(KitHandle h, int count) override;
  int GetFileCount(KitHandle h) override;
  std::string GetFilePath(KitHandle h, int index) override;
  void SetFilePriority(KitHandle h, int index, int priority) override;
  void ApplyPriorities(KitHandle h) override;
  void Pause(KitHandle h) override;
  void Resume(KitHandle h) override;
  void ResumeAfterError(KitHandle h) override;
  bool IsPaused(KitHandle h) override;
  KitState GetState(KitHandle h) override;
  std::string GetLastError(KitHandle h) override;
  DownloaderInfo GetInfo(KitHandle h) override;
  void SaveStatusFile(KitHandle h) override;
  bool IsSavingStatus(KitHandle h) override;
  int Release(KitHandle h, ReleaseFlag flag) override;
  void AddHttpSource(KitHandle h, const std::string& url) override;
  void RemoveHttpSource(KitHandle h, const std::string& url) override;
  std::vector<std::string> GetHttpSources(KitHandle h) override;
  void AddTracker(KitHandle h, const std::string& url) override;
  int GetPieceCount(KitHandle h) override;
  std::optional<std::vector<std::uint8_t>> GetPieceStatus(KitHandle h) override;
  void Recheck(KitHandle h) override;
  bool ReplacePieceData(KitHandle h, const std::vector<int>& pieces, const std::string& targetFolder,
                        ReplaceProgress progress) override;
  ReplaceResult GetReplaceResult(KitHandle h) override;
  std::optional<TorrentContents> OpenTorrent(const std::string& path, std::string* why) override;

 private:
  Downloader* Live(KitHandle h);  // null when unknown or released

  mutable std::recursive_mutex mutex_;
  std::map<std::string, TorrentContents> torrents_;
  std::map<KitHandle, Downloader> downloaders_;
  std::map<KitHandle, bool> released_;
  KitHandle next_ = 1;
};

}  // namespace bt
