#pragma once
// Tells one content of a file from another without reading it: a file put
// in its place is another file (device, inode), and a write in place moves
// the change time, which no program can set back. One stat, for callers that
// keep what they read from a file and must notice when it changes.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // since the epoch
  bool regular = false;          // a regular file, not a folder, FIFO or device
  bool operator==(const file_identity&) const = default;
};

// The identity of what is at `path` (links followed); nothing when nothing is.
std::optional<file_identity> identify_file(const std::filesystem::path& path);

}  // namespace platform
