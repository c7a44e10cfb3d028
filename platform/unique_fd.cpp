/*
 * Defines unique_fd's reset and small descriptor helpers: an eventfd used as a wake-up counter,
 * close-on-exec pipes and sockets, and a bounded read loop.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform {

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_wake_fd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void notify_wake_fd(int fd) {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable; a failed write is ignored.
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

void drain_wake_fd(int fd) {
  std::uint64_t count;
  // One read takes and zeroes the whole count, however many notifies came; on a zero count it
  // fails with EAGAIN instead of blocking.
  [[maybe_unused]] auto drained = ::read(fd, &count, sizeof count);
}

bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  // The limit is checked only between reads. With out at limit - 1, one more read can leave it
  // 4095 bytes past the limit.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace platform
