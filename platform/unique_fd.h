#pragma once
// Owns one file descriptor and closes it once.

#include <cstddef>
#include <string>
#include <utility>

namespace platform {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec: {read end, write end}.
bool make_pipe(unique_fd& read_end, unique_fd& write_end);

// Reads until end of file or `limit` bytes; for short outputs of helper programs.
bool read_all(int fd, std::string& out, std::size_t limit = 1 << 20);

// A wake-up descriptor for a thread that waits in poll(): readable once
// notify_wake_fd was called, until drain_wake_fd. Close-on-exec and
// non-blocking; -1 (errno set) when none can be made. Close it with close().
int open_wake_fd();
void notify_wake_fd(int fd);
void drain_wake_fd(int fd);

// A socket created close-on-exec (for libraries that let us open their sockets).
int open_socket(int family, int type, int protocol);

}  // namespace platform
