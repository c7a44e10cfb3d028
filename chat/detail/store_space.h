#pragma once
// Whether a chat store may write: a chat server sending without pause would
// otherwise fill the volume of the user's data folder, and with it every
// program that writes there. Below kMinFreeBytes the store stops writing
// (one log line) and keeps what it holds; it writes again (one log line)
// once kResumeFreeBytes are free, the margin between the two keeping it from
// starting and stopping by turns at the edge.
//
// The free space is asked of the file system after every kCheckEveryBytes
// written, so a flood overshoots the floor by at most that much; while the
// store is stopped, at most once per kRecheckInterval (before the time
// scale). Not locked: the store is used under its owner's lock.
//
//   chat_store::store_space space(folder);
//   if (space.may_write(row.size())) insert(row);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace chat_store {

class store_space {
 public:
  static constexpr std::uint64_t kMinFreeBytes = 256ull << 20;
  static constexpr std::uint64_t kResumeFreeBytes = kMinFreeBytes + (32ull << 20);
  static constexpr std::uint64_t kCheckEveryBytes = 1ull << 20;
  static constexpr std::chrono::milliseconds kRecheckInterval{1000};

  // The bytes free to this user on the volume of a path; nothing when unknown.
  using free_probe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  // `probe` and `now` default to the file system's answer and the steady clock.
  explicit store_space(std::filesystem::path folder, free_probe probe = {}, clock now = {});

  // True when a write of about `bytes` may go ahead; counts it as written.
  bool may_write(std::uint64_t bytes);
  bool stopped() const { return stopped_; }

 private:
  void check(std::chrono::steady_clock::time_point now);

  const std::filesystem::path folder_;
  const free_probe probe_;
  const clock now_;
  bool stopped_ = false;
  bool checked_ = false;
  std::uint64_t since_check_ = 0;  // bytes written since the last look
  std::chrono::steady_clock::time_point last_check_{};
};

}  // namespace chat_store
