/*
 * Finds which user owns the far end of a connected TCP socket by looking it up in the kernel's
 * socket table. endpoints_of reads both addresses and ports of our socket; the peer's socket is
 * the one whose source is our peer address and whose destination is our local address. The
 * sock_diag netlink query is tried first, and /proc/net/tcp or tcp6 is scanned whenever it yields
 * nothing, refused or not found alike.
 */
#include "platform/socket_owner.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

struct endpoints {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

std::optional<endpoints> endpoints_of(int fd) {
  endpoints e;
  socklen_t length = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &length) != 0) return std::nullopt;
  length = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &length) != 0) return std::nullopt;
  // Both ends must share a family and be IPv4 or IPv6; anything else has no entry in the TCP
  // tables searched here.
  if (e.local.ss_family != e.peer.ss_family) return std::nullopt;
  if (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6) return std::nullopt;
  return e;
}

// Ports stay in network order: the netlink request takes them that way, and proc_endpoint converts
// with ntohs.
std::uint16_t port_of(const sockaddr_storage& a) {  // network order
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// IPv4 fills only the first word; both callers pass zeroed arrays, so the other three stay zero.
void copy_address(const sockaddr_storage& a, __be32 out[4]) {
  if (a.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
}

// One exact lookup of the peer's socket: its source is our destination.
std::optional<uid_t> owner_by_netlink(const endpoints& e) {
  unique_fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(e.peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted, so a connection that is closing is still found.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = port_of(e.peer);
  message.request.id.idiag_dport = port_of(e.local);
  copy_address(e.peer, message.request.id.idiag_src);
  copy_address(e.local, message.request.id.idiag_dst);
  // Without a cookie the kernel matches on addresses and ports alone.
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t length = ::recv(nl.get(), reply, sizeof reply, 0);
  if (length < 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, static_cast<unsigned>(length));
       h = NLMSG_NEXT(h, length)) {
    // Only the first message is looked at: a socket entry yields its uid, an error or other reply
    // type ends the lookup with nothing.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found or refused
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  return std::nullopt;
}

// The kernel's table as text: "<address>:<port>" in hexadecimal, the
// address as the raw 32-bit words of its bytes.
std::string proc_endpoint(const sockaddr_storage& a) {
  __be32 words[4] = {};
  copy_address(a, words);
  char text[64];
  if (a.ss_family == AF_INET) {
    // Port 8080 prints as 1F90 after ntohs; an IPv4 address prints as its single raw word.
    std::snprintf(text, sizeof text, "%08X:%04X", words[0], ntohs(port_of(a)));
  } else {
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(port_of(a)));
  }
  return text;
}

std::optional<uid_t> owner_by_proc(const endpoints& e) {
  // A file that cannot be opened makes the first getline fail, so the scan returns nothing.
  std::ifstream table(e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string source = proc_endpoint(e.peer), destination = proc_endpoint(e.local);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The eighth whitespace-separated field of a row is read as the uid; rows that don't parse
    // that far are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    // The peer's socket lists the peer endpoint as its local address and ours as its remote one.
    if (local == source && remote == destination) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(int connected_socket) {
  auto e = endpoints_of(connected_socket);
  if (!e) return std::nullopt;
  if (auto owner = owner_by_netlink(*e)) return owner;
  return owner_by_proc(*e);
}

bool tcp_peer_is_same_user(int connected_socket) {
  auto owner = tcp_peer_owner(connected_socket);
  // No owner found gives false, as does an owner other than the effective user.
  return owner && *owner == ::geteuid();
}

}  // namespace platform
