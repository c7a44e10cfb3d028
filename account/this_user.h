#pragma once
// ThisUser: the client core's one record of the signed-in user and the owner
// of every account call to the platform: log in with a password or a
// one-time code, ask for a one-time code, keep the login token and machine
// code fresh, log out.
//
// Bus handlers (registered by the constructor, in this order):
//   kGetCurrentUser       the current-user JSON, "token" = encode_id
//   kGetCurrentUserToken  the current-user JSON, "token" = the login token
//   kLogin                password log-in; the log-in result JSON
//   kLoginWithVerify      one-time-code log-in; the log-in result JSON
//   kSendOtp              asks the platform to send a code; {"resultCode":N,"data":{}}
// and the listener of kPushNotification ("thisuser") for profile changes.
//
// A successful log-in, in order: the new session published (the request
// credentials of the web client, which reads it from the moment the user is
// made), member information, the record replaced as a whole, the app
// categories, the chat connection, the shared login record, the account
// settings, then kLoginSucceeded is posted. A log-out clears the record but
// not the session.
//
// Threads: the bus handlers run on the local API thread, the profile listener
// on a bus worker, the refreshes on the client core's logged-in thread,
// Logout on the quitting thread. The record is read and written only under
// mutex_, and readers get copies; no platform request, bus post or settings
// write happens under it. Log-ins are serialised by loginMutex_, which is
// taken before mutex_, never after.

#include "account/chat_login.h"
#include "account/user_infomation.h"
#include "foundation/message_bus.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace account {
class session_store;
}
namespace login_record {
struct values;
}

class ThisUser {
 public:
  // What the log-in needs of the rest of the client core: one small
  // interface per part, given by pointer in `Parts` by its start-up; each
  // outlives the user. The calls come from the thread of the log-in (the local
  // API's), never under mutex_. A failing call is logged and the log-in goes
  // on.

  // The user settings.
  class Settings {
   public:
    virtual ~Settings() = default;
    // Stores the account part of the settings and writes the file: user
    // name, password digest, remember-me, automatic log-in.
    virtual void SaveAccount(const std::string& userName, const std::string& digest, bool rememberMe,
                             bool autoLogin) = 0;
    // The language code, for the app categories.
    virtual std::string LanguageCode() const = 0;
    // The client region id (0 unknown, 1 to 5). The log-in does not read
    // it: the client core gives it from these settings to the chat worker,
    // for the chat login.
    virtual std::int32_t RegionId() const = 0;
  };
  // The game library.
  class GameLibrary {
   public:
    virtual ~GameLibrary() = default;
    // Loads the signed-in user's app categories with their store worker.
    virtual void LoadCategories(const std::string& encodeId, std::uint64_t ravoId, const std::string& language) = 0;
  };
  // The shared login record other programs read.
  class LoginRecord {
   public:
    virtual ~LoginRecord() = default;
    virtual void Publish(const login_record::values& record) = 0;
  };

  // Null: the part is not there. Without settings the account is not stored
  // (the log says so) and the language code is ""; without the game library
  // the categories are not loaded (the log says so).
  struct Parts {
    Settings* settings = nullptr;
    GameLibrary* library = nullptr;
    LoginRecord* loginRecord = nullptr;  // null: the files of SharedLoginRecord::Instance()
  };

  // The process's one ThisUser on the process's bus, made on first use.
  static ThisUser& GetInstance();
  // One on another bus, for tests.
  static std::unique_ptr<ThisUser> MakeForBus(Trel::bus::ravo_bus& bus);
  ~ThisUser();
  ThisUser(const ThisUser&) = delete;
  ThisUser& operator=(const ThisUser&) = delete;

  void SetParts(Parts parts);
  // The chat connection the log-in starts and Logout stops; the client core
  // gives the process's user the chat worker at start-up.
  void SetChat(std::shared_ptr<ChatLogin> chat);

  // A copy of the whole record.
  UserInfomation Info() const;
  std::uint64_t RavoId() const;
  std::string UserId() const;
  std::string EncodeId() const;
  std::string UserName() const;
  std::string Token() const;
  std::string PasswordDigest() const;

  // True when the platform accepted the log-in. `errorText` (may be null)
  // receives the platform's refusal text.
  bool Login(const std::string& userName, const std::string& password, const std::string& otp, bool isRememberMe,
             bool isAutoLogin, std::string* errorText);
  bool LoginWithVerify(const std::string& userName, const std::string& password, const std::string& otp,
                       bool isRememberMe, bool isAutoLogin, std::string* errorText);
  // The platform's answer to a request for a one-time code: 1 sent, another
  // code refused, 0 no usable reply.
  int SendOtp(const std::string& account);
  bool UpdateToken();
  bool UpdateMCode();
  // Forgets the user and stops the chat connection.
  void Logout();

  // The bus replies.
  std::string CurrentUserJson(bool withLoginToken) const;
  std::string LoginResultJson() const;

  void OnProfileNotification(const std::string& content, int notifyType);

  // The platform refusal codes after which a password log-in keeps its API
  // base (the user's own mistakes, not the server's).
  static bool KeepsApiBase(int code);

 private:
  struct Outcome {
    int result = -1;  // ClientRequest::ResponseResult
    int code = 0;     // the platform's code; 0 without a usable reply
    std::string error;
  };
  enum class Kind { password, oneTimeCode };

  explicit ThisUser(Trel::bus::ravo_bus& bus);
  void RegisterMessageHandlers();
  // The bus reply of a log-in: the new user's values after a success, the
  // code and nothing else after a refusal.
  std::string LoginReply(Kind kind, const std::string& userName, const std::string& password, const std::string& otp,
                         bool isRememberMe, bool isAutoLogin);
  Outcome DoLogin(Kind kind, const std::string& userName, const std::string& password, const std::string& otp,
                  bool isRememberMe, bool isAutoLogin);
  void OnLoginSucceeded(const UserInfomation& fresh, bool isRememberMe, bool isAutoLogin);
  void FailOver();
  void SetResultCode(int code);
  void StartChat(const UserInfomation& user);
  void Clear();  // expects mutex_ held

  Trel::bus::ravo_bus& bus_;
  mutable std::mutex loginMutex_;  // one log-in at a time; taken before mutex_
  mutable std::mutex mutex_;       // guards info_, parts_ and chat_
  const std::shared_ptr<account::session_store> session_;
  UserInfomation info_;
  Parts parts_;
  std::shared_ptr<ChatLogin> chat_;
};

// Member information of the user: membership state and expiry from the
// member service. True when it answered with success.
bool RequestUserMoreInfo(const std::string& encodeId, UserInfomation* info);
