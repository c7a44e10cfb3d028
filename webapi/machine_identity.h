#pragma once
// MachineIdentity: a text that identifies this machine, the hardware address
// of its first physical network adapter as six upper-case hexadecimal pairs
// joined by dashes ("00-1A-2B-3C-4D-5E"). Collected once on a thread of the
// object's own; readers wait a bounded time for it.

#include "foundation/worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class MachineIdentity {
 public:
  // Readers wait up to kWaitSteps x kWaitStep (under the time scale).
  static constexpr std::chrono::milliseconds kWaitStep{300};
  static constexpr int kWaitSteps = 11;

  // The values table's entries: 0 is the identity, 1 and 2 further hardware
  // serials that nothing reads.
  using Collector = std::function<std::map<std::int32_t, std::string>()>;

  MachineIdentity();  // this machine
  explicit MachineIdentity(Collector collector);
  ~MachineIdentity();  // waits for the collector (the worker's stop)
  MachineIdentity(const MachineIdentity&) = delete;
  MachineIdentity& operator=(const MachineIdentity&) = delete;

  // Starts the collector; once per object. Throws std::system_error when the
  // thread cannot be created.
  void Start();
  // The identity, or "" when it is not ready in time.
  std::string Get();

 private:
  Collector collector_;
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;                          // guarded by mutex_
  std::map<std::int32_t, std::string> values_;  // guarded by mutex_; fixed once ready_
  Trel::worker worker_{"machineid"};  // last: joined before the rest goes
};

namespace machine_identity {
// "%02X-%02X-%02X-%02X-%02X-%02X" of the first six bytes; "" for fewer.
std::string FormatAdapterAddress(const unsigned char* bytes, std::size_t length);
// "aa:bb:cc:dd:ee:ff" (sysfs form) to the identity form; "" when malformed.
std::string AdapterAddressFromText(const std::string& text);
// The first physical adapter of this machine: the lowest interface index
// among those with a device behind them (not loopback, bridges, tunnels or
// VPNs), its permanent address where the driver gives one. "" when none.
std::string FirstAdapterAddress();
// Serials with all blanks removed.
std::string RemoveBlanks(std::string text);
}  // namespace machine_identity
