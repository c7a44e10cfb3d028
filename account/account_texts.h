#pragma once
// The texts of the account: the password as a log-in sends it, the request
// data of the account calls, and the JSON replies of the account's bus
// handlers. Every JSON text is written with a JSON writer, so a quote or a
// control character in a user name, code or nick stays inside its string.

#include "account/user_infomation.h"

#include <string>
#include <string_view>

namespace account {

// A password digest as it is stored and sent back by an automatic log-in:
// exactly 32 hexadecimal digits.
bool IsPasswordDigest(std::string_view password);
// The password as a log-in sends it: empty stays empty, a digest (above)
// stays as it is, any other text becomes its MD5 digest in lower-case hex.
std::string PasswordDigest(std::string_view password);

// {"userName":..,"passWord":..,"mcode":..,"capthcha":"","otp":..}
std::string LoginData(std::string_view userName, std::string_view digest, std::string_view machineCode,
                      std::string_view otp);
// True for a phone number: only ASCII digits (the empty text too).
bool IsPhoneNumber(std::string_view account);
// {"phone":..,"email":""} for a phone number, else {"phone":"","email":..}.
std::string OtpData(std::string_view account);
// The text as one JSON string value, quotes included.
std::string JsonString(std::string_view text);

// {"id","encode_id","token","pwd":"","nickname","ravoId","avatar"}, with the
// given text as "token" and the nick as UTF-8, percent-encoded.
std::string CurrentUserJson(const UserInfomation& user, std::string_view token);
// {"resultCode":N,"data":{"id",..,"pwd":<digest>,..,"vipExpirestime",..,"desUserId"}}
std::string LoginResultJson(const UserInfomation& user);
// {"resultCode":N,"data":{}}
std::string CodeReply(int code);

}  // namespace account
