/*
 * Replaces a file's content through a sibling "<target>.tmp": the content is written and fsynced
 * into a freshly created temporary, an optional hook may stop the step, then rename swaps it over
 * the target and the parent folder is fsynced so the new name itself survives a crash. A failure
 * after the temporary exists removes it, except when the hook stops the step, which leaves it in
 * place as a crash would.
 */
#include "core/detail/atomic_file.h"

#include "foundation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::detail {

namespace {

// Loops because write may accept fewer bytes than asked; an interrupted call is retried, and any
// other error ends the loop with false.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty parent (a bare file name) means the current folder; a failure to open or sync is
  // ignored, since the rename has already been done when this runs.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool replace_file(const std::filesystem::path& target, std::string_view content,
                  const before_replace_hook& hook) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  // Whatever sits at the temporary name (a crash's leftover, a planted link)
  // is removed, not written through: the file is made new, never followed.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Trel::log::warning("settings", "cannot write {}: {}", temporary.string(), std::strerror(errno));
    return false;
  }
  bool written = write_all(fd, content) && ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it, so the logged reason is the failure of
  // the write or fsync.
  int saved_errno = errno;
  written = ::close(fd) == 0 && written;
  if (!written) {
    Trel::log::warning("settings", "cannot write {}: {}", temporary.string(), std::strerror(saved_errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (hook && !hook(temporary)) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    Trel::log::warning("settings", "cannot replace {}: {}", target.string(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  sync_folder(target.parent_path());
  return true;
}

}  // namespace core::detail
