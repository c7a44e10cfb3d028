// The hardware survey's view of this machine, read through the platform layer.
#include "webapi/hardware_info.h"

#include "platform/hardware.h"
#include "platform/system_info.h"

#include <cstdio>
#include <cstring>
#include <string>

// Asks the platform layer for one CPUID leaf and copies the four registers only on success, so a
// failed query leaves them as they were.
bool CPUInfo::Query(std::uint32_t leaf) {
  std::uint32_t registers[4];
  if (!platform::cpuid(leaf, registers)) return false;
  eax = registers[0], ebx = registers[1], ecx = registers[2], edx = registers[3];
  return true;
}

namespace {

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
    // The 48-byte brand comes from three extended leaves of 16 bytes each. They are read only when
    // the highest extended leaf, reported in eax, reaches 0x80000004, and padding after the first
    // NUL is cut.
    if (top.Query(0x80000000) && top.eax >= 0x80000004) {
      for (std::uint32_t i = 0; i < 3; ++i) {
        CPUInfo part;
        part.Query(0x80000002 + i);
        std::uint32_t regs[4] = {part.eax, part.ebx, part.ecx, part.edx};
        std::memcpy(brand.data() + i * 16, regs, 16);
      }
      brand.resize(std::strlen(brand.c_str()));
      if (!brand.empty()) return brand;
    }
    // When the brand is empty or unavailable, the platform's CPU model line is used.
    return platform::cpu_model_line();
  }

  std::vector<GraphicsAdapter> graphics_adapters() override {
    std::vector<GraphicsAdapter> adapters;
    // Adapters keep the order in which the platform layer lists the cards.
    for (const platform::graphics_card& card : platform::graphics_cards()) {
      GraphicsAdapter a;
      char ids[32];
      std::snprintf(ids, sizeof ids, "[%04x:%04x]", static_cast<unsigned>(card.vendor),
                    static_cast<unsigned>(card.device));
      std::string vendor_text = vendor_name(card.vendor);
      // The card's label comes first. Otherwise the name is "Graphics [vvvv:dddd]" with four hex
      // digits each, and the vendor's name and a space go in front when the table knows the id.
      a.name = !card.label.empty() ? card.label : (vendor_text.empty() ? "" : vendor_text + " ") + "Graphics " + ids;
      a.memory = card.memory;
      adapters.push_back(std::move(a));
    }
    return adapters;
  }

  // The OS name, word size and memory size come straight from the platform layer, unchanged.
  std::string os_product_name() override { return platform::os_pretty_name(); }

  bool is_64bit() override { return platform::is_64bit_system(); }

  std::uint64_t physical_memory() override { return platform::physical_memory_bytes(); }
};

}  // namespace

// The caller owns the returned probe.
std::unique_ptr<ISystemProbe> MakeLinuxSystemProbe() { return std::make_unique<LinuxSystemProbe>(); }
