/*
 * Adapts the download engine's HTTP fetcher to IPackageDownload. StartResumingDownload starts the
 * fetch and wraps it, and each call on the wrapper asks the fetcher directly, holding no state of
 * its own.
 */
#include "updater/package_download.h"

#include "download/http_fetcher.h"
#include "download/http_ftp_downloader.h"
#include "foundation/log.h"

namespace updater {

namespace {

class FetcherDownload final : public IPackageDownload {
 public:
  explicit FetcherDownload(std::unique_ptr<download::HttpFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  double PercentDone() const override { return fetcher_->PercentDone(); }
  State GetState() const override {
    // Pausing and Paused both count as paused; any fetcher state not named here reads as running.
    switch (fetcher_->State()) {
      case download::FetchState::Finished: return State::complete;
      case download::FetchState::Error: return State::failed;
      case download::FetchState::Pausing:
      case download::FetchState::Paused: return State::paused;
      default: return State::running;
    }
  }
  // Mapped to Pause, never to cancelling.
  void Stop() override { fetcher_->Pause(); }
  void Resume() override { fetcher_->Resume(); }
  std::string FilePath() const override { return fetcher_->FilePath(); }

 private:
  std::unique_ptr<download::HttpFetcher> fetcher_;
};

}  // namespace

std::unique_ptr<IPackageDownload> StartResumingDownload(const std::string& url, const std::string& folder) {
  download::FetchRequest request{url, folder, HttpFtpDownloader::ResumeFilePath(folder, folder, url)};
  std::string why;
  auto fetcher = download::HttpFetcher::Start(request, why);
  // A fetcher that will not start yields null after logging the reason it gave.
  if (!fetcher) {
    Trel::log::error("updater", "cannot download {}: {}", url, why);
    return nullptr;
  }
  return std::make_unique<FetcherDownload>(std::move(fetcher));
}

}  // namespace updater
