/*
 * Keeps the signed-in user's record and makes every account call to the platform. The bus handlers
 * wrap the public calls in Guarded, so each always answers in its usual JSON shape. A log-in runs
 * DoLogin under loginMutex_ and posts signed to the platform. On success, OnLoginSucceeded
 * publishes the session, fetches member information, swaps info_, hands over to the parts and
 * chat, then posts kLoginSucceeded. On refusal it stores the code and may flip the API base.
 * info_, parts_ and chat_ change only under mutex_, and each call outside it works on a copy taken
 * under the lock.
 */
#include "account/this_user.h"

#include "account/account_texts.h"
#include "account/session_store.h"
#include "account/shared_login_record.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "proto/chat_cpp/chat.pb.h"
#include "webapi/machine_descriptor.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

namespace {

// kLog tags every log line; kSubscriber names the push-notification subscription made in
// RegisterMessageHandlers.
constexpr char kLog[] = "thisuser";
constexpr char kSubscriber[] = "thisuser";

using ClientRequest::Response;
using ClientRequest::ResponseResult;

// A bus handler's body: an exception must not reach the local API (which
// would log the route and answer 500), so it becomes the given reply.
template <class F>
std::string Guarded(const char* what, F&& body, std::string (*fallback)()) {
  // Catches every exception, std or not, so a handler always returns a reply string; fallback is a
  // function pointer and is called only after a catch.
  try {
    return body();
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "{} failed: {}", what, e.what());
  } catch (...) {
    Trel::log::error(kLog, "{} failed", what);
  }
  return fallback();
}

// Unlike Guarded, this catches only std::exception, so each hand-over is logged and skipped on its
// own while the rest of OnLoginSucceeded goes on.
template <class F>
void AfterLogin(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "after log-in: {} failed: {}", what, e.what());
  }
}

// An empty record: the log-in result JSON with every field at its default, so a failed handler
// looks like a log-in with no user.
std::string NoUserReply() { return account::LoginResultJson(UserInfomation{}); }
// Code 0 is SendOtp's "no usable reply", so a throwing kSendOtp handler answers like an
// unreachable platform.
std::string NoCodeReply() { return account::CodeReply(0); }

// The new user as the platform's log-in reply gives it.
UserInfomation FromLoginReply(const rapidjson::Value& data, const std::string& userName, const std::string& digest) {
  // resultCode 1 marks success, matching out.code in DoLogin. The nick goes UTF-8 to wide to ANSI,
  // and encodeId is the lower-case URL encoding of userId. userName and the digest come from the
  // caller, not the reply.
  UserInfomation user;
  user.resultCode = 1;
  user.token = Trel::json::get_string(data, "token");
  user.ravoId = Trel::json::get_uint64(data, "ravoId");
  user.nick = Trel::wide_to_ansi(Trel::utf8_to_wide(Trel::json::get_string(data, "nick")));
  user.avatar = Trel::json::get_string(data, "avatar");
  user.userId = Trel::json::get_string(data, "userId");
  user.encodeId = Trel::url_encode_lower(user.userId);
  user.isDeveloper = Trel::json::get_bool(data, "isdev") ? 1 : 0;
  user.userName = userName;
  user.password = digest;
  return user;
}

// The files of SharedLoginRecord::Instance(), for a user given no login record.
class SharedRecordFiles final : public ThisUser::LoginRecord {
 public:
  // When Instance() gives null, nothing is written and nothing is logged.
  void Publish(const login_record::values& record) override {
    if (auto* writer = SharedLoginRecord::Instance()) writer->Write(record);
  }
};

// A namespace-level object, so the pointer the constructor and SetParts store stays valid for the
// program's life.
SharedRecordFiles gSharedRecordFiles;

}  // namespace

ThisUser& ThisUser::GetInstance() {
  // A function-local static, made on the first call; later calls return the same user on the
  // process's bus.
  static ThisUser instance(Trel::bus::ravo_bus::instance());
  return instance;
}

std::unique_ptr<ThisUser> ThisUser::MakeForBus(Trel::bus::ravo_bus& bus) {
  // Plain new because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<ThisUser>(new ThisUser(bus));
}

