/*
 * Turns raw processor, adapter and system names into report text, and fills a HardwareRecord from
 * an ISystemProbe. Collect asks the probe only for fields that are still empty or zero, so a later
 * GetInfo retries only what an earlier probe left blank and keeps what it already has.
 */
#include "webapi/hardware_info.h"

namespace hardware_text {
namespace {

// Only the first occurrence goes: "(R) X (R)" keeps its second mark.
void erase_first(std::string& text, std::string_view what) {
  if (auto at = text.find(what); at != std::string::npos) text.erase(at, what.size());
}

std::string trim_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Only spaces are trimmed; tabs and other blanks stay.
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

std::string CleanCpuName(std::string_view raw) {
  std::string text(raw.substr(0, raw.find('\0')));
  // Bytes above 0x7F have no meaning in a brand string; the text ends there
  // rather than carrying NUL bytes inside it.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      text.resize(i);
      break;
    }
  erase_first(text, "(R)");
  erase_first(text, "(TM)");
  return trim_blanks(std::move(text));
}

std::string CleanAdapterName(std::string_view name) {
  std::string text(name);
  erase_first(text, "(R)");
  erase_first(text, "(TM)");
  // Only the first "ATI" becomes "AMD", and no blanks are trimmed after the erasures.
  if (auto at = text.find("ATI"); at != std::string::npos) text.replace(at, 3, "AMD");
  erase_first(text, "@");
  return text;
}

std::string OsName(std::string_view product, bool is_64bit) {
  std::string text(product);
  text += is_64bit ? " 64bit" : " 32bit";
  // The bitness is appended before the cut, so a "|" drops it too: "Linux|x" with 64 bits becomes
  // "Linux|x 64bit", then "Linux".
  if (auto bar = text.find('|'); bar != std::string::npos) text.resize(bar);
  return trim_blanks(std::move(text));
}

}  // namespace hardware_text

HardwareInfo::HardwareInfo() : HardwareInfo(MakeLinuxSystemProbe()) {}

HardwareInfo::HardwareInfo(std::unique_ptr<ISystemProbe> probe) : probe_(std::move(probe)) {}

void HardwareInfo::Collect() {
  auto& r = record_;
  if (r.cpu.empty()) r.cpu = hardware_text::CleanCpuName(probe_->cpu_brand());
  if (r.directx.empty()) {
    std::string version = GetDirectXVersionText();
    // GetDirectXVersionText returns an empty text here, so this is always "DirectX".
    r.directx = version.empty() ? "DirectX" : "DirectX " + version;
  }
  if (r.gpu1.empty()) {
    // The first two adapters are reported; a machine with a third (an
    // integrated and a discrete card and a virtual display) still has them.
    auto adapters = probe_->graphics_adapters();
    // An empty adapter list leaves gpu1 empty, so the next Collect asks again; once gpu1 is set,
    // gpu2 is never probed again.
    if (!adapters.empty()) {
      r.gpu1 = hardware_text::CleanAdapterName(adapters[0].name);
      r.gpu1Memory = adapters[0].memory;
    }
    if (adapters.size() >= 2) {
      r.gpu2 = hardware_text::CleanAdapterName(adapters[1].name);
      r.gpu2Memory = adapters[1].memory;
    }
  }
  if (r.memory == 0) {
    std::uint64_t physical = probe_->physical_memory();
    // A probe that answers 0 leaves the field at 0 for a retry; 8 GiB (8589934592) is reported as
    // 8694792192.
    if (physical) r.memory = physical + kMemoryAllowance;
  }
  if (r.os.empty()) {
    std::string product = probe_->os_product_name();
    if (!product.empty()) r.os = hardware_text::OsName(product, probe_->is_64bit());
  }
}

HardwareRecord HardwareInfo::GetInfo() {
  Collect();
  return record_;
}
