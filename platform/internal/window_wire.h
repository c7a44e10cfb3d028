#pragma once
// The bytes a window message travels in: both ends run on the same machine,
// so numbers are in host order.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::wire {

inline constexpr std::uint32_t kMagic = 0x31575652;  // "RVW1"

#pragma pack(push, 1)
struct header {
  std::uint32_t magic;
  std::uint32_t message;
  std::uint64_t wparam;
  std::int64_t lparam;
  std::uint32_t length;
};
#pragma pack(pop)

// The endpoint of a class, or empty when the name cannot make a socket path.
std::filesystem::path endpoint_for(std::string_view class_name);

// True when the peer of a connected Unix socket runs as our user.
bool peer_is_same_user(int fd);

}  // namespace platform::wire