ThisUser::ThisUser(Trel::bus::ravo_bus& bus) : bus_(bus), session_(std::make_shared<account::session_store>()) {
  // The web client signs with this user's session from now on: the
  // process's user is made once, at start-up; a test's user for its test.
  ClientRequest::UseSessionSource(session_);
  parts_.loginRecord = &gSharedRecordFiles;
  RegisterMessageHandlers();
  // Clear expects mutex_ held, so the constructor takes it too; it keeps userId, isDeveloper and
  // desUserId, which here are still the defaults of a new record.
  std::lock_guard lock(mutex_);
  Clear();
}

ThisUser::~ThisUser() = default;

void ThisUser::RegisterMessageHandlers() {
  namespace bus = Trel::bus;
  // The two current-user handlers differ only in the "token" field: encodeId here, the real login
  // token in the next one.
  bus::register_handler<kGetCurrentUser>(bus_, [this] {
    return Guarded("current user", [this] { return CurrentUserJson(false); }, NoUserReply);
  });
  bus::register_handler<kGetCurrentUserToken>(bus_, [this] {
    return Guarded("current user", [this] { return CurrentUserJson(true); }, NoUserReply);
  });
  // The inner lambda captures the handler's arguments by reference; Guarded calls it before
  // returning, so they are still alive.
  bus::register_handler<kLogin>(
      bus_, [this](std::string userName, std::string password, std::string otp, bool remember, bool automatic) {
        return Guarded(
            "log-in",
            [&] { return LoginReply(Kind::password, userName, password, otp, remember, automatic); },
            NoUserReply);
      });
  bus::register_handler<kLoginWithVerify>(
      bus_, [this](std::string userName, std::string password, std::string otp, bool remember, bool automatic) {
        return Guarded(
            "one-time-code log-in",
            [&] { return LoginReply(Kind::oneTimeCode, userName, password, otp, remember, automatic); },
            NoUserReply);
      });
  // CodeReply gets 1 when sent, the platform's code when refused, and 0 without a usable reply;
  // NoCodeReply reuses 0.
  bus::register_handler<kSendOtp>(bus_, [this](std::string account) {
    return Guarded("one-time code request", [&] { return account::CodeReply(SendOtp(account)); }, NoCodeReply);
  });
  bus::subscribe<kPushNotification>(
      bus_,
      [this](std::shared_ptr<chat::PushNotificationMessage> message, std::shared_ptr<chat::PersonaInformation>) {
        // A null message is dropped; the persona argument is not read.
        if (message) OnProfileNotification(message->content(), message->notify_type());
      },
      kSubscriber);
}

void ThisUser::SetParts(Parts parts) {
  // The default record stands in for a null one, so OnLoginSucceeded calls loginRecord->Publish
  // without a null check.
  if (!parts.loginRecord) parts.loginRecord = &gSharedRecordFiles;
  std::lock_guard lock(mutex_);
  // Replaces all three pointers together. A log-in already past its copy of parts_ keeps the old
  // ones.
  parts_ = parts;
}

void ThisUser::SetChat(std::shared_ptr<ChatLogin> chat) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(chat);
}

UserInfomation ThisUser::Info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::uint64_t ThisUser::RavoId() const {
  std::lock_guard lock(mutex_);
  return info_.ravoId;
}

std::string ThisUser::UserId() const {
  std::lock_guard lock(mutex_);
  return info_.userId;
}

std::string ThisUser::EncodeId() const {
  std::lock_guard lock(mutex_);
  return info_.encodeId;
}

std::string ThisUser::UserName() const {
  std::lock_guard lock(mutex_);
  return info_.userName;
}

std::string ThisUser::Token() const {
  std::lock_guard lock(mutex_);
  return info_.token;
}

std::string ThisUser::PasswordDigest() const {
  std::lock_guard lock(mutex_);
  return info_.password;
}

std::string ThisUser::CurrentUserJson(bool withLoginToken) const {
  // One copy, so the token or encodeId and the other fields all come from the same user even if a
  // log-in swaps info_ meanwhile.
  const UserInfomation user = Info();
  return account::CurrentUserJson(user, withLoginToken ? user.token : user.encodeId);
}

