// paced_reads <milliseconds> <bytes> <program> [arguments...]
//
// Runs the program (in this process, so its pid is this one's) with each
// read(2) of at least <bytes> bytes, by it or by a program it starts, held
// until <milliseconds> have passed since the one before was let through.
// Nothing else of the program changes. A pacer process of its own answers
// the holds and ends once no paced program is left. Exits 77, without
// running the program, when the system gives no seccomp notification
// listener.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "paced_reads knows the system call numbers of x86-64 and AArch64 only"
#endif

// A pacer waits this long for a read at most: a paced program that never
// ends (a kernel that does not say so) leaves no pacer behind for good.
constexpr auto kIdleEnd = std::chrono::minutes(30);

// Read calls of at least `bytes` bytes go to the listener; every other call
// runs as it is. The byte count is the third argument, little-endian.
int InstallFilter(unsigned bytes) {
  constexpr unsigned kCountLow = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCountLow + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCountLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, bytes, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool SendDescriptor(int socket, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &m.message, MSG_NOSIGNAL) == 1;
}

int ReceiveDescriptor(int socket) {
  DescriptorMessage m;
  if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Lets the held reads through one at a time, `pace` apart, until no paced
// program is left (the listener hangs up).
void Pace(int listener, std::chrono::milliseconds pace) {
  auto last = std::chrono::steady_clock::now() - pace;
  for (;;) {
    pollfd watch{listener, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kIdleEnd).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    seccomp_notif held{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;  // the read was given up meanwhile
      return;
    }
    std::this_thread::sleep_until(last + pace);
    last = std::chrono::steady_clock::now();
    seccomp_notif_resp answer{};
    answer.id = held.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);  // ENOENT: given up while held
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: paced_reads <milliseconds> <bytes> <program> [arguments...]\n"
      "Runs the program with each of its reads of at least <bytes> bytes (and its children's)\n"
      "let through <milliseconds> after the one before.\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto pace = std::chrono::milliseconds(std::strtoul(argv[1], nullptr, 10));
  const auto bytes = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("paced_reads: socketpair");
    return 1;
  }
  // The pacer is started before the filter, so its own reads are not held,
  // and left to the system (its parent ends at once), so the paced program
  // never meets a child it did not start.
  const pid_t middle = ::fork();
  if (middle < 0) {
    std::perror("paced_reads: fork");
    return 1;
  }
  if (middle == 0) {
    ::close(pair[0]);
    const pid_t pacer = ::fork();
    if (pacer != 0) ::_exit(pacer > 0 ? 0 : 1);
    const int listener = ReceiveDescriptor(pair[1]);  // none: the program was not run
    if (listener >= 0) Pace(listener, pace);
    ::_exit(0);
  }
  ::close(pair[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const int listener = InstallFilter(bytes);
  if (listener < 0) {
    std::fprintf(stderr, "paced_reads: no seccomp notification listener: %s\n", std::strerror(errno));
    return 77;
  }
  if (!SendDescriptor(pair[0], listener)) {
    std::perror("paced_reads: the pacer is gone");
    return 1;
  }
  ::close(listener);
  ::close(pair[0]);
  ::execv(argv[3], argv + 3);
  std::perror("paced_reads: exec");
  return 127;
}
