#pragma once
// The named mutex that keeps one client core per user: an exclusive flock on
// "<runtime folder>/<name>.lock". The lock goes with the process (also when it
// crashes), and the descriptor is close-on-exec, so a started game never
// keeps it.

#include "platform/unique_fd.h"

#include <filesystem>
#include <string_view>

namespace platform {

class instance_lock {
 public:
  enum class state { owned, held_elsewhere, failed };

  // Tries once, without waiting.
  explicit instance_lock(std::string_view mutex_name);

  state status() const { return state_; }
  bool owned() const { return state_ == state::owned; }
  const std::filesystem::path& file() const { return file_; }

  // A mutex name as a file name: characters other than letters, digits, '.',
  // '-' and '_' become '_' (names like "Global\\x" stay inside the folder).
  static std::string file_name_for(std::string_view mutex_name);

 private:
  unique_fd fd_;
  state state_ = state::failed;
  std::filesystem::path file_;
};

}  // namespace platform
