/*
 * Builds the texts the account sends and answers: the password digest a log-in posts, the JSON
 * bodies of the log-in and one-time-code requests, and the JSON replies of the bus handlers. Each
 * JSON text is made by one rapidjson Writer over a StringBuffer. Member writes each key and string
 * value, and the writer escapes them. Text copies the buffer out by its size, not up to the first
 * NUL. PasswordDigest relies on IsPasswordDigest to pass a stored digest through, and OtpData
 * relies on IsPhoneNumber to choose its field.
 */
#include "account/account_texts.h"

#include "foundation/text.h"
#include "foundation/url.h"
#include "webapi/cipher.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>

namespace account {
namespace {

using json_writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length of an MD5 digest in hex: 16 bytes, two digits each.
constexpr std::size_t kDigestLength = 32;

// The view's size is passed, so a view that is not NUL-terminated, or that holds a NUL, is written
// whole.
void Member(json_writer& w, const char* name, std::string_view value) {
  w.Key(name);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string Text(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// Converted to UTF-8 before percent-encoding, so the nick Nick "A" is written as Nick+%22A%22 in
// both replies that use it.
std::string Nickname(const UserInfomation& user) { return Trel::url_encode(Trel::ansi_to_utf8(user.nick)); }

}  // namespace

bool IsPasswordDigest(std::string_view password) {
  return password.size() == kDigestLength &&
         std::all_of(password.begin(), password.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string PasswordDigest(std::string_view password) {
  // An empty password goes out empty rather than hashed. A 32-digit hex text of either case is
  // taken for a stored digest, so an upper-case digest also goes out unchanged.
  if (password.empty() || IsPasswordDigest(password)) return std::string(password);
  return Trel::to_lower(Md5HexOfString(password));
}

std::string LoginData(std::string_view userName, std::string_view digest, std::string_view machineCode,
                      std::string_view otp) {
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.StartObject();
  Member(w, "userName", userName);
  Member(w, "passWord", digest);
  Member(w, "mcode", machineCode);
  Member(w, "capthcha", "");
  Member(w, "otp", otp);
  w.EndObject();
  return Text(buffer);
}

bool IsPhoneNumber(std::string_view account) {
  return std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string OtpData(std::string_view account) {
  // Only ASCII digits count, and the empty text counts too; "138 0013" holds a blank and so goes
  // as "email".
  const bool phone = IsPhoneNumber(account);
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.StartObject();
  Member(w, "phone", phone ? account : "");
  Member(w, "email", phone ? "" : account);
  w.EndObject();
  return Text(buffer);
}

std::string JsonString(std::string_view text) {
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return Text(buffer);
}

std::string CurrentUserJson(const UserInfomation& user, std::string_view token) {
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.StartObject();
  Member(w, "id", user.userName);
  Member(w, "encode_id", user.encodeId);
  // The token is always the argument, never user.token, and "pwd" is always written empty.
  Member(w, "token", token);
  Member(w, "pwd", "");
  Member(w, "nickname", Nickname(user));
  w.Key("ravoId");
  w.Uint64(user.ravoId);
  Member(w, "avatar", user.avatar);
  w.EndObject();
  return Text(buffer);
}

std::string LoginResultJson(const UserInfomation& user) {
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.StartObject();
  w.Key("resultCode");
  w.Int(user.resultCode);
  w.Key("data");
  w.StartObject();
  Member(w, "id", user.userName);
  Member(w, "encode_id", user.encodeId);
  Member(w, "token", user.token);
  Member(w, "pwd", user.password);
  Member(w, "nickname", Nickname(user));
  w.Key("ravoId");
  w.Uint64(user.ravoId);
  Member(w, "avatar", user.avatar);
  w.Key("sex");
  w.Int(user.sex);
  w.Key("isDeveloper");
  // Any value other than 1, such as 2 or -1, is written as 0.
  w.Int(user.isDeveloper == 1 ? 1 : 0);
  w.Key("vipState");
  w.Int(user.vipState);
  w.Key("vipExpirestime");
  w.Int64(user.vipExpiresTime);
  Member(w, "desUserId", user.desUserId);
  w.EndObject();
  w.EndObject();
  return Text(buffer);
}

std::string CodeReply(int code) {
  rapidjson::StringBuffer buffer;
  json_writer w(buffer);
  w.StartObject();
  w.Key("resultCode");
  w.Int(code);
  w.Key("data");
  w.StartObject();
  w.EndObject();
  w.EndObject();
  return Text(buffer);
}

}  // namespace account
