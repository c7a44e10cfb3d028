/*
 * Drives one torrent download through the process's BitTorrent kit and turns the kit's figures
 * into the task's download log. Start, StartWithFilePriorities and StartPieceDownload release any
 * earlier downloader and then go through CreateDownloader, which stores the kit and the handle.
 * The owner calls Update regularly and then CheckState, which answers from the state Update copied
 * into downloadLog. The kit's callbacks reach this object only through an atomic flag and a weakly
 * held error forwarder that Release drops. One process-wide flag records whether a stalled
 * download switched the kit's proxy on.
 */
#include "download/bit_torrent_downloader.h"

#include "foundation/deployment.h"
#include "foundation/log.h"

#include <algorithm>
#include <thread>

namespace {

// 100 KiB per second: each Update below this rate counts one slow update in the log.
constexpr std::uint32_t kSlowSpeed = 102400;  // bytes per second
constexpr int kMaxSessionsPerHttpSource = 1;
constexpr int kMaxTotalConnections = 5;
constexpr int kMaxHalfOpenConnections = 10;

// The proxy is one setting of the kit, so one flag for the process says
// whether a stalled download switched it on. Only one task downloads at a
// time; its Start and Release switch it off again.
std::atomic<bool> g_proxyActive{false};

// Turns the C-string parameters into strings, so a null pointer reads as the empty text every
// empty check below uses.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

std::string ToSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The indexes of the files `wanted` names, paths relative to the root folder.
// The kit's paths start with the root folder's name; a path matches when it
// starts with "<root>/" and the rest equals a wanted path exactly.
std::vector<bool> SelectFiles(const std::vector<std::string>& kitPaths, const std::string& rootName,
                              const std::vector<std::string>& wanted) {
  std::vector<std::string> want;
  want.reserve(wanted.size());
  for (const auto& w : wanted) want.push_back(ToSlashes(w));
  // Sorted once so each kit path costs one binary search; wanted paths are compared with forward
  // slashes only, as the kit paths are.
  std::sort(want.begin(), want.end());
  const std::string prefix = rootName + "/";
  std::vector<bool> out(kitPaths.size(), false);
  for (std::size_t i = 0; i < kitPaths.size(); ++i) {
    const std::string path = ToSlashes(kitPaths[i]);
    // Paths outside the root folder stay unselected. Example: root "Game", kit path
    // "Game\data\a.pak" becomes "Game/data/a.pak", and "data/a.pak" is searched for.
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    out[i] = std::binary_search(want.begin(), want.end(), path.substr(prefix.size()));
  }
  return out;
}

}  // namespace

// Read on every call rather than cached, so a changed deployment setting reaches the next stalled
// download.
bt::ProxySettings DownloadProxyFromSettings() {
  const auto& d = Trel::deployment::instance();
  bt::ProxySettings p;
  p.host = d.get(Trel::keys::DownloadProxyHost);
  p.port = static_cast<int>(d.get(Trel::keys::DownloadProxyPort));
  p.user = d.get(Trel::keys::DownloadProxyUser);
  p.password = d.get(Trel::keys::DownloadProxyPassword);
  return p;
}

bool DownloadProxyActive() { return g_proxyActive.load(); }

BitTorrentDownLoader::BitTorrentDownLoader() = default;

BitTorrentDownLoader::~BitTorrentDownLoader() {
  // A download still running at destruction keeps its data and status file, as Release(0) does.
  if (kitHandle != 0) Release(0);
}

bool BitTorrentDownLoader::CreateDownloader(const bt::DownloaderParams& params, bool withCallbacks) {
  auto kit = bt::current_kit();
  if (!kit) {
    Trel::log::error("download", "no BitTorrent kit is running");
    return false;
  }
  // Switches off a proxy left on by an earlier stalled download, so a new downloader starts on
  // direct HTTP seed connections.
  SwitchProxyOff();
  bt::KitHandle h = kit->CreateDownloader(params);
  if (h == 0) return false;
  // kit_ is stored only for a handle the kit gave, so every other method can use kit_ whenever
  // kitHandle is non-zero.
  kit_ = kit;
  kitHandle = h;
  totalSize = 0;
  if (withCallbacks) {
    // The kit may call back on its own thread while this object is being
    // released: the callbacks hold only what outlives the downloader.
    errorForward_ = std::make_shared<ErrorForward>();
    errorForward_->callback = errorReportCallback;
    // The kit gets a weak reference only: once Release resets errorForward_, the lock below fails
    // and a late error callback does nothing.
    std::weak_ptr<ErrorForward> forward = errorForward_;
    auto* relocatedFlag = &relocated;
    kit->SetCallbacks(
        h, [relocatedFlag] { relocatedFlag->store(true); },
        [forward](const bt::HttpError& e) {
          auto f = forward.lock();
          if (!f) return;
          std::lock_guard lock(f->mutex);
          if (f->callback)
            f->callback(e.fileIndex, e.filePath.c_str(), e.url.c_str(), e.message.c_str(), e.response.c_str());
        });
    kit->SetMaxSessionsPerHttpSource(h, kMaxSessionsPerHttpSource);
    kit->SetMaxTotalConnections(kMaxTotalConnections);
    kit->SetMaxHalfOpenConnections(kMaxHalfOpenConnections);
  }
  return true;
}

