#pragma once
// The signed-in session: the user number, login token and encoded user id of
// the last successful log-in. It is what the platform's user-signed requests
// carry and what the cloud-save transfer hands to Stovra.
//
// The account publishes it (account/session_store.h); the web client and
// the parts above it only read it, through `session_source`. A session is
// one immutable value, replaced whole at a log-in, so a reader never pairs
// the number of one log-in with the token of another. A log-out does not
// replace it: requests made after a log-out still speak for the last user.

#include <cstdint>
#include <memory>
#include <string>

namespace webapi {

struct session {
  std::uint64_t ravoId = 0;
  std::string token;     // the platform's login token: a secret
  std::string encodeId;  // the user id percent-encoded with lower-case digits
};

class session_source {
 public:
  virtual ~session_source() = default;
  // The session now; an empty one (number 0) before any log-in. Never null.
  // Any thread may call it.
  virtual std::shared_ptr<const session> current() const = 0;
};

}  // namespace webapi