std::string ThisUser::LoginResultJson() const { return account::LoginResultJson(Info()); }

bool ThisUser::KeepsApiBase(int code) {
  // Checked by a linear scan; any code not listed, and any failure without a usable reply, makes a
  // password log-in call FailOver.
  constexpr std::array kUserMistakes = {2, 8, 11, 12, 13};
  for (int c : kUserMistakes)
    if (c == code) return true;
  return false;
}

bool ThisUser::Login(const std::string& userName, const std::string& password, const std::string& otp,
                     bool isRememberMe, bool isAutoLogin, std::string* errorText) {
  // True only for ResponseResult::Success; errorText stays empty unless the platform's refusal ran
  // onFailure.
  Outcome out = DoLogin(Kind::password, userName, password, otp, isRememberMe, isAutoLogin);
  if (errorText) *errorText = out.error;
  return out.result == static_cast<int>(ResponseResult::Success);
}

bool ThisUser::LoginWithVerify(const std::string& userName, const std::string& password, const std::string& otp,
                               bool isRememberMe, bool isAutoLogin, std::string* errorText) {
  Outcome out = DoLogin(Kind::oneTimeCode, userName, password, otp, isRememberMe, isAutoLogin);
  if (errorText) *errorText = out.error;
  return out.result == static_cast<int>(ResponseResult::Success);
}

std::string ThisUser::LoginReply(Kind kind, const std::string& userName, const std::string& password,
                                 const std::string& otp, bool isRememberMe, bool isAutoLogin) {
  Outcome out = DoLogin(kind, userName, password, otp, isRememberMe, isAutoLogin);
  if (out.result == static_cast<int>(ResponseResult::Success)) return LoginResultJson();
  // A refused log-in tells the caller the code only: the record still holds
  // the signed-in user, whose token and digest are not the caller's to read.
  UserInfomation refused;
  // Only the code is set: out.code is the platform's refusal code, or 0 when no usable reply came.
  refused.resultCode = out.code;
  return account::LoginResultJson(refused);
}

ThisUser::Outcome ThisUser::DoLogin(Kind kind, const std::string& userName, const std::string& password,
                                    const std::string& otp, bool isRememberMe, bool isAutoLogin) {
  // Held for the whole log-in, network calls and hand-overs included, so a second log-in waits
  // until the first has posted kLoginSucceeded or failed.
  std::lock_guard login(loginMutex_);
  // Computed for both kinds: a one-time-code log-in sends no digest, but FromLoginReply still
  // stores it as the user's password.
  const std::string digest = account::PasswordDigest(password);
  const bool withPassword = kind == Kind::password;
  const std::string data =
      account::LoginData(userName, withPassword ? digest : std::string(), Trel::get_machine_code(), otp);
  // The base is read once, so a FailOver during this call cannot change where this request goes.
  const std::string url = ClientRequest::ApiBaseUrl() + (withPassword ? "Account/token" : "Account/otptoken");

  Outcome out;
  UserInfomation fresh;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&](Response& reply) {
    fresh = FromLoginReply(reply.data, userName, digest);
    return ResponseResult::Success;
  };
  callbacks.onFailure = [&](Response& reply) {
    out.code = reply.code;
    out.error = Trel::json::to_string(reply.data);
    return ResponseResult::Failure;
  };
  // Any value other than Success or Failure means no usable reply; onSuccess fills fresh,
  // onFailure fills out.code and out.error.
  out.result = static_cast<int>(ClientRequest::PostSystemSigned(url, data, callbacks));

  if (out.result == static_cast<int>(ResponseResult::Success)) {
    out.code = 1;
    OnLoginSucceeded(fresh, isRememberMe, isAutoLogin);
    Trel::log::info(kLog, "signed in as user number {}", fresh.ravoId);
    return out;
  }
  // Writes only resultCode, into the record of whoever is signed in already; the rest of that user
  // stays.
  SetResultCode(out.code);
  if (out.result == static_cast<int>(ResponseResult::Failure)) {
    Trel::log::info(kLog, "log-in refused by the platform with code {}", out.code);
  } else {
    Trel::log::warning(kLog, "log-in got no usable reply from {}", url);
  }
  // Example: a password refusal with code 8 keeps the base; a refusal with code 5, or no usable
  // reply, fails over. A one-time-code log-in never switches.
  if (withPassword && (out.result != static_cast<int>(ResponseResult::Failure) || !KeepsApiBase(out.code))) {
    FailOver();
  }
  return out;
}

