#pragma once
// Who is at the other end of a loopback TCP connection. Unix-domain sockets
// tell with SO_PEERCRED; for TCP the kernel's socket table says which user
// owns the peer's socket, since both ends live on this machine.

#include <sys/types.h>

#include <optional>

namespace platform {

// The user owning the peer socket of a connected loopback TCP socket (IPv4
// or IPv6), looked up in the kernel's socket table: sock_diag netlink, or
// /proc/net/tcp and tcp6 where netlink is refused. Nothing when the peer is
// not on this machine or cannot be found.
std::optional<uid_t> tcp_peer_owner(int connected_socket);

// True when the peer socket belongs to this process's effective user. A peer
// whose owner cannot be told is not.
bool tcp_peer_is_same_user(int connected_socket);

}  // namespace platform
