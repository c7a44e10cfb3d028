#pragma once
// Fake bus handlers and listeners for the local API tests: each records the
// message it got, with its arguments written out, and answers a set reply.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/message_bus.h"

namespace localapi::testing {

class bus_recorder {
 public:
  explicit bus_recorder(Trel::bus::ravo_bus& bus) : bus_(bus) {}

  // A call handler of k that records "name(arg,arg)" and returns `reply`.
  template <RavoMessage k, class R>
  void answer(R reply) {
    Trel::bus::register_handler<k>(bus_, [this, reply](auto... args) -> Trel::bus::result_t<k> {
      this->record(k, args...);
      return reply;
    });
  }
  // A listener of k under "core" that records what is posted.
  template <RavoMessage k>
  void listen() {
    Trel::bus::subscribe<k>(bus_, [this](auto... args) { this->record(k, args...); }, "core");
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  }

 private:
  static void write(std::ostream& out, const std::string& v) { out << '"' << v << '"'; }
  static void write(std::ostream& out, bool v) { out << (v ? "true" : "false"); }
  template <class T>
  static void write(std::ostream& out, const T& v) {
    if constexpr (std::is_enum_v<T>) {
      out << static_cast<long long>(v);
    } else {
      out << v;
    }
  }
  template <class... A>
  void record(RavoMessage k, const A&... args) {
    std::ostringstream text;
    text << message_name(k) << '(';
    [[maybe_unused]] const char* separator = "";
    ((text << separator, write(text, args), separator = ","), ...);
    text << ')';
    std::lock_guard lock(mutex_);
    seen_.push_back(text.str());
    changed_.notify_all();
  }

  Trel::bus::ravo_bus& bus_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> seen_;
};

}  // namespace localapi::testing