void ThisUser::FailOver() {
  // The other base takes the following requests; should it fail a log-in the
  // same way, they go back to the first, so one bad moment of either server
  // (or a caller posting junk) never pins the client to one base for good.
  const std::string fallback = ClientRequest::FallbackApiBaseUrl();
  // Alternates between the fallback and whatever SetApiBaseUrl("") selects, so two failures in a
  // row return to where the client started.
  if (ClientRequest::ApiBaseUrl() == fallback) {
    ClientRequest::SetApiBaseUrl("");
  } else {
    ClientRequest::SetApiBaseUrl(fallback);
  }
  Trel::log::warning(kLog, "platform requests now go to {}", ClientRequest::ApiBaseUrl());
}

void ThisUser::OnLoginSucceeded(const UserInfomation& signedIn, bool isRememberMe, bool isAutoLogin) {
  // A copy, so member information can be added before the swap. RequestUserMoreInfo's result is
  // ignored, and on failure vipState and vipExpiresTime keep their defaults.
  UserInfomation fresh = signedIn;
  // Published first, so the signed requests that follow already carry the new token; this happens
  // outside mutex_.
  session_->publish(webapi::session{fresh.ravoId, fresh.token, fresh.encodeId});
  RequestUserMoreInfo(fresh.encodeId, &fresh);
  Parts parts;
  {
    std::lock_guard lock(mutex_);
    info_ = fresh;  // readers see the old user or the new one, never a mix
    // The parts are copied under the lock, so each hand-over below runs without mutex_, as the
    // part interfaces require.
    parts = parts_;
  }

  // Each hand-over stands alone: one that fails is logged and the others,
  // and the event that tells the client core, still happen.
  AfterLogin("app categories", [&] {
    // Throwing makes AfterLogin log the missing part and move on to the next step.
    if (!parts.library) throw std::runtime_error("no game library is wired to load them");
    parts.library->LoadCategories(fresh.encodeId, fresh.ravoId,
                                  parts.settings ? parts.settings->LanguageCode() : std::string());
  });
  // StartChat catches its own std::exception, so chat failure does not stop the record or settings
  // steps.
  StartChat(fresh);
  AfterLogin("login record", [&] {
    parts.loginRecord->Publish(
        login_record::values{fresh.userName, fresh.encodeId, "", fresh.encodeId, fresh.nick, fresh.ravoId});
  });
  AfterLogin("account settings", [&] {
    if (!parts.settings) throw std::runtime_error("no settings are wired to store the account in");
    // Without remember-me the name and digest are stored empty, but both flags are still written.
    parts.settings->SaveAccount(isRememberMe ? fresh.userName : std::string(),
                                isRememberMe ? fresh.password : std::string(), isRememberMe, isAutoLogin);
  });
  // Posted after every hand-over, whether or not any of them failed.
  Trel::bus::post<kLoginSucceeded>(bus_);
}

void ThisUser::SetResultCode(int code) {
  std::lock_guard lock(mutex_);
  info_.resultCode = code;
}

// There is no onSuccess callback, so code changes only on refusal. Example: refused with 7 returns
// 7, no usable reply returns 0, success returns 1.
int ThisUser::SendOtp(const std::string& account) {
  int code = 0;
  ClientRequest::Callbacks callbacks;
  callbacks.onFailure = [&](Response& reply) {
    code = reply.code;
    return ResponseResult::Failure;
  };
  auto result = ClientRequest::PostSystemSigned(ClientRequest::ApiBaseUrl() + "Account/otp", account::OtpData(account),
                                                callbacks);
  if (result == ResponseResult::Success) return 1;
  Trel::log::info(kLog, "one-time code not sent: {}", result == ResponseResult::Failure
                                                         ? "refused with code " + std::to_string(code)
                                                         : std::string("no usable reply"));
  return code;
}