bool BitTorrentDownLoader::Start(const char* saveFolder, const char* statusFile, const char* rootName) {
  if (Text(saveFolder).empty()) return false;
  if (kitHandle != 0) Release(0);
  bt::DownloaderParams p;
  p.torrentPath = sourcePath;
  p.saveFolder = Text(saveFolder);
  p.statusFile = Text(statusFile);
  p.rootName = Text(rootName);
  // startPaused is read here, so it must be set before Start.
  p.startPaused = startPaused != 0;
  return CreateDownloader(p, true);
}

bool BitTorrentDownLoader::StartWithFilePriorities(const char* saveFolder, const char* statusFile,
                                                   const char* rootName, const std::vector<std::string>& files) {
  if (!Start(saveFolder, statusFile, rootName)) return false;
  // Start succeeded, so kit_ and kitHandle name the new downloader.
  const int count = kit_->GetFileCount(kitHandle);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(kit_->GetFilePath(kitHandle, i));
  // Without a root name the kit's paths start with the torrent's own name.
  std::string root = Text(rootName);
  // The root is the text before the first slash of the first kit path, the name the kit gave the
  // root folder.
  if (root.empty() && !paths.empty()) root = ToSlashes(paths[0]).substr(0, ToSlashes(paths[0]).find('/'));
  auto wanted = SelectFiles(paths, root, files);
  // wanted has one entry per kit path, so it lines up with the file indexes 0 to count - 1.
  for (int i = 0; i < count; ++i) kit_->SetFilePriority(kitHandle, i, wanted[i] ? 1 : 0);
  // Priorities set above only take effect here; the download is then resumed, whatever startPaused
  // asked for.
  kit_->ApplyPriorities(kitHandle);
  kit_->Resume(kitHandle);
  return true;
}

bool BitTorrentDownLoader::StartPieceDownload(const char* folder, const std::vector<std::uint8_t>& pieceMap) {
  if (Text(folder).empty()) return false;
  if (kitHandle != 0) Release(0);
  bt::DownloaderParams p;
  p.torrentPath = sourcePath;
  p.saveFolder = Text(folder);
  p.startPaused = true;
  p.pieceMask = pieceMap;
  // No status file and no callbacks: a piece download is not resumed later and gets no HTTP error
  // or relocation reports.
  if (!CreateDownloader(p, false)) return false;
  kit_->ApplyPriorities(kitHandle);
  kit_->Resume(kitHandle);
  return true;
}

bool BitTorrentDownLoader::ReplacePieces(const char* folder, const std::vector<int>& pieces) {
  if (pieces.empty()) return true;
  if (kitHandle == 0) return false;
  // A fresh progress cell for each replacement; the callback holds it weakly, so it does nothing
  // once the cell is replaced.
  replaceShared_ = std::make_shared<std::atomic<float>>(0.0f);
  std::weak_ptr<std::atomic<float>> progress = replaceShared_;
  bool accepted = kit_->ReplacePieceData(kitHandle, pieces, Text(folder), [progress](int done, int total) {
    // Guards against a zero total; for example 3 of 12 pieces stores 0.25.
    if (auto p = progress.lock(); p && total > 0) p->store(static_cast<float>(done) / static_cast<float>(total));
  });
  // Only an accepted replacement switches CheckState over to GetReplaceState; Release clears the
  // switch.
  if (accepted) replacingPieces = true;
  return accepted;
}

ReplaceState BitTorrentDownLoader::GetReplaceState() {
  if (kitHandle == 0) return ReplaceState::Failed;
  switch (kit_->GetReplaceResult(kitHandle)) {
    case bt::ReplaceResult::Replacing: return ReplaceState::Replacing;
    case bt::ReplaceResult::Done: return ReplaceState::Replaced;
    case bt::ReplaceResult::ReplaceAgain: return ReplaceState::ReplaceAgain;
    default: return ReplaceState::Failed;
  }
}

