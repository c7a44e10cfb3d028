#pragma once
// HttpFetcher: one HTTP, HTTPS or FTP file fetched on a thread of its own
// with libcurl, able to go on after a restart of the program.
//
// The file is written as "<name>.part" in the target folder and renamed to
// "<name>" (the address's last path segment) once complete. The resume file
// (JSON: "url", "file", "size", "etag", "lastModified") names the address and
// the file; a fetcher started on a resume file of another address ignores
// it. Going on sends "Range: bytes=<part size>-" with "If-Range" when the
// server gave a validator: a server whose file changed answers with the
// whole file, which then replaces the part.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace download {

enum class FetchState : int {
  Downloading = 1,
  Pausing = 2,   // a pause was asked for; the transfer is ending
  Paused = 3,
  Error = 4,
  Finished = 5,
};

struct FetchRequest {
  std::string url;
  std::string folder;      // where the file goes
  std::string resumeFile;  // where the resume record is kept
};

// What a release does with the files.
enum class FetchRelease : int {
  Keep = 0,         // keep the file; keep the resume file while it is unfinished
  KeepFile = 1,     // keep the file, drop the resume file
  DeleteFiles = 2,  // delete the file, its part and the resume file
};

class HttpFetcher {
 public:
  // Starts the transfer (going on from the resume file when it matches).
  // Null, with `why` set, when the address has no usable file name or the
  // folder cannot be made.
  static std::unique_ptr<HttpFetcher> Start(const FetchRequest& request, std::string& why);
  // Stops the transfer and joins its thread; the files stay as they are.
  ~HttpFetcher();

  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  void Pause();   // stops the transfer; Resume goes on with a range request
  void Resume();
  // Stops the transfer and disposes of the files as `how` says.
  void Release(FetchRelease how);

  FetchState State() const { return state_.load(); }
  float PercentDone() const;
  std::uint64_t FileSize() const { return size_.load(); }  // 0 while unknown
  std::uint64_t DownloadedSize() const { return done_.load(); }
  int Speed() const { return speed_.load(); }  // bytes per second
  std::string FilePath() const { return filePath_; }
  std::string ErrorText() const;
  // Bytes the last transfer asked the server to skip (its Range start).
  std::uint64_t RangeStart() const { return rangeStart_.load(); }

  static constexpr int kAttempts = 3;  // transfers tried before the error state

 private:
  explicit HttpFetcher(const FetchRequest& request);
  void Run();
  bool Transfer();  // one attempt; true when the file is complete
  void WriteResumeFile();
  void StopThread();
  bool Stopping() const { return stop_.load(); }

  FetchRequest request_;
  std::string filePath_;
  std::string partPath_;
  std::string etag_;
  std::string lastModified_;

  std::atomic<FetchState> state_{FetchState::Downloading};
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> rangeStart_{0};
  std::atomic<int> speed_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> fatal_{false};  // the server's answer will not change by trying again

  void SetError(std::string text);

  mutable std::mutex errorMutex_;  // guards error_
  std::string error_;
  std::mutex threadMutex_;  // guards thread_ (start, stop); never taken by the thread itself
  std::thread thread_;

  friend struct TransferContext;
};

}  // namespace download
