#include "webapi/machine_identity.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "webapi/detail/file_text.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace machine_identity {
namespace {

bool all_zero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

// The address burnt into the adapter, which does not change with MAC
// randomisation; "" where the driver does not report one.
std::string permanent_address(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  constexpr std::size_t kRoom = 32;
  alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + kRoom] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
  request->cmd = ETHTOOL_GPERMADDR;
  request->size = kRoom;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(request);
  std::string result;
  const unsigned char* bytes = buffer + sizeof(ethtool_perm_addr);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && request->size >= 6 && !all_zero(bytes, 6))
    result = FormatAdapterAddress(bytes, request->size);
  ::close(fd);
  return result;
}

}  // namespace

std::string FormatAdapterAddress(const unsigned char* bytes, std::size_t length) {
  if (length < 6) return {};
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

std::string AdapterAddressFromText(const std::string& text) {
  unsigned char bytes[6];
  unsigned values[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &values[0], &values[1], &values[2], &values[3],
                  &values[4], &values[5], &tail) != 6)
    return {};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(values[i]);
  return FormatAdapterAddress(bytes, 6);
}

std::string FirstAdapterAddress() {
  struct candidate {
    long index;
    std::string name;
    std::string address;
  };
  std::vector<candidate> candidates;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const fs::path dir = entry.path();
    if (!fs::exists(dir / "device", ec)) continue;  // virtual: loopback, bridge, tunnel, VPN
    std::string address = AdapterAddressFromText(webapi::detail::read_first_line(dir / "address"));
    if (address.empty() || address == "00-00-00-00-00-00") continue;
    long index = 0;
    try {
      index = std::stol(webapi::detail::read_first_line(dir / "ifindex"));
    } catch (const std::exception&) {
      continue;
    }
    candidates.push_back({index, dir.filename().string(), address});
  }
  if (!candidates.empty()) {
    auto first = std::min_element(candidates.begin(), candidates.end(),
                                  [](const candidate& a, const candidate& b) { return a.index < b.index; });
    std::string permanent = permanent_address(first->name);
    return permanent.empty() ? first->address : permanent;
  }
  // No sysfs: the adapter list of the sockets interface, lowest index first.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string best;
  unsigned best_index = ~0u;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    unsigned index = if_nametoindex(a->ifa_name);
    if (ll->sll_halen < 6 || all_zero(ll->sll_addr, 6) || index >= best_index) continue;
    best_index = index;
    best = FormatAdapterAddress(ll->sll_addr, ll->sll_halen);
  }
  freeifaddrs(list);
  return best;
}

std::string RemoveBlanks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace machine_identity

namespace {

std::map<std::int32_t, std::string> collect_this_machine() {
  std::map<std::int32_t, std::string> values;
  values[0] = machine_identity::FirstAdapterAddress();
  values[1] = "";  // disk serial: nobody reads it
  std::string serial = webapi::detail::read_first_line("/sys/class/dmi/id/board_serial");  // root only
  values[2] = machine_identity::RemoveBlanks(serial.substr(0, 127));
  return values;
}

}  // namespace

MachineIdentity::MachineIdentity() : MachineIdentity(&collect_this_machine) {}

MachineIdentity::MachineIdentity(Collector collector) : collector_(std::move(collector)) {}

MachineIdentity::~MachineIdentity() = default;

void MachineIdentity::Start() {
  worker_.start([this](std::stop_token) {
    std::map<std::int32_t, std::string> values;
    try {
      values = collector_();
    } catch (const std::exception& e) {
      Trel::log::error("machineid", "collecting the machine identity failed: {}", e.what());
    }
    {
      std::lock_guard lock(mutex_);
      values_ = std::move(values);
      ready_ = true;
    }
    ready_changed_.notify_all();
  });
}

std::string MachineIdentity::Get() {
  std::unique_lock lock(mutex_);
  if (!ready_changed_.wait_for(lock, Trel::scaled(kWaitStep * kWaitSteps), [this] { return ready_; })) {
    Trel::log::warning("machineid", "machine identity not ready in time");
    return {};
  }
  auto it = values_.find(0);
  return it == values_.end() ? std::string() : it->second;
}