// A user-signed GET with an empty query. The reply's data is not read here and info_.token is not
// replaced; only a refusal stores its code into the record.
bool ThisUser::UpdateToken() {
  int code = 0;
  ClientRequest::Callbacks callbacks;
  callbacks.onFailure = [&](Response& reply) {
    code = reply.code;
    return ResponseResult::Failure;
  };
  auto result = ClientRequest::GetUserSigned(ClientRequest::ApiBaseUrl() + "Account/refreshtoken", "", callbacks);
  if (result == ResponseResult::Failure) SetResultCode(code);
  return result == ResponseResult::Success;
}

// Like UpdateToken, but posts the machine code as a JSON string.
bool ThisUser::UpdateMCode() {
  int code = 0;
  ClientRequest::Callbacks callbacks;
  callbacks.onFailure = [&](Response& reply) {
    code = reply.code;
    return ResponseResult::Failure;
  };
  auto result = ClientRequest::PostUserSigned(ClientRequest::ApiBaseUrl() + "Account/refreshmac",
                                              account::JsonString(Trel::get_machine_code()), callbacks);
  if (result == ResponseResult::Failure) SetResultCode(code);
  return result == ResponseResult::Success;
}

void ThisUser::Logout() {
  std::shared_ptr<ChatLogin> chat;
  {
    std::lock_guard lock(mutex_);
    // The chat pointer is kept, so the next log-in can start the same connection again; the
    // session published at log-in is not cleared.
    Clear();
    chat = chat_;
  }
  if (!chat) return;
  try {
    // Stopped outside mutex_, like StartChat's start.
    chat->Stop();
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "stopping the chat connection failed: {}", e.what());
  }
}

void ThisUser::OnProfileNotification(const std::string& content, int notifyType) {
  // Only account-change notifications count, and content must split into exactly three
  // comma-separated parts; the third is ignored.
  if (notifyType != chat::Account_Changed_Notification) return;
  auto parts = Trel::split(content, ",");
  if (parts.size() != 3) return;
  std::lock_guard lock(mutex_);
  info_.avatar = "https:" + parts[0];
  info_.nick = parts[1];
}

void ThisUser::StartChat(const UserInfomation& user) {
  std::shared_ptr<ChatLogin> chat;
  {
    std::lock_guard lock(mutex_);
    chat = chat_;
  }
  if (!chat) return;
  try {
    // The credentials carry the stored password digest, not the typed password, and the user data
    // folder.
    chat->Start(ChatLogin::Credentials{user.userName, user.password, user.ravoId, Trel::get_user_data_folder()});
  } catch (const std::exception& e) {
    // The log-in stands without chat: a server that cannot be resolved must
    // not fail the bus call that logged the user in.
    Trel::log::error(kLog, "the chat connection could not be started: {}", e.what());
  }
}

void ThisUser::Clear() {
  // Everything but userId, isDeveloper and desUserId returns to its default, so UserId() still
  // gives the last user after Logout.
  const std::string userId = info_.userId;
  const std::int32_t isDeveloper = info_.isDeveloper;
  const std::string desUserId = info_.desUserId;
  info_ = UserInfomation{};
  info_.userId = userId;
  info_.isDeveloper = isDeveloper;
  info_.desUserId = desUserId;
}

// info may be null, and then the reply is only checked. encodeId is already URL-encoded, so it
// goes into the query as is. True only when the member service answered with success.
bool RequestUserMoreInfo(const std::string& encodeId, UserInfomation* info) {
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [info](Response& reply) {
    if (info) {
      info->vipState = Trel::json::get_int(reply.data, "memberstate");
      info->vipExpiresTime = Trel::json::get_int64(reply.data, "expirestime");
    }
    return ResponseResult::Success;
  };
  return ClientRequest::GetRequest(ClientRequest::MemberServiceUrl() + "/api/MemberAPI/MemberInfo",
                                   "userid=" + encodeId, "resultCode", "data",
                                   callbacks) == ResponseResult::Success;
}
