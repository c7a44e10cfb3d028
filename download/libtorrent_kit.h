#pragma once
// LibtorrentKit: the BitTorrent kit on libtorrent-rasterbar 2.0.
//
// One lt::session. Peers speak TCP only (uTP off); DHT, local peer discovery,
// UPnP and NAT-PMP are off unless KitSettings turns them on. Speed limits
// apply to every peer and web seed, loopback and LAN included (libtorrent
// exempts local peers by default). Status files are libtorrent resume data
// (write_resume_data_buf), written atomically by the alert thread.
//
// Threads: libtorrent's own, plus one alert thread owned here (status files,
// HTTP-error and relocation callbacks, the change listener, error texts) and
// one thread per piece replacement; Shutdown (and the destructor) stops and
// joins them all.
//
// Not provided by libtorrent and therefore no-ops: the half-open connection
// limit (gone in 2.0) and the sessions per HTTP source (libtorrent keeps one
// connection per web seed).

#include "download/bt_kit.h"

#include <memory>

namespace bt {

class LibtorrentKit : public Kit {
 public:
  explicit LibtorrentKit(const KitSettings& settings);
  ~LibtorrentKit() override;

  LibtorrentKit(const LibtorrentKit&) = delete;
  LibtorrentKit& operator=(const LibtorrentKit&) = delete;

  // The TCP port peers reach this kit on (0 when it does not listen).
  int ListenPort() const;
  // Connects a downloader to a peer at once (tests, benchmarks); trackers do
  // this in normal use.
  void ConnectPeer(KitHandle h, const std::string& address, int port);

  void SetDownloadSpeedLimit(int bytesPerSecond) override;
  void SetUploadSpeedLimit(int bytesPerSecond) override;
  void SetMaxTotalConnections(int count) override;
  void SetMaxHalfOpenConnections(int count) override;
  void SetProxy(const ProxySettings& proxy) override;
  void SetChangeListener(ChangeListener listener) override;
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

  // The largest torrent or status file the kit reads.
  static constexpr std::size_t kMaxTorrentBytes = 64u << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bt
