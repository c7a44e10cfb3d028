/*
 * Adapts download::HttpFetcher to the IDownloader interface. Start derives the resume file path
 * from the address hash and creates a fetcher, and every other call forwards to that fetcher under
 * one recursive mutex, giving zero, false or empty when there is none. Start and CheckState call
 * Release while already holding the lock, which the recursive mutex allows. kitHandle mirrors
 * whether a fetcher is held.
 */
#include "download/http_ftp_downloader.h"

#include "foundation/log.h"

#include <filesystem>

namespace fs = std::filesystem;

HttpFtpDownloader::~HttpFtpDownloader() { Release(0); }

std::uint32_t HttpFtpDownloader::ResumeHash(const std::string& url) {
  std::uint32_t h = 0;
  // Worked example: for "ab", h = 0*33+97 = 97, then 97*33+98 = 3299; the unsigned arithmetic
  // wraps modulo 2^32 for long addresses.
  for (unsigned char c : url) h = h * 33u + c;
  return h;
}

std::string HttpFtpDownloader::ResumeFilePath(const std::string& statusFolder, const std::string& saveFolder,
                                              const std::string& url) {
  const std::string name = std::to_string(ResumeHash(url)) + ".resume";
  // The save folder is joined as a path, but a status folder is joined as plain text: status "/s/"
  // gives "/s/3299.resume".
  if (statusFolder.empty()) return (fs::path(saveFolder) / name).string();
  return statusFolder + name;
}

bool HttpFtpDownloader::Start(const char* saveFolder, const char* statusFolder, const char*) {
  std::lock_guard lock(mutex_);
  // An existing fetcher is left untouched when the address or save folder is missing.
  if (sourcePath.empty() || !saveFolder || !*saveFolder) return false;
  // A second Start disposes of the running fetcher with mode 0, so its part and resume file stay
  // for going on.
  if (fetcher_) Release(0);
  const std::string status = statusFolder ? statusFolder : "";
  std::error_code ec;
  if (!status.empty() && !fs::is_directory(status)) fs::create_directories(status, ec);
  std::string why;
  fetcher_ = download::HttpFetcher::Start({sourcePath, saveFolder, ResumeFilePath(status, saveFolder, sourcePath)},
                                          why);
  if (!fetcher_) Trel::log::warning("download", "download of {} not started: {}", sourcePath, why);
  kitHandle = fetcher_ ? 1 : 0;
  return fetcher_ != nullptr;
}

bool HttpFtpDownloader::IsStarted() {
  std::lock_guard lock(mutex_);
  return fetcher_ != nullptr;
}

int HttpFtpDownloader::Release(int mode) {
  std::lock_guard lock(mutex_);
  if (!fetcher_) return 0;
  // Any mode other than 1 or 2 maps to Keep.
  download::FetchRelease how = download::FetchRelease::Keep;
  if (mode == 1) how = download::FetchRelease::KeepFile;
  if (mode == 2) how = download::FetchRelease::DeleteFiles;
  fetcher_->Release(how);
  // Destroying the fetcher joins its thread, so no transfer outlives this call.
  fetcher_.reset();
  kitHandle = 0;
  return 0;
}

bool HttpFtpDownloader::IsPaused() {
  std::lock_guard lock(mutex_);
  if (!fetcher_) return false;
  auto s = fetcher_->State();
  // Pausing counts as paused, so a caller sees the pause at once while the transfer is still
  // ending.
  return s == download::FetchState::Pausing || s == download::FetchState::Paused;
}

void HttpFtpDownloader::Pause() {
  std::lock_guard lock(mutex_);
  if (fetcher_) fetcher_->Pause();
}

void HttpFtpDownloader::Resume() {
  std::lock_guard lock(mutex_);
  if (fetcher_) fetcher_->Resume();
}

int HttpFtpDownloader::CheckState(bool releaseWhenDone) {
  std::lock_guard lock(mutex_);
  if (!fetcher_) return kCheckFailedForGood;
  switch (fetcher_->State()) {
    case download::FetchState::Finished:
      // After this release the fetcher is gone and later calls return kCheckFailedForGood, so the
      // completion is seen only in this call's result.
      if (releaseWhenDone) Release(1);
      return kCheckCompleted;
    case download::FetchState::Error: return kCheckFailedForGood;
    default: return kCheckRunning;
  }
}

float HttpFtpDownloader::GetPercentDone() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->PercentDone() : 0.0f;
}

std::uint64_t HttpFtpDownloader::GetFileSize() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->FileSize() : 0;
}

std::uint64_t HttpFtpDownloader::GetDownloadedSize() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->DownloadedSize() : 0;
}

int HttpFtpDownloader::GetDownloadSpeed() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->Speed() : 0;
}

const char* HttpFtpDownloader::GetStateText() {
  std::lock_guard lock(mutex_);
  // stateText is a member, so the returned pointer stays valid until the next call; Finished gives
  // "".
  stateText.clear();
  if (fetcher_) {
    switch (fetcher_->State()) {
      case download::FetchState::Downloading: stateText = "HTTP下载中"; break;
      case download::FetchState::Pausing:
      case download::FetchState::Paused: stateText = "暂停"; break;
      case download::FetchState::Error: stateText = "有错误"; break;
      default: break;
    }
  }
  return stateText.c_str();
}

std::string HttpFtpDownloader::GetFilePath() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->FilePath() : std::string();
}

std::uint64_t HttpFtpDownloader::GetRangeStart() {
  std::lock_guard lock(mutex_);
  return fetcher_ ? fetcher_->RangeStart() : 0;
}
