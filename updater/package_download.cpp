#include "updater/package_download.h"

#include "foundation/background_download.h"

namespace updater {

namespace {

class ResumingDownload final : public IPackageDownload {
 public:
  ResumingDownload(const std::string& url, const std::string& target) : download_(url, target) {}
  double PercentDone() const override { return download_.percent_done(); }
  State GetState() const override { return static_cast<State>(download_.get_state()); }
  void Stop() override { download_.pause(); }
  void Resume() override { download_.resume(); }

 private:
  Trel::background_download download_;
};

}  // namespace

std::unique_ptr<IPackageDownload> StartResumingDownload(const std::string& url, const std::string& target) {
  return std::make_unique<ResumingDownload>(url, target);
}

}  // namespace updater
