#pragma once
// HttpFtpDownloader: the IDownloader engine for one file over HTTP, HTTPS or
// FTP (runtime prerequisites, the client's own update package), on
// download::HttpFetcher.
//
// Callers put the address in sourcePath, then Start(saveFolder,
// statusFolder, unused). The file lands in saveFolder under the address's
// last path segment. The resume file is statusFolder followed directly by
// the decimal ResumeHash of the address and ".resume" (so a status folder
// given without a trailing "/" puts the file beside that folder, its name as
// prefix); with no status folder it goes into saveFolder. A resume file
// records its address and is used only for that address.

#include "download/downloader.h"
#include "download/http_fetcher.h"

#include <memory>
#include <mutex>
#include <string>

class HttpFtpDownloader : public IDownloader {
 public:
  HttpFtpDownloader() = default;
  // Stops a running transfer; the files stay for a later Start to go on.
  ~HttpFtpDownloader() override;

  int GetType() override { return 1; }
  bool Start(const char* saveFolder, const char* statusFolder, const char* unused) override;
  bool IsStarted() override;
  // Stops the transfer in any state, then: 0 keeps the file (and, while it
  // is unfinished, the resume file); 1 keeps the file and drops the resume
  // file; 2 deletes the file, its part and the resume file. Other modes act
  // as 0. Returns 0; 0 too without a download.
  int Release(int mode) override;
  bool IsPaused() override;
  void Pause() override;
  void Resume() override;
  // 4 without a download (as callers of this engine expect), 2 finished
  // (released with mode 1 when releaseWhenDone), 4 error, 1 otherwise.
  int CheckState(bool releaseWhenDone) override;
  void Update() override {}
  float GetPercentDone() override;
  std::uint64_t GetFileSize() override;
  std::uint64_t GetDownloadedSize() override;
  std::uint64_t GetUploadedSize() override { return 0; }
  int GetDownloadSpeed() override;
  int GetUploadSpeed() override { return 0; }
  std::uint64_t GetHandle() override { return 0; }
  // "HTTP下载中", "暂停" or "有错误" by state; "" otherwise.
  virtual const char* GetStateText();

  // The downloaded file's path; "" before Start.
  std::string GetFilePath();
  // The bytes the last transfer skipped with a range request.
  std::uint64_t GetRangeStart();

  // h = h * 33 + byte over the address's bytes, from 0, modulo 2^32.
  static std::uint32_t ResumeHash(const std::string& url);
  static std::string ResumeFilePath(const std::string& statusFolder, const std::string& saveFolder,
                                    const std::string& url);

 private:
  std::recursive_mutex mutex_;  // guards fetcher_ (Release may run on another thread)
  std::unique_ptr<download::HttpFetcher> fetcher_;
};
