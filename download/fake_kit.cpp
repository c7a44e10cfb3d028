#include "download/fake_kit.h"

#include <algorithm>
#include <stdexcept>

namespace bt {

void FakeKit::AddTorrent(const std::string& path, TorrentContents contents) {
  std::lock_guard lock(mutex_);
  torrents_[path] = std::move(contents);
}

// Throws for a handle never created, but released records stay in downloaders_, so tests can still
// read them after Release or Shutdown.
FakeKit::Downloader& FakeKit::At(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto it = downloaders_.find(h);
  if (it == downloaders_.end()) throw std::out_of_range("FakeKit: no downloader with that handle");
  return it->second;
}

// 0 when no downloader was created yet, since handles start at 1.
KitHandle FakeKit::LastHandle() const {
  std::lock_guard lock(mutex_);
  return next_ - 1;
}

// Takes no lock itself, so callers must already hold mutex_. The find check comes first, so
// released_ gains an entry only for known handles.
FakeKit::Downloader* FakeKit::Live(KitHandle h) {
  auto it = downloaders_.find(h);
  if (it == downloaders_.end() || released_[h]) return nullptr;
  return &it->second;
}

void FakeKit::SetDownloadSpeedLimit(int v) { std::lock_guard lock(mutex_); downloadLimit = v; }
void FakeKit::SetUploadSpeedLimit(int v) { std::lock_guard lock(mutex_); uploadLimit = v; }
void FakeKit::SetMaxTotalConnections(int v) { std::lock_guard lock(mutex_); maxConnections = v; }
void FakeKit::SetMaxHalfOpenConnections(int v) { std::lock_guard lock(mutex_); maxHalfOpen = v; }
void FakeKit::SetProxy(const ProxySettings& proxy) { std::lock_guard lock(mutex_); proxyCalls.push_back(proxy); }

// Every live downloader is released with KeepFiles and logged in releases, as if each had been
// released one by one; already released ones are not logged twice.
void FakeKit::Shutdown() {
  std::lock_guard lock(mutex_);
  for (auto& [h, d] : downloaders_) {
    if (!released_[h]) {
      released_[h] = true;
      releases.push_back({h, ReleaseFlag::KeepFiles});
    }
  }
  shutDown = true;
}

KitHandle FakeKit::CreateDownloader(const DownloaderParams& params) {
  std::lock_guard lock(mutex_);
  // Counted before any check, so refused calls count too.
  ++createCalls;
  auto t = torrents_.find(params.torrentPath);
  // 0 is the failure handle: an unregistered torrent path or an empty save folder.
  if (t == torrents_.end() || params.saveFolder.empty()) return 0;
  // One downloader per torrent, as the real kit: an info hash a live
  // downloader holds is refused.
  if (!t->second.infoHash.empty()) {
    for (const auto& [h, d] : downloaders_)
      if (!released_[h] && d.torrent.infoHash == t->second.infoHash) return 0;
  }
  KitHandle h = next_++;
  Downloader& d = downloaders_[h];
  d.params = params;
  d.torrent = t->second;
  // The first path component is replaced by the root name, e.g. "game/sub/b" with root "Root"
  // becomes "Root/sub/b", and a file with no slash, "a", becomes just "Root".
  if (!params.rootName.empty()) {
    for (auto& f : d.torrent.files) {
      auto slash = f.path.find('/');
      f.path = params.rootName + (slash == std::string::npos ? "" : f.path.substr(slash));
    }
  }
  d.paused = params.startPaused;
  // Every file starts at priority 1, with pending and applied lists equal, so a test sees no
  // change until ApplyPriorities.
  d.pendingPriorities.assign(d.torrent.files.size(), 1);
  d.priorities = d.pendingPriorities;
  // All three sizes start at the full torrent size; tests script the progress figures themselves.
  d.info.totalSize = d.torrent.totalSize;
  d.info.wantedSize = d.torrent.totalSize;
  d.info.wantedPieceBytes = d.torrent.totalSize;
  return h;
}

void FakeKit::SetCallbacks(KitHandle h, RelocationCallback relocated, HttpErrorCallback httpError) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) {
    d->relocated = std::move(relocated);
    d->httpError = std::move(httpError);
  }
}

void FakeKit::SetMaxSessionsPerHttpSource(KitHandle h, int count) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) d->maxSessionsPerHttp = count;
}

int FakeKit::GetFileCount(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d ? static_cast<int>(d->torrent.files.size()) : 0;
}

std::string FakeKit::GetFilePath(KitHandle h, int index) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  if (!d || index < 0 || index >= static_cast<int>(d->torrent.files.size())) return {};
  return d->torrent.files[index].path;
}

