/*
 * Swaps two paths with renameat2, flushes folder entries, and replaces a file by writing a
 * temporary sibling. The sibling is flushed and renamed over the target, and then the parent
 * folder is flushed so the rename lasts.
 */
#include "platform/file_swap.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

bool sync_folder(const std::filesystem::path& folder) {
  unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

int replace_file_atomically(const std::filesystem::path& target, const std::string& text) {
  std::string temp = target.string() + ".XXXXXX";
  unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return errno;
  struct stat old {};
  // The target's permission bits are kept; 0600 is used when the target cannot be stat'ed.
  mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  const char* p = text.data();
  std::size_t left = text.size();
  int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  while (!error && left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    // An interrupted write is retried, and a write of zero bytes counts as EIO so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else p += n, left -= static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd.get()) != 0) error = errno;
  // The file is closed before the rename.
  fd.reset();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // An empty parent means a bare name in the current folder. The result of the folder flush is
  // ignored.
  sync_folder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  return 0;
}

}  // namespace platform
