/*
 * Runs one resumable download on a worker thread that the constructor starts and the destructor
 * joins. pause(), resume() and the destructor only set pause_ or quit_ under mutex_ and notify
 * changed_. The worker reads those flags in the progress callback and, each time a transfer
 * returns, turns them into state_.
 */
#include "foundation/background_download.h"

#include "foundation/log.h"
#include "foundation/request.h"

namespace Trel {

background_download::background_download(std::string url, std::string target)
    : url_(std::move(url)), target_(std::move(target)) {
  thread_ = std::thread([this] { work(); });
}

background_download::~background_download() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

background_download::state background_download::get_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void background_download::pause() {
  std::lock_guard lock(mutex_);
  // Only a running download can be paused, so a finished, failed or stopped one keeps its state.
  if (state_ == state::running) pause_ = true;
}

void background_download::resume() {
  {
    std::lock_guard lock(mutex_);
    pause_ = false;
  }
  changed_.notify_all();
}

void background_download::work() {
  try {
    for (;;) {
      // The callback's result is whether to go on: it turns false once pause() or the destructor
      // has set its flag.
      auto result = download_file_resumable(url_, target_, kAttempts, [this](std::uint64_t done, std::uint64_t total) {
        if (total > 0) percent_ = 100.0 * static_cast<double>(done) / static_cast<double>(total);
        std::lock_guard lock(mutex_);
        return !pause_ && !quit_;
      });
      std::unique_lock lock(mutex_);
      if (result == download_result::complete) {
        percent_ = 100.0;
        state_ = state::complete;
        return;
      }
      if (result == download_result::failed || quit_) {
        state_ = quit_ ? state::stopped : state::failed;
        return;
      }
      // Paused: wait for resume(), then continue the part file.
      state_ = state::paused;
      changed_.wait(lock, [this] { return !pause_ || quit_; });
      if (quit_) {
        state_ = state::stopped;
        return;
      }
      state_ = state::running;
    }
  } catch (const std::exception& e) {
    log::error("download", "the download of {} stopped: {}", url_, e.what());
    std::lock_guard lock(mutex_);
    state_ = state::failed;
  }
}

}  // namespace Trel
