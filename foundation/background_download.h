#pragma once
// One file downloaded on its own thread with Trel::download_file_resumable:
// the owner polls its progress and state, may pause and resume it, and
// destroying it stops the transfer and joins the thread. The part file stays
// on disk after a stop, so a later download of the same target continues it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Trel {

class background_download {
 public:
  enum class state { running = 1, paused = 2, complete = 3, failed = 4, stopped = 5 };

  // Transfers (the first included) before a download that keeps breaking off counts as failed.
  static constexpr int kAttempts = 5;

  background_download(std::string url, std::string target);
  ~background_download();
  background_download(const background_download&) = delete;
  background_download& operator=(const background_download&) = delete;

  // 0 to 100.
  double percent_done() const { return percent_.load(); }
  state get_state() const;
  void pause();
  void resume();
  const std::string& target() const { return target_; }

 private:
  void work();

  const std::string url_;
  const std::string target_;
  std::atomic<double> percent_{0};
  mutable std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  state state_ = state::running;
  bool pause_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace Trel
