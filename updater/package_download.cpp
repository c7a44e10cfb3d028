#include "updater/package_download.h"

#include "foundation/log.h"
#include "foundation/request.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace updater {

namespace {

// Transfers of one download, the first included, before it counts as failed.
constexpr int kAttempts = 5;

class ResumingDownload final : public IPackageDownload {
 public:
  ResumingDownload(std::string url, std::string target) : url_(std::move(url)), target_(std::move(target)) {
    thread_ = std::thread([this] { Work(); });
  }
  ~ResumingDownload() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  double PercentDone() const override { return percent_.load(); }
  State GetState() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    if (state_ == State::running) pause_ = true;
  }
  void Resume() override {
    {
      std::lock_guard lock(mutex_);
      pause_ = false;
    }
    changed_.notify_all();
  }

 private:
  void Work() {
    try {
      for (;;) {
        auto result = Trel::download_file_resumable(url_, target_, kAttempts, [this](std::uint64_t done,
                                                                                      std::uint64_t total) {
          if (total > 0) percent_ = 100.0 * static_cast<double>(done) / static_cast<double>(total);
          std::lock_guard lock(mutex_);
          return !pause_ && !quit_;
        });
        std::unique_lock lock(mutex_);
        if (result == Trel::download_result::complete) {
          percent_ = 100.0;
          state_ = State::complete;
          return;
        }
        if (result == Trel::download_result::failed || quit_) {
          state_ = quit_ ? State::stopped : State::failed;
          return;
        }
        // Paused: wait for Resume, then continue the part file.
        state_ = State::paused;
        changed_.wait(lock, [this] { return !pause_ || quit_; });
        if (quit_) {
          state_ = State::stopped;
          return;
        }
        state_ = State::running;
      }
    } catch (const std::exception& e) {
      Trel::log::error("updater", "the download stopped: {}", e.what());
      std::lock_guard lock(mutex_);
      state_ = State::failed;
    }
  }

  const std::string url_;
  const std::string target_;
  std::atomic<double> percent_{0};
  mutable std::mutex mutex_;  // guards the four below
  std::condition_variable changed_;
  State state_ = State::running;
  bool pause_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

std::unique_ptr<IPackageDownload> StartResumingDownload(const std::string& url, const std::string& target) {
  return std::make_unique<ResumingDownload>(url, target);
}

}  // namespace updater
