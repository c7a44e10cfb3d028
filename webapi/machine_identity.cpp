/*
 * Finds this machine's identity, the address of its first physical network adapter, and collects
 * it on MachineIdentity's worker thread. Start runs the collector once; the worker stores the
 * values and sets ready_ under mutex_, then wakes the readers. Get waits on that flag for a
 * bounded time and returns entry 0 of the values, or "" when it is late or missing. Without Start,
 * ready_ is never set, so Get always waits out the bound and returns "".
 */
#include "webapi/machine_identity.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "platform/hardware.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace machine_identity {

std::string FormatAdapterAddress(const unsigned char* bytes, std::size_t length) {
  if (length < 6) return {};
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

std::string AdapterAddressFromText(const std::string& text) {
  unsigned char bytes[6];
  unsigned values[6];
  char tail;
  // Exactly six fields must match, because trailing text fills tail and makes seven:
  // "aa:bb:cc:dd:ee:ff" becomes "AA-BB-CC-DD-EE-FF", while "aa:bb:cc:dd:ee:ff0" is refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &values[0], &values[1], &values[2], &values[3],
                  &values[4], &values[5], &tail) != 6)
    return {};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(values[i]);
  return FormatAdapterAddress(bytes, 6);
}

std::string FirstAdapterAddress() {
  const platform::network_adapter* first = nullptr;
  std::string firstAddress;
  const std::vector<platform::network_adapter> adapters = platform::physical_network_adapters();
  for (const auto& adapter : adapters) {
    std::string address = AdapterAddressFromText(adapter.address);
    if (address.empty() || address == "00-00-00-00-00-00") continue;
    // The lowest index wins; on equal indexes the earlier adapter stays.
    if (first && first->index <= adapter.index) continue;
    first = &adapter;
    firstAddress = std::move(address);
  }
  if (first) {
    const std::vector<unsigned char> permanent = platform::permanent_address(first->name);
    // The permanent address replaces the current one whenever the platform gives any bytes for it.
    return permanent.empty() ? firstAddress : FormatAdapterAddress(permanent.data(), permanent.size());
  }
  // No adapter list: the socket interface's adapters, lowest index first.
  std::string best;
  unsigned bestIndex = ~0u;
  for (const auto& link : platform::link_layer_addresses()) {
    // Entries with fewer than six bytes, an all-zero address, or an index no lower than the best
    // so far are passed over.
    if (link.bytes.size() < 6 || std::all_of(link.bytes.begin(), link.bytes.begin() + 6, [](unsigned char b) {
          return b == 0;
        }) || link.index >= bestIndex)
      continue;
    bestIndex = link.index;
    best = FormatAdapterAddress(link.bytes.data(), link.bytes.size());
  }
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
  std::string serial = platform::board_serial();
  // The serial is cut to 127 characters before its blanks are removed.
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
  // 11 steps of 300 ms make at most 3.3 seconds, under the time scale.
  if (!ready_changed_.wait_for(lock, Trel::scaled(kWaitStep * kWaitSteps), [this] { return ready_; })) {
    Trel::log::warning("machineid", "machine identity not ready in time");
    return {};
  }
  auto it = values_.find(0);
  return it == values_.end() ? std::string() : it->second;
}
