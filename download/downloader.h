#pragma once
// IDownloader: the common interface of the download engines
// (BitTorrentDownLoader for a torrent, HttpFtpDownloader for one HTTP or FTP
// file), and DownloadInfoLog, the statistics record of a BitTorrent download.

#include <cstdint>
#include <functional>
#include <string>

// The figures of one BitTorrent download, refreshed by every Update and
// reported once when the download is released. The member order is fixed:
// the statistics report reads the members by position.
struct DownloadInfoLog {
  std::int32_t state = 0;           // kit state (bt::KitState)
  std::int32_t kitValue1 = 0;       // peers connected
  std::int32_t kitValue2 = 0;       // download limit, bytes per second (read as the speed limit)
  std::int32_t kitValue3 = 0;       // seeds connected
  std::uint32_t downloadSpeed = 0;  // KB/s (bytes per second >> 10)
  std::uint32_t uploadSpeed = 0;    // bytes per second
  std::uint32_t maxDownloadSpeed = 0;  // highest download speed seen, bytes per second
  std::uint32_t maxUploadSpeed = 0;    // highest upload speed seen, bytes per second
  std::uint32_t slowUpdates = 0;    // updates with a download speed below 102400 B/s
  std::uint32_t downloadingUpdates = 0;  // updates in kit state 3
  float percent = 0;
  std::int32_t kitValue4 = 0;
  std::int32_t kitValue5 = 0;
  std::int32_t reserved = 0;
  std::uint64_t downloadedBytes = 0;
  std::uint64_t uploadedBytes = 0;
  // The kit's six counters (bt::DownloaderInfo, in its order): bytes of the
  // wanted pieces, wanted bytes done, bytes from HTTP seeds, bytes since the
  // downloader was created, bytes of the wanted files, total size.
  std::uint64_t counters[6] = {0, 0, 0, 0, 0, 0};
};

// CheckState results, shared by every engine and its callers.
enum DownloaderCheck : int {
  kCheckNoDownloader = 0,
  kCheckRunning = 1,
  kCheckCompleted = 2,
  kCheckFailed = 3,
  kCheckFailedForGood = 4,
};

class IDownloader {
 public:
  virtual ~IDownloader() = default;

  // 0 BitTorrent, 1 HTTP/FTP.
  virtual int GetType() = 0;
  // The meaning of the three texts is the engine's; see each engine.
  virtual bool Start(const char* a1, const char* a2, const char* a3) = 0;
  virtual bool IsStarted() = 0;
  virtual int Release(int mode) = 0;
  virtual bool IsPaused() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // 0 no downloader, 1 still running, 2 completed, 3 and 4 failed.
  virtual int CheckState(bool releaseWhenDone) = 0;
  // Periodic refresh, once a second from the owner's worker.
  virtual void Update() = 0;
  virtual float GetPercentDone() = 0;
  virtual std::uint64_t GetFileSize() = 0;
  virtual std::uint64_t GetDownloadedSize() = 0;
  virtual std::uint64_t GetUploadedSize() = 0;
  virtual int GetDownloadSpeed() = 0;
  virtual int GetUploadSpeed() = 0;
  virtual void Reserved() {}
  virtual std::uint64_t GetHandle() = 0;

  std::string stateText;
  // What the engine fetches: the torrent file path or the URL. Callers set
  // it before Start.
  std::string sourcePath;
  DownloadInfoLog downloadLog;
  // Called with downloadLog after the engine released a running download.
  std::function<int(const DownloadInfoLog&)> releaseLogCallback;
  std::uint64_t kitHandle = 0;  // 0: no download
};
