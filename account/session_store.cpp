/*
 * Keeps the published session behind an atomic shared pointer that starts as an empty session, so
 * current() never returns null.
 */
#include "account/session_store.h"

#include <utility>

namespace account {

session_store::session_store() : value_(std::make_shared<const webapi::session>()) {}

void session_store::publish(webapi::session fresh) {
  value_.store(std::make_shared<const webapi::session>(std::move(fresh)));
}

std::shared_ptr<const webapi::session> session_store::current() const { return value_.load(); }

}  // namespace account
