/*
 * Reads machine facts from kernel files and calls: /proc/cpuinfo, the drm and net classes under
 * /sys, os-release, uname, an ethtool ioctl, getifaddrs and the DMI board serial. The readers fall
 * back to empty values or 0 instead of failing: first_line gives "" for a file it cannot read, and
 * number_in gives 0 for empty or unparsable text. The functions keep no state between calls.
 */
#include "platform/hardware.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint64_t number_in(const fs::path& file, int base) {
  std::string text = first_line(file);
  if (text.empty()) return 0;
  try {
    // Base 16 accepts sysfs's 0x prefix, so "0x00ff" gives 255.
    return std::stoull(text, nullptr, base);
  } catch (const std::exception&) {
    return 0;
  }
}

bool all_zero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

}  // namespace

bool cpuid(std::uint32_t leaf, std::uint32_t (&registers)[4]) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid fails for a leaf above the highest one the processor supports.
  if (!__get_cpuid(leaf, &a, &b, &c, &d)) return false;
  registers[0] = a, registers[1] = b, registers[2] = c, registers[3] = d;
  return true;
#else
  (void)leaf;
  (void)registers;
  return false;
#endif
}

std::string cpu_model_line() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a starts-with test. The returned value keeps the blank after the
    // colon.
    if (line.rfind("model name", 0) == 0 || line.rfind("Model", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 1);
    }
  }
  return {};
}

std::vector<graphics_card> graphics_cards() {
  std::vector<graphics_card> cards;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    std::string card = entry.path().filename().string();
    // cardN only: "card0-HDMI-A-1" and the like are its connectors
    if (card.rfind("card", 0) != 0 || card.size() == 4 ||
        !std::all_of(card.begin() + 4, card.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path device = entry.path() / "device";
    graphics_card c;
    c.number = std::stoi(card.substr(4));
    c.vendor = number_in(device / "vendor", 16);
    c.device = number_in(device / "device", 16);
    c.label = first_line(device / "label");
    // Drivers without this file leave memory at 0.
    c.memory = number_in(device / "mem_info_vram_total", 10);
    cards.push_back(std::move(c));
  }
  std::sort(cards.begin(), cards.end(), [](const auto& x, const auto& y) { return x.number < y.number; });
  return cards;
}

std::string os_pretty_name() {
  // The first file that has PRETTY_NAME wins. /usr/lib is read only when /etc gives none.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = line.substr(12);
      // Quotes are removed only when both ends match. For example, "Foo 1" gives Foo 1, while "Foo
      // 1 stays as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "Linux";
}

bool is_64bit_system() {
  utsname u{};
  // When uname fails, the answer falls back to this build's pointer size.
  if (uname(&u) != 0) return sizeof(void*) == 8;
  std::string machine = u.machine;
  // x86_64 and aarch64 contain 64; s390x does not, so it is named separately.
  return machine.find("64") != std::string::npos || machine == "s390x";
}

std::vector<network_adapter> physical_network_adapters() {
  std::vector<network_adapter> adapters;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const fs::path dir = entry.path();
    if (!fs::exists(dir / "device", ec)) continue;  // virtual: loopback, bridge, tunnel, VPN
    network_adapter a;
    a.name = dir.filename().string();
    a.address = first_line(dir / "address");
    try {
      // An adapter whose ifindex cannot be read is left out entirely.
      a.index = std::stol(first_line(dir / "ifindex"));
    } catch (const std::exception&) {
      continue;
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

std::vector<unsigned char> permanent_address(const std::string& adapter) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  constexpr std::size_t kRoom = 32;
  // The request header is followed by kRoom bytes for the address. size tells the kernel the room,
  // and the kernel sets it to the address length.
  alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + kRoom] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
  request->cmd = ETHTOOL_GPERMADDR;
  request->size = kRoom;
  ifreq ifr{};
  // ifr is zeroed, so a truncated name stays terminated.
  std::strncpy(ifr.ifr_name, adapter.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(request);
  std::vector<unsigned char> result;
  const unsigned char* bytes = buffer + sizeof(ethtool_perm_addr);
  // The result is kept only when the ioctl succeeds, the length is between 6 and kRoom, and the
  // first six bytes are not all zero.
  if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && request->size >= 6 && request->size <= kRoom &&
      !all_zero(bytes, 6))
    result.assign(bytes, bytes + request->size);
  ::close(fd);
  return result;
}

std::vector<link_address> link_layer_addresses() {
  std::vector<link_address> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (auto* a = list; a; a = a->ifa_next) {
    // Only packet-family entries carry link-layer addresses.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The length is clamped to the size of sll_addr, so a larger sll_halen cannot read past it.
    const std::size_t length = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // if_nametoindex gives 0 for a name it cannot resolve.
    found.push_back({if_nametoindex(a->ifa_name), std::vector<unsigned char>(ll->sll_addr, ll->sll_addr + length)});
  }
  // The list is freed only after every address has been copied out.
  freeifaddrs(list);
  return found;
}

// An unreadable file, as for callers without root, gives "".
std::string board_serial() { return first_line("/sys/class/dmi/id/board_serial"); }

}  // namespace platform
