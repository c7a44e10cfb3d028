#pragma once
// The hardware survey: processor, up to two graphics adapters with their
// memory, the DirectX text, the operating system name and the physical
// memory. The machine is read through an ISystemProbe (this Linux system by
// default; tests inject their own).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The result of one cpuid execution: EAX, EBX, ECX, EDX.
struct CPUInfo {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  virtual ~CPUInfo() = default;
  // False where the processor has no cpuid (the registers stay 0).
  bool Query(std::uint32_t leaf);
};

struct GraphicsAdapter {
  std::string name;
  std::uint64_t memory = 0;  // bytes
};

// What the survey reads of the machine.
class ISystemProbe {
 public:
  virtual ~ISystemProbe() = default;
  // The raw processor brand text (up to 48 bytes, may have blanks around it).
  virtual std::string cpu_brand() = 0;
  virtual std::vector<GraphicsAdapter> graphics_adapters() = 0;
  // The operating system's product name, without the bitness.
  virtual std::string os_product_name() = 0;
  virtual bool is_64bit() = 0;
  virtual std::uint64_t physical_memory() = 0;
};

// This machine, read through the platform layer (platform/hardware.h).
std::unique_ptr<ISystemProbe> MakeLinuxSystemProbe();

// The eight fields of a survey.
struct HardwareRecord {
  std::string cpu;
  std::string gpu1;
  std::uint64_t gpu1Memory = 0;
  std::string gpu2;
  std::uint64_t gpu2Memory = 0;
  std::string directx;
  std::string os;
  std::uint64_t memory = 0;  // physical memory plus 100 MiB, as the reports expect
};

class HardwareInfo {
 public:
  static constexpr std::uint64_t kMemoryAllowance = 104857600;  // 100 MiB

  HardwareInfo();  // this machine
  explicit HardwareInfo(std::unique_ptr<ISystemProbe> probe);

  // Collects, then returns a copy of the fields.
  HardwareRecord GetInfo();
  // Fills every field still empty or zero.
  void Collect();
  // "DirectX" plus a version where one is known; no DirectX here.
  std::string GetDirectXVersionText() const { return {}; }

 private:
  std::unique_ptr<ISystemProbe> probe_;
  HardwareRecord record_;
};

// Text rules of the survey.
namespace hardware_text {
// Cut at the first byte of 0x80 or above, drop the first "(R)" and the first
// "(TM)", trim blanks at the end, then at the start.
std::string CleanCpuName(std::string_view raw);
// Drop the first "(R)" and "(TM)", the first "ATI" becomes "AMD", drop the first "@".
std::string CleanAdapterName(std::string_view name);
// Product name + " 64bit"/" 32bit", cut before the first "|", trimmed.
std::string OsName(std::string_view product, bool is_64bit);
}  // namespace hardware_text

namespace Trel {
class CLocalConfigure {
 public:
  // The version text of a program: the running program's own version stamped
  // in at build time, else the first line of "<path>.version" written beside
  // the program by the build; "" when there is none.
  static std::string GetFileVersion(const std::string& path);
};
}  // namespace Trel
