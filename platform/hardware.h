#pragma once
// What the hardware survey and the machine identity read of this machine:
// the processor, the graphics cards, the operating system's name and the
// network adapters. Raw facts only; the callers choose and format.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One cpuid execution: EAX, EBX, ECX, EDX; false where the processor has none.
bool cpuid(std::uint32_t leaf, std::uint32_t (&registers)[4]);

// The "model name" (or "Model") line's value of /proc/cpuinfo, as written
// (blanks included); "" when there is none.
std::string cpu_model_line();

// A graphics card of the drm class ("cardN", connectors left out), in card
// number order.
struct graphics_card {
  int number = 0;
  std::uint64_t vendor = 0;  // PCI vendor id, 0 when unknown
  std::uint64_t device = 0;  // PCI device id
  std::string label;         // the firmware's label; often ""
  std::uint64_t memory = 0;  // video memory in bytes where the driver says
};
std::vector<graphics_card> graphics_cards();

// PRETTY_NAME of os-release, quotes removed; "Linux" when none is found.
std::string os_pretty_name();

// Whether the kernel runs a 64-bit machine type.
bool is_64bit_system();

// A network adapter with a device behind it (not loopback, bridges, tunnels
// or VPNs): its interface index, name and address as the system writes it
// ("aa:bb:cc:dd:ee:ff").
struct network_adapter {
  long index = 0;
  std::string name;
  std::string address;
};
std::vector<network_adapter> physical_network_adapters();

// The address burnt into an adapter, which does not change with MAC
// randomisation; empty where the driver does not report one.
std::vector<unsigned char> permanent_address(const std::string& adapter);

// Link-layer addresses of the socket interface's adapters other than
// loopback, for systems without the adapter list above.
struct link_address {
  unsigned index = 0;
  std::vector<unsigned char> bytes;
};
std::vector<link_address> link_layer_addresses();

// The main board's serial number (readable by root only); "" when unreadable.
std::string board_serial();

}  // namespace platform
