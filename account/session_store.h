#pragma once
// The account's one published session (webapi/session.h): ThisUser publishes
// the new session here after each successful log-in, and the parts that act
// for the user read it through webapi::session_source (the web client's
// user-signed requests among them).
//
// Each publication replaces the whole value at once: a reader holds the
// value it took for as long as it needs, and never sees part of the next.

#include "webapi/session.h"

#include <atomic>
#include <memory>

namespace account {

class session_store final : public webapi::session_source {
 public:
  session_store();
  // Any thread may publish and read; the last publication wins.
  void publish(webapi::session fresh);
  std::shared_ptr<const webapi::session> current() const override;

 private:
  std::atomic<std::shared_ptr<const webapi::session>> value_;
};

}  // namespace account