void FakeKit::SetFilePriority(KitHandle h, int index, int priority) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  // Only the pending list changes; out-of-range indexes and dead handles are ignored.
  if (d && index >= 0 && index < static_cast<int>(d->pendingPriorities.size())) d->pendingPriorities[index] = priority;
}

void FakeKit::ApplyPriorities(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) {
    d->priorities = d->pendingPriorities;
    ++d->applyCalls;
  }
}

void FakeKit::Pause(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) {
    d->paused = true;
    ++d->pauseCalls;
  }
}

void FakeKit::Resume(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) {
    d->paused = false;
    ++d->resumeCalls;
  }
}

void FakeKit::ResumeAfterError(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) ++d->resumeAfterErrorCalls;
}

bool FakeKit::IsPaused(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d && d->paused;
}

// Unknown or released handles read as Stopped. A paused downloader reports Paused only while its
// scripted state is Downloading or Queued, so Finished or Checking still show through a pause.
KitState FakeKit::GetState(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  if (!d) return KitState::Stopped;
  if (d->paused && (d->state == KitState::Downloading || d->state == KitState::Queued)) return KitState::Paused;
  return d->state;
}

std::string FakeKit::GetLastError(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d ? d->lastError : std::string();
}

DownloaderInfo FakeKit::GetInfo(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  if (!d) return {};
  DownloaderInfo info = d->info;
  // Calls GetState under the held lock, which the recursive mutex allows.
  info.state = GetState(h);
  return info;
}

void FakeKit::SaveStatusFile(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) ++d->saveCalls;
}

// Counts savingPolls down: with savingPolls = 2 the answers are true, true, then false for good.
bool FakeKit::IsSavingStatus(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  if (!d || d->savingPolls <= 0) return false;
  --d->savingPolls;
  return true;
}

int FakeKit::Release(KitHandle h, ReleaseFlag flag) {
  std::lock_guard lock(mutex_);
  // -1 for an unknown or already released handle, so a second Release of the same handle fails and
  // is not logged.
  if (!Live(h)) return -1;
  released_[h] = true;
  releases.push_back({h, flag});
  return 0;
}

void FakeKit::AddHttpSource(KitHandle h, const std::string& url) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  // Duplicates are dropped; AddTracker does the same.
  if (d && std::find(d->httpSources.begin(), d->httpSources.end(), url) == d->httpSources.end())
    d->httpSources.push_back(url);
}

void FakeKit::RemoveHttpSource(KitHandle h, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) std::erase(d->httpSources, url);
}

std::vector<std::string> FakeKit::GetHttpSources(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d ? d->httpSources : std::vector<std::string>{};
}

void FakeKit::AddTracker(KitHandle h, const std::string& url) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  if (d && std::find(d->trackers.begin(), d->trackers.end(), url) == d->trackers.end()) d->trackers.push_back(url);
}

int FakeKit::GetPieceCount(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d ? d->torrent.pieceCount : 0;
}

std::optional<std::vector<std::uint8_t>> FakeKit::GetPieceStatus(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  // nullopt for a dead handle; a live one returns the scripted pieces, which may themselves be
  // nullopt.
  if (!d) return std::nullopt;
  return d->pieces;
}

void FakeKit::Recheck(KitHandle h) {
  std::lock_guard lock(mutex_);
  if (auto* d = Live(h)) d->state = KitState::Checking;
}

bool FakeKit::ReplacePieceData(KitHandle h, const std::vector<int>& pieces, const std::string& targetFolder,
                               ReplaceProgress progress) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  // Refused when the test cleared acceptReplace; otherwise the request is stored and the result
  // reads Replacing until the test scripts another.
  if (!d || !d->acceptReplace) return false;
  d->replacedPieces = pieces;
  d->replaceFolder = targetFolder;
  d->replaceProgress = std::move(progress);
  d->replaceResult = ReplaceResult::Replacing;
  return true;
}

ReplaceResult FakeKit::GetReplaceResult(KitHandle h) {
  std::lock_guard lock(mutex_);
  auto* d = Live(h);
  return d ? d->replaceResult : ReplaceResult::Failed;
}

// Only registered paths open; why is filled only when given.
std::optional<TorrentContents> FakeKit::OpenTorrent(const std::string& path, std::string* why) {
  std::lock_guard lock(mutex_);
  auto t = torrents_.find(path);
  if (t == torrents_.end()) {
    if (why) *why = "no torrent of this fake kit";
    return std::nullopt;
  }
  return t->second;
}

}  // namespace bt
