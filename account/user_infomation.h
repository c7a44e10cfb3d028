#pragma once
// UserInfomation: the signed-in user as ThisUser keeps it.

#include <cstdint>
#include <string>

struct UserInfomation {
  // Result of the last log-in attempt: 1 after a success, the platform's code
  // after a refusal, 0 after no usable reply; a refused token or machine-code
  // refresh writes its code here too.
  std::int32_t resultCode = 0;
  std::string nick;  // nick name (the "ANSI" code page, which is UTF-8 here)
  std::string avatar;
  std::int32_t sex = 0;  // no reply sets it
  std::string userName;  // the login name exactly as the caller gave it
  std::string token;     // the platform's login token: a secret
  std::uint64_t ravoId = 0;
  std::string password;  // the digest the log-in sent: a password equivalent
  std::int32_t isDeveloper = 0;
  std::string userId;
  std::string encodeId;   // userId percent-encoded with lower-case digits
  std::string desUserId;  // nothing sets it
  std::int32_t vipState = 0;
  std::int64_t vipExpiresTime = 0;
};
