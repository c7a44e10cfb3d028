/*
 * Wraps POSIX descriptors in Fd so that every early return closes them. On top of it sit two
 * helpers. One writes a file whole through a temporary file, fsync and rename. The other reads a
 * file whole after fstat shows it is a regular file within the size bound.
 */
#include "download/detail/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace bt::detail {

namespace fs = std::filesystem;

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool WriteFileAtomically(const std::string& path, const char* data, std::size_t size) {
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary name is fixed, so a leftover from an interrupted write is truncated and reused
  // by the next write to the same path.
  const std::string temp = path + ".tmp";
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) return false;
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd.fd, data + done, size - done);
      if (n <= 0) {
        ::unlink(temp.c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.fd) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  // The inner block has already closed the descriptor. On any failure the temporary file is
  // unlinked so no ".tmp" stays beside path.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::vector<char>> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  // Only regular files pass, because st_size is the exact length the loop below must read.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  std::vector<char> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.fd, out.data() + done, out.size() - done);
    // A file that shrank after fstat ends the read early and gives nullopt rather than a partial
    // buffer.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace bt::detail
