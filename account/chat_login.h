#pragma once
// The chat connection as the account sees it: all the account hands to the
// chat and all the chat learns of the account. The chat worker implements it;
// the client core gives ThisUser one at start-up (ThisUser::SetChat). Until
// one is given, a log-in leaves chat alone.

#include <cstdint>
#include <string>

class ChatLogin {
 public:
  struct Credentials {
    std::string userName;
    std::string passwordDigest;
    std::uint64_t ravoId = 0;
    std::string dataFolder;  // the user-data folder, ending in "/"
  };
  virtual ~ChatLogin() = default;
  // After each successful log-in: take the credentials and connect, or
  // reconnect under the new ones. A second log-in must not start a second I/O
  // or keep-alive thread. May throw; the log-in goes on without chat.
  virtual void Start(const Credentials& credentials) = 0;
  // At log-out: stop the connection's I/O loop.
  virtual void Stop() = 0;
};
