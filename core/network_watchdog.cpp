/*
 * On every check interval, a timer probes the "/palmus" route at each address the source gives. It
 * counts rounds in a row where no reply contains "succeed". At kMaxFailedChecks in a row it stops
 * its own timer and runs the quit action, which by default posts kQuit. The probe, quit action and
 * clock can be injected; the default probe posts through one shared NetVisit.
 */
#include "core/network_watchdog.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "webapi/net_visit.h"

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
    : NetworkWatchdog(std::move(addressSource), net_visit_probe(), [] { Trel::bus::post<kQuit>(); }) {}

NetworkWatchdog::NetworkWatchdog(AddressSource addressSource, Probe probe, QuitAction quit,
                                 std::shared_ptr<Trel::clock> clock)
    : addressSource_(std::move(addressSource)),
      probe_(std::move(probe)),
      quit_(std::move(quit)),
      timer_("watchdog", kCheckInterval, std::move(clock)) {}

NetworkWatchdog::~NetworkWatchdog() { Stop(); }

void NetworkWatchdog::Start() { timer_.start([this] { Tick(); }); }

void NetworkWatchdog::Stop() { timer_.stop(); }

bool NetworkWatchdog::Check() {
  // Every address is probed even after one has answered; an empty set, or no source at all, counts
  // as a failed round.
  const auto addresses = addressSource_ ? addressSource_() : std::set<std::string>{};
  bool ok = false;
  for (const auto& address : addresses) {
    const std::string reply = probe_(address + kProbeRoute);
    if (!ok) ok = reply.find(kAnswerMark) != std::string::npos;
  }
  return ok;
}

void NetworkWatchdog::Tick() {
  TREL_CHECK_THREAD(timerThread_);
  // One success resets the count. With a limit of 3, the rounds fail, fail, succeed, fail leave
  // counts of 1, 2, 0, 1, and there is no quit.
  failureCount_ = Check() ? 0 : failureCount_ + 1;
  if (failureCount_ == 0) return;
  Trel::log::warning("watchdog", "no user-interface listener answered ({} of {})", failureCount_, kMaxFailedChecks);
  if (failureCount_ < kMaxFailedChecks || timer_.stopping()) return;
  Trel::log::warning("watchdog", "the user interface is gone: quitting");
  timer_.stop();  // from its own tick: no further check, the owner joins
  quit_();
}