int BitTorrentDownLoader::Release(int mode) {
  if (kitHandle == 0) return 0;
  // Copies taken before the switch so the release below uses the kit and handle of this download.
  auto kit = kit_;
  const bt::KitHandle h = kitHandle;
  bt::ReleaseFlag flag = bt::ReleaseFlag::KeepFiles;
  bool save = false;
  switch (mode) {
    case 1: flag = bt::ReleaseFlag::KeepDataDropStatus; break;
    case 2:
    case 3: flag = bt::ReleaseFlag::DeleteFiles; break;
    case 4: flag = bt::ReleaseFlag::KeepFilesQuitting; save = true; break;
    default: save = true; break;  // 0, and any unknown mode: keep everything
  }
  if (save) {
    kit->SaveStatusFile(h);
    // Waits for the status file to reach the disk, at most statusPolls polls of statusPoll each (7
    // x 500 ms = 3.5 s by default); after that the release goes on anyway.
    for (int i = 0; i < timing_.statusPolls && kit->IsSavingStatus(h); ++i)
      std::this_thread::sleep_for(timing_.statusPoll);
  }
  int result = kit->Release(h, flag);
  if (releaseLogCallback) releaseLogCallback(downloadLog);
  SwitchProxyOff();
  // Dropping the forwarder silences HTTP-error callbacks the kit may still deliver on its own
  // thread.
  errorForward_.reset();
  kitHandle = 0;
  replacingPieces = false;
  return result;
}

bool BitTorrentDownLoader::IsPaused() { return kitHandle != 0 && kit_->IsPaused(kitHandle); }

void BitTorrentDownLoader::Pause() {
  // Pausing is asked only of a running downloader.
  if (kitHandle != 0 && !kit_->IsPaused(kitHandle)) kit_->Pause(kitHandle);
}

void BitTorrentDownLoader::Resume() {
  if (kitHandle == 0) return;
  // A downloader in error needs ResumeAfterError; a plain Resume is sent only when it is paused.
  if (kit_->GetState(kitHandle) == bt::KitState::Error)
    kit_->ResumeAfterError(kitHandle);
  else if (kit_->IsPaused(kitHandle))
    kit_->Resume(kitHandle);
}

int BitTorrentDownLoader::CheckState(bool releaseWhenDone) {
  if (kitHandle == 0) return kCheckNoDownloader;
  // While replacing, the answer is the ReplaceState number, 1 to 4.
  if (replacingPieces) return static_cast<int>(GetReplaceState());
  // The state as the last Update copied it, not the kit's current state.
  const auto state = static_cast<bt::KitState>(downloadLog.state);
  if (state == bt::KitState::Finished || state == bt::KitState::Seeding) {
    if (releaseWhenDone) Release(0);
    return kCheckCompleted;
  }
  if (state == bt::KitState::Error) {
    // A kit error is retried a few times before it counts: the caller drops
    // the task on a failure, so answering "failed" while retrying would
    // throw the retries away.
    if (errorResumes++ < kMaxErrorResumes) {
      // Keeps the first error's text; with kMaxErrorResumes 5, errors one to five are resumed and
      // the sixth answers failed for good.
      if (lastError.empty()) lastError = kit_->GetLastError(kitHandle);
      kit_->ResumeAfterError(kitHandle);
      return kCheckRunning;
    }
    return kCheckFailedForGood;
  }
  return kCheckRunning;
}

void BitTorrentDownLoader::Update() {
  if (kitHandle == 0) return;
  // While replacing, stallTicks carries the replacement's done/total fraction.
  if (replaceShared_) stallTicks = replaceShared_->load();
  if (errorForward_) {
    std::lock_guard lock(errorForward_->mutex);
    // Hands the current errorReportCallback to the kit's thread under the forwarder's lock, so a
    // callback changed after Start takes effect.
    errorForward_->callback = errorReportCallback;
  }
  const bt::DownloaderInfo info = kit_->GetInfo(kitHandle);
  DownloadInfoLog& log = downloadLog;
  log.state = static_cast<std::int32_t>(info.state);
  log.kitValue1 = info.peerCount;
  log.kitValue2 = info.downloadLimit;
  log.kitValue3 = info.seedCount;
  // Kept in KB/s (204800 bytes per second gives 200), while the upload speed stays in bytes per
  // second.
  log.downloadSpeed = info.downloadRate >> 10;
  log.uploadSpeed = info.uploadRate;
  log.maxDownloadSpeed = std::max(log.maxDownloadSpeed, info.downloadRate);
  log.maxUploadSpeed = std::max(log.maxUploadSpeed, info.uploadRate);
  if (info.downloadRate < kSlowSpeed) ++log.slowUpdates;
  if (info.state == bt::KitState::Downloading) ++log.downloadingUpdates;
  log.percent = info.percentDone;
  log.downloadedBytes = info.totalDownloaded;
  log.uploadedBytes = info.totalUploaded;
  const std::uint64_t counters[6] = {info.wantedPieceBytes,  info.wantedDone, info.httpDownloaded,
                                     info.sessionDownloaded, info.wantedSize, info.totalSize};
  std::copy(std::begin(counters), std::end(counters), log.counters);
  // A report of 0 keeps the last known size.
  if (info.totalSize != 0) totalSize = info.totalSize;
  // Of the wanted piece bytes and the wanted file bytes, the smaller is the wanted size.
  wantedSize = std::min(info.wantedPieceBytes, info.wantedSize);

  // Stall watch: a download whose HTTP seed redirected it and that sits
  // still near its end moves its HTTP seeds to the download proxy.
  if (!relocated.load() || static_cast<int>(log.percent) <= 90) return;
  // Compares in hundredths of a percent: 95.00 then 95.05 is progress and resets the count; the
  // same value counts one idle update.
  const int p = static_cast<int>(lastPercent * 100);
  const int c = static_cast<int>(log.percent * 100);
  // A drop of more than 0.10 points also restarts the watch from the new percent.
  if (p < c || p - c > 10) {
    lastPercent = log.percent;
    stallTicks = 0;
  } else {
    stallTicks += 1;
  }
  // The proxy is switched only when the process flag is off, and only after more than 121 idle
  // updates.
  if (!g_proxyActive.load() && stallTicks > kStallTicks) MoveSourcesToProxy();
}

