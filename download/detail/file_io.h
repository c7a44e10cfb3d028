#pragma once
// Small file helpers of the download engine: status and resume files are
// written whole or not at all, and read only up to a bound.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bt::detail {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes a temporary file beside `path`, flushes it to disk and renames it
// over `path`: a reader sees the old file or the new one, never a part.
bool WriteFileAtomically(const std::string& path, const char* data, std::size_t size);

// The whole file when it exists and holds at most maxBytes; nullopt otherwise.
std::optional<std::vector<char>> ReadSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace bt::detail
