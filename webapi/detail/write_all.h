#pragma once
// Writes every byte to the descriptor, resuming after signals; false on a
// write error (disk full, ...).

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace webapi::detail {

inline bool write_all(int fd, const char* data, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t w = ::write(fd, data + done, bytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace webapi::detail
