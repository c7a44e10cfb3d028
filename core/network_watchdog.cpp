#include "core/network_watchdog.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "webapi/net_visit.h"

#include <exception>
#include <memory>

namespace {

constexpr char kProbeRoute[] = "/palmus";
constexpr char kAnswerMark[] = "succeed";

NetworkWatchdog::Probe net_visit_probe() {
  // One transport for all probes: they run one after the other on one thread.
  auto visit = std::make_shared<NetVisit>();
  return [visit](const std::string& url) { return visit->post(url, ""); };
}

}  // namespace

NetworkWatchdog::NetworkWatchdog(AddressSource addressSource)
    : NetworkWatchdog(std::move(addressSource), net_visit_probe(), [] { Trel::bus::post<kQuit>(); },
                      Trel::scaled(kCheckInterval)) {}

NetworkWatchdog::NetworkWatchdog(AddressSource addressSource, Probe probe, QuitAction quit,
                                 std::chrono::milliseconds interval)
    : addressSource_(std::move(addressSource)),
      probe_(std::move(probe)),
      quit_(std::move(quit)),
      interval_(interval) {}

NetworkWatchdog::~NetworkWatchdog() { Stop(); }

void NetworkWatchdog::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void NetworkWatchdog::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NetworkWatchdog::Check() {
  const auto addresses = addressSource_ ? addressSource_() : std::set<std::string>{};
  bool ok = false;
  for (const auto& address : addresses) {
    const std::string reply = probe_(address + kProbeRoute);
    if (!ok) ok = reply.find(kAnswerMark) != std::string::npos;
  }
  return ok;
}

bool NetworkWatchdog::WaitInterval() {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, interval_, [this] { return stopping_; });
}

void NetworkWatchdog::Run() {
  try {
    while (WaitInterval()) {
      failureCount_ = Check() ? 0 : failureCount_ + 1;
      if (failureCount_ == 0) continue;
      Trel::log::warning("watchdog", "no user-interface listener answered ({} of {})", failureCount_,
                         kMaxFailedChecks);
      if (failureCount_ < kMaxFailedChecks) continue;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      Trel::log::warning("watchdog", "the user interface is gone: quitting");
      quit_();
      return;
    }
  } catch (const std::exception& e) {
    Trel::log::error("watchdog", "stopped: {}", e.what());
  } catch (...) {
    Trel::log::error("watchdog", "stopped: unknown exception");
  }
}
