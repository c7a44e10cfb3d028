/*
 * Replaces a file by writing a sibling ".tmp", syncing it and renaming it over the target, so the
 * target holds either its old or its new content; also reads a whole file into a string.
 */
#include "library/detail/replace_file.h"

#include "foundation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace library::detail {

bool write_whole_file(const std::string& target, std::string_view content) {
  const std::string temporary = target + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (std::string_view rest = content; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal is retried; a zero-byte write counts as a failure, so the
    // loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved here because close and rename can overwrite errno; the log uses the current errno only
  // when this is zero.
  const int error = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    Trel::log::warning("library", "cannot write {}: {}", target, std::strerror(error ? error : errno));
    ::unlink(temporary.c_str());
  }
  return ok;
}

bool read_whole_file(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error fails; an empty file gives empty content.
  if (in.bad()) return false;
  content = std::move(text).str();
  return true;
}

}  // namespace library::detail
