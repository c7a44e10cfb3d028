#pragma once
// A loopback TCP port that was free a moment ago (for a program under test
// that must be told its port).
//
// The port is drawn at random from below the kernel's ephemeral range: a port
// the kernel hands out (bind to port 0) is one that any outgoing connection of
// a test running beside this one may take as its own local port between our
// choice and the program's bind. Below the range only another test's explicit
// choice can collide, and the random draw makes that rare.

#include "platform/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

namespace test_support {

namespace detail {

inline bool bind_loopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace detail

inline int free_loopback_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low > 10000) {
    // One generator per thread: tests may choose ports from several threads.
    thread_local std::mt19937 random(static_cast<unsigned>(::getpid()) * 2654435761u ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int port = pick(random);
      if (detail::bind_loopback(fd.get(), port)) return port;
    }
  }
  platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!detail::bind_loopback(fd.get(), 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

}  // namespace test_support
