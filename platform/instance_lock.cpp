/*
 * Builds a lock file name from a mutex name, then takes an exclusive flock on that file in the
 * runtime folder without waiting. It records whether this process owns the lock, another process
 * holds it, or the attempt failed.
 */
#include "platform/instance_lock.h"

#include "platform/known_folders.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

namespace platform {

std::string instance_lock::file_name_for(std::string_view mutex_name) {
  std::string out;
  for (char c : mutex_name) {
    // A '.' is kept only after a kept character, so the name never starts with a dot. For example,
    // ".." becomes "_.", and the file is "_..lock".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                (c == '.' && !out.empty());
    out += keep ? c : '_';
  }
  if (out.empty()) out.push_back('_');
  return out + ".lock";
}

instance_lock::instance_lock(std::string_view mutex_name) {
  auto folder = runtime_folder();
  if (folder.empty()) return;
  file_ = folder / file_name_for(mutex_name);
  fd_.reset(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) return;
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = state::owned;
  } else {
    // EWOULDBLOCK means another process holds the lock. Any other error is a plain failure.
    state_ = errno == EWOULDBLOCK ? state::held_elsewhere : state::failed;
    fd_.reset();
  }
}

}  // namespace platform
