#pragma once
// The package download as the Updater drives it: started once, polled for
// its progress and state by the main loop, paused while the user is asked
// whether to close, and dropped when over.

#include <functional>
#include <memory>
#include <string>

namespace updater {

class IPackageDownload {
 public:
  // The numbers of the states the main loop tells apart; 3, 4 and 5 mean over.
  enum class State { running = 1, paused = 2, complete = 3, failed = 4, stopped = 5 };

  virtual ~IPackageDownload() = default;
  // 0 to 100.
  virtual double PercentDone() const = 0;
  virtual State GetState() const = 0;
  // Pauses; what is on disk stays and Resume continues from there.
  virtual void Stop() = 0;
  virtual void Resume() = 0;
  // Where the package lands once complete.
  virtual std::string FilePath() const = 0;
};

// Starts downloading `url` into `folder` (under the address's file name);
// null when it cannot start.
using DownloadStarter =
    std::function<std::unique_ptr<IPackageDownload>(const std::string& url, const std::string& folder)>;

// The download of this program: the download engine's HTTP/FTP fetcher
// (libcurl on its own thread, a broken transfer taken up again with a range
// request), its resume file "<folder><hash of the address>.resume".
std::unique_ptr<IPackageDownload> StartResumingDownload(const std::string& url, const std::string& folder);

}  // namespace updater
