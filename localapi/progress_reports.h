#pragma once
// The last cloud-save transfer report of each app, for GET
// "/remotestorageprogress". Bounded: any local process may post reports, so
// past kMaxApps the oldest app's report is dropped.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace localapi {

class progress_reports {
 public:
  static constexpr std::size_t kMaxApps = 256;

  void keep(unsigned long long appId, std::string report) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = reports_.insert_or_assign(appId, std::move(report));
    if (fresh) order_.push_back(appId);
    while (order_.size() > kMaxApps) {
      reports_.erase(order_.front());
      order_.pop_front();
    }
  }
  // "" when the app has reported nothing.
  std::string last(unsigned long long appId) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(appId);
    return it == reports_.end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<unsigned long long, std::string> reports_;  // guarded by mutex_
  std::deque<unsigned long long> order_;               // guarded by mutex_
};

}  // namespace localapi