void BitTorrentDownLoader::MoveSourcesToProxy() {
  bt::ProxySettings proxy = DownloadProxyFromSettings();
  // Without a proxy host nothing changes, so a still-stalled download calls this again on each
  // later Update.
  if (proxy.host.empty()) return;
  auto sources = kit_->GetHttpSources(kitHandle);
  // Seeds are removed and added again after SetProxy so their connections reopen through the
  // proxy.
  for (const auto& url : sources) kit_->RemoveHttpSource(kitHandle, url);
  g_proxyActive = true;
  kit_->SetProxy(proxy);
  for (const auto& url : sources) kit_->AddHttpSource(kitHandle, url);
  Trel::log::info("download", "HTTP seeds of a stalled download moved to the download proxy");
}

void BitTorrentDownLoader::SwitchProxyOff() {
  // exchange clears the flag and tells whether it was set, so only one caller turns the kit's
  // proxy off.
  if (!g_proxyActive.exchange(false)) return;
  // Before CreateDownloader stores kit_, the process's current kit is used.
  if (auto kit = kit_ ? kit_ : bt::current_kit()) kit->SetProxy({});
}

std::uint64_t BitTorrentDownLoader::GetFileSize() {
  // Asks the kit only while no size is known yet.
  if (kitHandle != 0 && totalSize == 0) totalSize = kit_->GetInfo(kitHandle).totalSize;
  return totalSize;
}

std::uint64_t BitTorrentDownLoader::GetUploadedSize() { return kitHandle ? downloadLog.uploadedBytes : 0; }
int BitTorrentDownLoader::GetDownloadSpeed() { return kitHandle ? static_cast<int>(downloadLog.downloadSpeed) : 0; }
int BitTorrentDownLoader::GetUploadSpeed() { return kitHandle ? static_cast<int>(downloadLog.uploadSpeed) : 0; }

std::uint64_t BitTorrentDownLoader::GetWantedSize() {
  if (kitHandle != 0) {
    auto info = kit_->GetInfo(kitHandle);
    wantedSize = std::min(info.wantedPieceBytes, info.wantedSize);
  }
  return wantedSize;
}

int CountWantedMegabytes(const std::string& torrentFile, const std::string& rootName,
                         const std::vector<std::string>& files) {
  auto kit = bt::current_kit();
  if (!kit) return 0;
  auto contents = kit->OpenTorrent(torrentFile, nullptr);
  if (!contents) return 0;
  std::vector<std::string> paths;
  for (const auto& f : contents->files) {
    // The torrent's paths start with its own name; the selection is made
    // against the root folder the download would be given.
    std::string p = f.path;
    if (!rootName.empty()) {
      auto slash = p.find('/');
      // Replaces the torrent's name in the first path component with rootName, so the paths match
      // those of a download started with that root.
      p = rootName + (slash == std::string::npos ? "" : p.substr(slash));
    }
    paths.push_back(p);
  }
  auto wanted = SelectFiles(paths, rootName.empty() ? contents->name : rootName, files);
  std::uint64_t mb = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i]) mb += contents->files[i].size >> 20;
  // Clamped so a huge selection cannot overflow the int result.
  return static_cast<int>(std::min<std::uint64_t>(mb, INT32_MAX));
}

bool IsTorrentFileValid(const std::string& path) {
  auto kit = bt::current_kit();
  // Without a kit every torrent file counts as invalid.
  return kit && kit->OpenTorrent(path, nullptr).has_value();
}
