/*
 * Tests tcp_peer_owner and tcp_peer_is_same_user on real loopback TCP connections over IPv4 and
 * IPv6, and on descriptors that have no TCP peer. loopback_pair sets up a listener, a client and
 * the accepted socket. Any failing step returns early and leaves the later descriptors empty,
 * which the tests check before using them.
 */
#include "platform/socket_owner.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// A listener on the loopback address of the family and one connection to it:
// the client's socket and the accepted one.
struct loopback_pair {
  platform::unique_fd listener, client, accepted;
  explicit loopback_pair(int family) {
    listener = platform::unique_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Left zeroed, the address asks for port 0, so bind picks a free port; getsockname then writes
    // the chosen port back into address for connect.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener.get(), a, length) != 0 || ::listen(listener.get(), 1) != 0) return;
    ::getsockname(listener.get(), a, &length);
    client = platform::unique_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), a, length) != 0) return;
    // The connection completes into the listen backlog of 1 before accept runs, so a single thread
    // is enough.
    accepted = platform::unique_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(SocketOwner, TheKernelNamesTheUserOfTheLoopbackPeer) {
  for (int family : {AF_INET, AF_INET6}) {
    loopback_pair pair(family);
    // Only a missing IPv6 loopback skips the test; an IPv4 failure fails it.
    if (family == AF_INET6 && !pair.accepted) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(pair.accepted) << family;
    // Both ends: each sees the other's owner, this process's user.
    EXPECT_EQ(platform::tcp_peer_owner(pair.accepted.get()), ::geteuid()) << family;
    EXPECT_EQ(platform::tcp_peer_owner(pair.client.get()), ::geteuid()) << family;
    EXPECT_TRUE(platform::tcp_peer_is_same_user(pair.accepted.get()));
  }
}

TEST(SocketOwner, NoPeerNoOwner) {
  loopback_pair pair(AF_INET);
  int unix_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unix_pair), 0);
  platform::unique_fd a(unix_pair[0]), b(unix_pair[1]);
  // A listening socket, a Unix-domain pair and -1 each have no TCP peer, so both calls report
  // none.
  const int not_connected[] = {pair.listener.get(), a.get(), -1};
  for (int fd : not_connected) {
    EXPECT_FALSE(platform::tcp_peer_owner(fd)) << fd;
    EXPECT_FALSE(platform::tcp_peer_is_same_user(fd)) << fd;
  }
}

}  // namespace
