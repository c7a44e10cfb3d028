// The hardware survey's view of this Linux machine.
#include "webapi/hardware_info.h"

#include "webapi/detail/file_text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Runs the CPUID instruction for one leaf. On other architectures, or when the leaf is past what
// the processor reports, it returns false and leaves the registers untouched.
bool CPUInfo::Query(std::uint32_t leaf) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(leaf, &a, &b, &c, &d)) return false;
  eax = a, ebx = b, ecx = c, edx = d;
  return true;
#else
  (void)leaf;
  return false;
#endif
}

namespace {

// Reads a number from a file's first line in the given base; an empty or unparsable line gives 0.
// Base 16 also accepts a "0x" prefix, so "0x1f" reads as 31.
std::uint64_t read_number(const fs::path& file, int base) {
  std::string text = webapi::detail::read_first_line(file);
  if (text.empty()) return 0;
  try {
    return std::stoull(text, nullptr, base);
  } catch (const std::exception&) {
    return 0;
  }
}

// Names the vendor ids in this table. Any other id gives an empty string, which makes the caller
// leave the vendor out of the adapter name.
std::string vendor_name(std::uint64_t vendor) {
  switch (vendor) {
    case 0x8086: return "Intel";
    case 0x10de: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x1af4: return "Virtio";
    case 0x1234: return "QEMU";
    case 0x15ad: return "VMware";
    case 0x80ee: return "VirtualBox";
    case 0x1414: return "Microsoft";
    case 0x1a03: return "ASPEED";
    case 0x102b: return "Matrox";
    default: return {};
  }
}

class LinuxSystemProbe final : public ISystemProbe {
 public:
  std::string cpu_brand() override {
    std::string brand(48, '\0');
    CPUInfo top;
    // The brand is 48 bytes taken from three extended leaves, 16 per leaf as four registers. Leaf
    // 0x80000000 reports the highest extended leaf in eax, so the loop runs only when 0x80000004
    // is there.
    if (top.Query(0x80000000) && top.eax >= 0x80000004) {
      for (std::uint32_t i = 0; i < 3; ++i) {
        CPUInfo part;
        part.Query(0x80000002 + i);
        std::uint32_t regs[4] = {part.eax, part.ebx, part.ecx, part.edx};
        std::memcpy(brand.data() + i * 16, regs, 16);
      }
      // Cuts at the first NUL, dropping the padding of a shorter brand; an all-NUL result falls
      // through to /proc/cpuinfo.
      brand.resize(std::strlen(brand.c_str()));
      if (!brand.empty()) return brand;
    }
    std::ifstream in("/proc/cpuinfo");
    // The first line starting with "model name" or "Model" gives the text after its colon; with no
    // such line the result is empty.
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("model name", 0) == 0 || line.rfind("Model", 0) == 0) {
        auto colon = line.find(':');
        if (colon != std::string::npos) return line.substr(colon + 1);
      }
    }
    return {};
  }

  std::vector<GraphicsAdapter> graphics_adapters() override {
    std::vector<std::pair<int, GraphicsAdapter>> found;
    std::error_code ec;
    // With the error-code overload, a missing or unreadable directory yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
      std::string card = entry.path().filename().string();
      // cardN only: "card0-HDMI-A-1" and the like are its connectors
      if (card.rfind("card", 0) != 0 || card.size() == 4 ||
          !std::all_of(card.begin() + 4, card.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      fs::path device = entry.path() / "device";
      // Id files that cannot be read count as 0 and print as "0000".
      std::uint64_t vendor = read_number(device / "vendor", 16);
      std::uint64_t id = read_number(device / "device", 16);
      std::string label = webapi::detail::read_first_line(device / "label");
      GraphicsAdapter a;
      char ids[32];
      std::snprintf(ids, sizeof ids, "[%04x:%04x]", static_cast<unsigned>(vendor), static_cast<unsigned>(id));
      std::string vendor_text = vendor_name(vendor);
      // The device's label wins. Otherwise an unknown vendor 0xabcd with device 0x12 gives
      // "Graphics [abcd:0012]", and a vendor from the table is put in front with a space.
      a.name = !label.empty() ? label : (vendor_text.empty() ? "" : vendor_text + " ") + "Graphics " + ids;
      a.memory = read_number(device / "mem_info_vram_total", 10);
      // The digits after "card" become the sort key.
      found.emplace_back(std::stoi(card.substr(4)), std::move(a));
    }
    // Sorting by card number rather than by name puts card2 before card10.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<GraphicsAdapter> adapters;
    for (auto& f : found) adapters.push_back(std::move(f.second));
    return adapters;
  }

  std::string os_product_name() override {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        // "PRETTY_NAME=" is 12 characters long. The first file holding such a line decides, and
        // one matching pair of single or double quotes is removed, so "My OS" in quotes becomes My
        // OS.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        return value;
      }
    }
    // Used when neither file exists or neither has the line.
    return "Linux";
  }

  bool is_64bit() override {
    utsname u{};
    // Machine names such as x86_64 or aarch64 contain "64"; s390x does not, so it is listed. If
    // uname fails, the pointer size of this build decides.
    if (uname(&u) != 0) return sizeof(void*) == 8;
    std::string machine = u.machine;
    return machine.find("64") != std::string::npos || machine == "s390x";
  }

  std::uint64_t physical_memory() override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes give 17179869184 bytes.
    // The result is 0 when sysinfo fails.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  }
};

}  // namespace

// The caller owns the returned probe.
std::unique_ptr<ISystemProbe> MakeLinuxSystemProbe() { return std::make_unique<LinuxSystemProbe>(); }
