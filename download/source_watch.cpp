/*
 * Tells a download's failing sources from its working ones. SourceWatch restarts a quiet clock
 * whenever the received count changes and reports starvation once the clock passes Limit().
 * SourceFailures keeps the latest failure text and the set of URLs already logged, both under one
 * mutex, and writes the log after releasing it.
 */
#include "download/source_watch.h"

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/log.h"

#include <algorithm>

namespace download {

bool SourceWatch::Starved(Trel::clock::time_point now, std::uint64_t received, bool receiving) {
  // Any change in the count resets the clock, even a drop to 0. Example: 500 bytes at t, then
  // still 500 at t+61 s while receiving, gives true under an unscaled limit.
  if (!receiving || !quietSince_ || received != received_) {
    quietSince_ = receiving ? std::optional(now) : std::nullopt;
    received_ = received;
    return false;
  }
  return now - *quietSince_ >= Limit();
}

std::chrono::milliseconds SourceWatch::Limit() {
  // If scaling turns 60 s into 6 s, the limit stays at 30 s.
  return std::max<std::chrono::milliseconds>(Trel::scaled(kSourcelessTime), kShortestSourcelessTime);
}

void SourceFailures::Report(const std::string& url, const std::string& answer, const std::string& error) {
  // The address as a log may show it: no user information, query or fragment.
  const std::string shown =
      Trel::curl_policy::loggable_address(url) + (answer.empty() ? " failed: " + error : " answered " + answer);
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    latest_ = shown;
    // After kMaxTold URLs, new sources are no longer logged, but latest_ still updates.
    if (told_.size() < kMaxTold) tell = told_.insert(url).second;
  }
  if (tell) Trel::log::warning("download", "app {}: the source {}", appId_, shown);
}

std::string SourceFailures::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace download
