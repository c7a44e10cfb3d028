// ThisUser against the fake platform: what each account call sends, what the
// bus handlers answer, where later requests go after a refusal, and what a
// log-in hands to the settings, the login record and the bus.
#include "account_fixture.h"

#include "account/account_texts.h"
#include "foundation/text.h"
#include "proto/chat_cpp/chat.pb.h"
#include "webapi/machine_descriptor.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace account_test;
using fake::Reply;

constexpr char kSecretDigest[] = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"

class ThisUserTest : public AccountTest {};

// Polls a condition met on another thread, at most a few seconds.
template <class Condition>
bool Eventually(Condition condition) {
  // 500 tries with a 10 ms sleep between them is about five seconds; the condition is tried once
  // more after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST_F(ThisUserTest, PasswordLogInSendsTheSystemSignedFormAndAnswersTheNewUser) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  const std::string reply = Login("player1", "secret", true);

  // The login name is "id" and the percent-encoded user id is "encode_id". "pwd" holds the MD5
  // digest and the nick is percent-encoded. The ravoId above 2^32 is written in full, and vipState
  // 3 and vipExpirestime come from the member reply.
  EXPECT_EQ(reply,
            std::string(R"({"resultCode":1,"data":{"id":"player1","encode_id":"user%2fA+1",)") +
                R"("token":"tok-\"A\"-secret","pwd":"5ebe2294ecd0e0f08eab7690d2a6ee69","nickname":"Nick+%22A%22",)"
                R"("ravoId":4294967301,"avatar":"https://img/a.png","sex":0,"isDeveloper":1,"vipState":3,)"
                R"("vipExpirestime":1893456000123,"desUserId":""}})");

  auto sent = Seen(*api_, "/Account/token");
  ASSERT_EQ(sent.size(), 1u);
  // The log-in goes out in a system-signed envelope whose "data" holds the five members of
  // LoginData.
  EXPECT_TRUE(fake::check_system_envelope(sent[0].body, api_->keys())) << sent[0].body;
  auto data = Data(sent[0]);
  ASSERT_TRUE(data.IsObject());
  EXPECT_STREQ(data["userName"].GetString(), "player1");
  EXPECT_STREQ(data["passWord"].GetString(), kSecretDigest);
  // The machine code is not fixed here; it only has to be present.
  EXPECT_GT(data["mcode"].GetStringLength(), 0u);
  EXPECT_STREQ(data["capthcha"].GetString(), "");
  EXPECT_STREQ(data["otp"].GetString(), "");

  auto member = Seen(*api_, kMemberPath);
  ASSERT_EQ(member.size(), 1u);
  // The member lookup takes the encoded user id as its query.
  EXPECT_EQ(member[0].query, "userid=user%2fA+1");

  // The web client signs as the new user from now on.
  EXPECT_EQ(ClientRequest::CurrentRavoId(), kBigRavoId);
  EXPECT_EQ(ClientRequest::CurrentToken(), kToken);
  EXPECT_EQ(user_->RavoId(), kBigRavoId);

  // Settings, login record and the bus event.
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].userName, "player1");
  EXPECT_EQ(saved_[0].digest, kSecretDigest);
  ASSERT_EQ(published_.size(), 1u);
  // The record gets the encoded id for both "user_id" and "token", an empty password, and the nick
  // as the platform sent it, not percent-encoded.
  EXPECT_EQ(published_[0], (login_record::values{"player1", kEncodeId, "", kEncodeId, "Nick \"A\"", kBigRavoId}));
  // The event is counted by a bus subscriber and may arrive after Login returns, so it is polled.
  EXPECT_TRUE(Eventually([&] { return LoginEvents() == 1; }));
}

TEST_F(ThisUserTest, PasswordFormsAndTheRememberedAccount) {
  struct Case {
    std::string password;
    bool remember;
    std::string sent;  // passWord as the platform receives it
  };
  // Lengths 30 and 31 sit just below the 32 of a digest; both are hashed.
  const std::string thirty(30, 'p'), thirtyOne(31, 'p');
  // Upper-case hex still counts as a digest and is sent as it is.
  const std::string upperDigest = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
  // The last case is 32 characters but ends in a non-hex 'g', so it is hashed.
  const Case cases[] = {
      {"", true, ""},
      {thirty, true, Trel::to_lower(fake::md5_hex(thirty))},
      // A real password longer than 30 characters is hashed too: only a digest travels.
      {thirtyOne, false, Trel::to_lower(fake::md5_hex(thirtyOne))},
      {std::string(40, 'p'), false, Trel::to_lower(fake::md5_hex(std::string(40, 'p')))},
      // The stored digest, as the automatic log-in posts it, goes unchanged.
      {kSecretDigest, true, kSecretDigest},
      {upperDigest, true, upperDigest},
      {std::string(31, 'a') + "g", false, Trel::to_lower(fake::md5_hex(std::string(31, 'a') + "g"))},
  };
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The fixture is shared by all cases, so each case first clears the recorded requests and
    // saved accounts.
    api_->clear_requests();
    saved_.clear();
    Login("player1", c.password, c.remember);
    auto sent = Seen(*api_, "/Account/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Data(sent[0])["passWord"].GetString(), c.sent);
    EXPECT_EQ(user_->PasswordDigest(), c.sent);
    ASSERT_EQ(saved_.size(), 1u);
    // With remember off, an entry is still saved, but with an empty name and digest.
    EXPECT_EQ(saved_[0].userName, c.remember ? "player1" : "");
    EXPECT_EQ(saved_[0].digest, c.remember ? c.sent : "");
    EXPECT_EQ(saved_[0].rememberMe, c.remember);
  }
}

TEST_F(ThisUserTest, RefusalsTellOnlyTheCodeAndMoveLaterRequestsByTheRules) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // of the primary base
    int code;                    // in the bus reply
    bool failOver;               // the next request goes to the fallback
  };
  // Codes 2 and 13 keep later requests on the primary base. Code 3, a stall, a cut body and a
  // non-JSON reply send the next request to the fallback, and the last three report code 0.
  const Case cases[] = {
      {"wrong password (2)", {Reply::json(R"({"resultCode":2,"result":"bad password"})")}, 2, false},
      {"code 13", {Reply::json(R"({"resultCode":13,"result":"locked"})")}, 13, false},
      {"code 3", {Reply::json(R"({"resultCode":3,"result":"busy"})")}, 3, true},
      {"no reply", {Reply::stall()}, 0, true},
      {"cut reply", {Reply::cut(SuccessReply())}, 0, true},
      {"not JSON", {Reply::text("<html>", 502)}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before each case, so a failover from the case before does not carry over.
    ClientRequest::SetApiBaseUrl("");
    // Someone is signed in already.
    api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
    Login("player1", "secret");
    // Set only after the first log-in, which still got the success reply.
    api_->on("POST", "/Account/token", c.replies);
    // Both bases answer the one-time-code request, so the base it reaches shows where later
    // requests go.
    fallback_->on("POST", "/Account/otp", Reply::json(R"({"resultCode":1,"result":{}})"));
    api_->on("POST", "/Account/otp", Reply::json(R"({"resultCode":1,"result":{}})"));
    api_->clear_requests();
    fallback_->clear_requests();

    const std::string reply = Login("intruder", "guess");
    UserInfomation refused;
    refused.resultCode = c.code;
    // The expected reply is built from a user that holds only the code, so it carries no name,
    // token or digest of either user.
    EXPECT_EQ(reply, account::LoginResultJson(refused));
    EXPECT_EQ(reply.find(kSecretDigest), std::string::npos);
    // Neither the stored digest nor the password text may appear in the reply.
    EXPECT_EQ(reply.find("secret\""), std::string::npos);
    // The signed-in user stays signed in.
    EXPECT_EQ(user_->Token(), kToken);
    // The refused code is stored, while the token stays that of the signed-in user.
    EXPECT_EQ(user_->Info().resultCode, c.code);

    // The one-time-code request shows which base is now in use.
    user_->SendOtp("1");
    EXPECT_EQ(Seen(*fallback_, "/Account/otp").size(), c.failOver ? 1u : 0u);
    EXPECT_EQ(Seen(*api_, "/Account/otp").size(), c.failOver ? 0u : 1u);
  }
  ClientRequest::SetApiBaseUrl("");
}

TEST_F(ThisUserTest, FailOverIsNotForGood) {
  api_->on("POST", "/Account/token", Reply::json(R"({"resultCode":3,"result":"busy"})"));
  fallback_->on("POST", "/Account/token", Reply::json(R"({"resultCode":3,"result":"busy"})"));
  Login("player1", "secret");
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), fallback_->base_url() + "/");
  // The second log-in goes to the fallback, which also answers 3, and the base moves back to the
  // primary instead of staying.
  Login("player1", "secret");
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), api_->base_url() + "/");
  // Each base saw exactly one of the two log-ins.
  EXPECT_EQ(Seen(*fallback_, "/Account/token").size(), 1u);
  EXPECT_EQ(Seen(*api_, "/Account/token").size(), 1u);

  // A one-time-code log-in never fails over.
  api_->on("POST", "/Account/otptoken", Reply::json(R"({"resultCode":3,"result":"busy"})"));
  // Posts to the primary's /Account/otptoken; its code 3 leaves the base where it was.
  Trel::bus::call<kLoginWithVerify>(bus_, "player1", "", "123456", false, false);
  EXPECT_EQ(ClientRequest::ApiBaseUrl(), api_->base_url() + "/");
}

TEST_F(ThisUserTest, CurrentUserRepliesReportTheRightToken) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  Login("player1", "secret");
  // kGetCurrentUser puts the encoded id in "token", while kGetCurrentUserToken puts the real token
  // there; both write "pwd" empty.
  EXPECT_EQ(Trel::bus::call<kGetCurrentUser>(bus_),
            R"({"id":"player1","encode_id":"user%2fA+1","token":"user%2fA+1","pwd":"","nickname":"Nick+%22A%22",)"
            R"("ravoId":4294967301,"avatar":"https://img/a.png"})");
  EXPECT_EQ(Trel::bus::call<kGetCurrentUserToken>(bus_),
            R"({"id":"player1","encode_id":"user%2fA+1","token":"tok-\"A\"-secret","pwd":"",)"
            R"("nickname":"Nick+%22A%22","ravoId":4294967301,"avatar":"https://img/a.png"})");

  // Logged out: empty values; the user id survives, as the bridge expects.
  user_->Logout();
  // After log-out every text is empty and ravoId is 0, yet UserId() still returns the last user's
  // id.
  EXPECT_EQ(Trel::bus::call<kGetCurrentUserToken>(bus_),
            R"({"id":"","encode_id":"","token":"","pwd":"","nickname":"","ravoId":0,"avatar":""})");
  EXPECT_EQ(user_->UserId(), kUserId);
}

TEST_F(ThisUserTest, OneTimeCodeRequestAndLogIn) {
  struct Case {
    std::string account;
    std::string phone, email;
    std::vector<Reply> replies;
    std::string busReply;
  };
  // Digit-only accounts go as "phone" and anything else as "email", with a quote kept inside the
  // email string. The empty account counts as a phone, so both fields go empty. The 500 text reply
  // gives code 0.
  const Case cases[] = {
      {"13800138000", "13800138000", "", {Reply::json(R"({"resultCode":1,"result":{}})")},
       R"({"resultCode":1,"data":{}})"},
      {"a\"b@example.com", "", "a\"b@example.com", {Reply::json(R"({"resultCode":7,"result":"too often"})")},
       R"({"resultCode":7,"data":{}})"},
      {"", "", "", {Reply::text("oops", 500)}, R"({"resultCode":0,"data":{}})"},
      {"138 0013", "", "138 0013", {Reply::json(R"({"resultCode":1,"result":{}})")}, R"({"resultCode":1,"data":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    api_->on("POST", "/Account/otp", c.replies);
    api_->clear_requests();
    EXPECT_EQ(Trel::bus::call<kSendOtp>(bus_, c.account), c.busReply);
    auto sent = Seen(*api_, "/Account/otp");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(fake::check_system_envelope(sent[0].body, api_->keys()));
    auto data = Data(sent[0]);
    ASSERT_TRUE(data.IsObject()) << sent[0].body;
    EXPECT_EQ(data["phone"].GetString(), c.phone);
    EXPECT_EQ(data["email"].GetString(), c.email);
  }

  api_->on("POST", "/Account/otptoken", Reply::json(SuccessReply()));
  // The last argument shows up as autoLogin in the saved account.
  const std::string reply = Trel::bus::call<kLoginWithVerify>(bus_, "13800138000", "", "12\"34", true, true);
  EXPECT_NE(reply.find(R"("resultCode":1,)"), std::string::npos);
  auto sent = Seen(*api_, "/Account/otptoken");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(fake::check_system_envelope(sent[0].body, api_->keys()));
  auto data = Data(sent[0]);
  // The empty password is sent empty, not hashed.
  EXPECT_STREQ(data["passWord"].GetString(), "");
  EXPECT_STREQ(data["otp"].GetString(), "12\"34");
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_TRUE(saved_[0].autoLogin);
}

TEST_F(ThisUserTest, QuotesAndControlCharactersStayInsideTheirStrings) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  // The name holds quotes, a fake "passWord" member, a backslash, a newline and a tab, and the
  // writer must keep all of them inside one string.
  const std::string name = "pl\"ayer\",\"passWord\":\"x\\\n\t";
  const std::string reply = Login(name, "secret", false, "1\"2");
  auto sent = Seen(*api_, "/Account/token");
  ASSERT_EQ(sent.size(), 1u);
  auto data = Data(sent[0]);
  ASSERT_TRUE(data.IsObject());
  // Still five members: the name's fake "passWord" did not become a member of its own.
  EXPECT_EQ(data.MemberCount(), 5u);
  EXPECT_EQ(data["userName"].GetString(), name);
  EXPECT_STREQ(data["passWord"].GetString(), kSecretDigest);
  EXPECT_STREQ(data["otp"].GetString(), "1\"2");
  rapidjson::Document parsed;
  parsed.Parse(reply.c_str());
  ASSERT_FALSE(parsed.HasParseError()) << reply;
  EXPECT_EQ(parsed["data"]["id"].GetString(), name);
  rapidjson::Document current;
  current.Parse(Trel::bus::call<kGetCurrentUser>(bus_).c_str());
  ASSERT_FALSE(current.HasParseError());
  EXPECT_EQ(current["id"].GetString(), name);
}

TEST_F(ThisUserTest, HostilePlatformRepliesNeverBreakTheLogIn) {
  // 100000 levels of brackets; the case below expects the same code 0 as for no reply.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string longNick(200000, 'n');
  // Each case must still produce a reply that parses, with the given code. A code too large for 32
  // bits and a result nested too deep both report 0.
  const struct {
    const char* name;
    std::string body;
    int code;
  } cases[] = {
      {"result is an array", R"({"resultCode":1,"result":[1,2]})", 1},
      {"result is a text", R"({"resultCode":1,"result":"x"})", 1},
      {"deeply nested result, refused as no reply", R"({"resultCode":1,"result":)" + deep + "}", 0},
      {"very long nick", SuccessReply(7, "t", "u", longNick), 1},
      {"negative and fractional numbers", R"({"resultCode":1,"result":{"ravoId":-5,"isdev":0.5,"token":7}})", 1},
      {"refusal with an object", R"({"resultCode":9,"result":{"a":[{"b":1}]}})", 9},
      {"code beyond 32 bits", R"({"resultCode":4294967297,"result":{}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before each case, so a failover from an earlier case does not move this one's request.
    ClientRequest::SetApiBaseUrl("");
    api_->on("POST", "/Account/token", Reply::json(c.body));
    rapidjson::Document parsed;
    parsed.Parse(Login("player1", "secret").c_str());
    ASSERT_FALSE(parsed.HasParseError());
    EXPECT_EQ(parsed["resultCode"].GetInt(), c.code);
  }
  ClientRequest::SetApiBaseUrl("");
}

TEST_F(ThisUserTest, RefreshesAreSignedAsTheUser) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  Login("player1", "secret");
  api_->on("POST", "/Account/refreshmac", Reply::json(R"({"resultCode":1,"result":{}})"));
  // The first token refresh gets code 1, the second gets code 6.
  api_->on("GET", "/Account/refreshtoken",
           std::vector<Reply>{Reply::json(R"({"resultCode":1,"result":{}})"),
                              Reply::json(R"({"resultCode":6,"result":"expired"})")});
  // UpdateMCode posts to /Account/refreshmac and UpdateToken gets /Account/refreshtoken; both
  // return true on code 1.
  EXPECT_TRUE(user_->UpdateMCode());
  EXPECT_TRUE(user_->UpdateToken());
  auto mac = Seen(*api_, "/Account/refreshmac");
  ASSERT_EQ(mac.size(), 1u);
  // The machine-code refresh is signed as the user, with the ravoId and token from the log-in.
  EXPECT_TRUE(fake::check_user_envelope(mac[0].body, api_->keys(), kBigRavoId, kToken)) << mac[0].body;
  auto data = Data(mac[0]);
  ASSERT_TRUE(data.IsString());
  // The data is the machine code as one JSON string, compared without regard to case.
  EXPECT_EQ(Trel::to_lower(data.GetString()), Trel::to_lower(Trel::get_machine_code()));
  auto token = Seen(*api_, "/Account/refreshtoken");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(fake::check_user_query(token[0].query, api_->keys(), kBigRavoId, kToken)) << token[0].query;

  // A refused refresh keeps the user and writes the code.
  EXPECT_FALSE(user_->UpdateToken());
  EXPECT_EQ(user_->Info().resultCode, 6);
  EXPECT_EQ(user_->Token(), kToken);
}

// Only content with three comma-separated parts and the changed-notification type applies: the
// "//" avatar gets an https: prefix and the second part becomes the nick. Two parts, four parts,
// or another type leave the last values in place.
TEST_F(ThisUserTest, ProfileChangesFromTheChatServer) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  Login("player1", "secret");
  const struct {
    std::string content;
    int type;
    std::string avatar, nick;
  } cases[] = {
      {"//img/b.png,Bee,x", chat::Account_Changed_Notification, "https://img/b.png", "Bee"},
      {"//img/c.png,Cee", chat::Account_Changed_Notification, "https://img/b.png", "Bee"},
      {"//img/c.png,Cee,x,y", chat::Account_Changed_Notification, "https://img/b.png", "Bee"},
      {"//img/d.png,Dee,x", chat::Account_Changed_Notification + 1, "https://img/b.png", "Bee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    user_->OnProfileNotification(c.content, c.type);
    EXPECT_EQ(user_->Info().avatar, c.avatar);
    EXPECT_EQ(user_->Info().nick, c.nick);
  }
  // Through the bus, as the chat worker posts it.
  auto message = std::make_shared<chat::PushNotificationMessage>();
  message->set_notify_type(chat::Account_Changed_Notification);
  message->set_content("//img/e.png,Eee,x");
  // Posted rather than called, so the change is polled for.
  Trel::bus::post<kPushNotification>(bus_, message, std::shared_ptr<chat::PersonaInformation>());
  EXPECT_TRUE(Eventually([&] { return user_->Info().nick == "Eee"; }));
}

// Readers on other threads see one whole user or another, never a mix, while
// log-ins and profile changes replace the record.
TEST_F(ThisUserTest, ReadersNeverSeeAMixOfTwoUsers) {
  // The reply is chosen by the posted userName, so ravoId 11 and 22 each come with their own token
  // and user id.
  api_->on("POST", "/Account/token", [](const fake::Request& r) {
    bool first = r.body.find("\"userName\":\"one\"") != std::string::npos;
    return Reply::json(first ? SuccessReply(11, "token-one", "id-one") : SuccessReply(22, "token-two", "id-two"));
  });
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto u = user_->Info();
        const bool one = u.ravoId == 11 && u.token == "token-one" && u.userId == "id-one";
        const bool two = u.ravoId == 22 && u.token == "token-two" && u.userId == "id-two";
        // A ravoId of 0 is the state before the first log-in.
        const bool none = u.ravoId == 0;
        if (!one && !two && !none) ++mixed;
        // Readers also apply profile changes, so changes to the profile race with the log-ins.
        user_->OnProfileNotification("//a,b,c", chat::Account_Changed_Notification);
      }
    });
  }
  // The log-ins alternate between the two users on the test thread while the readers run.
  for (int i = 0; i < 10; ++i) Login(i % 2 ? "one" : "two", "secret");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Records every Start and Stop, and can be told to throw from Start as a failing chat connection
// would.
class RecordingChat : public ChatLogin {
 public:
  void Start(const Credentials& c) override {
    starts.push_back(c);
    if (fail) throw std::runtime_error("resolve");
  }
  void Stop() override { ++stops; }
  std::vector<Credentials> starts;
  int stops = 0;
  bool fail = false;
};

TEST_F(ThisUserTest, AFailingHandOverDoesNotFailTheLogIn) {
  settings_.fail = true;
  // Both hand-overs throw, yet the log-in must still succeed and raise its event.
  loginRecord_.fail = true;
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  EXPECT_NE(Login("player1", "secret", true).find(R"({"resultCode":1,)"), std::string::npos);
  // The record got its values before it threw.
  EXPECT_EQ(published_.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return LoginEvents() == 1; }));
}

TEST_F(ThisUserTest, ChatGetsTheCredentialsAndAFailingStartDoesNotFailTheLogIn) {
  auto chat = std::make_shared<RecordingChat>();
  chat->fail = true;
  user_->SetChat(chat);
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  EXPECT_NE(Login("player1", "secret", true).find(R"({"resultCode":1,)"), std::string::npos);
  ASSERT_EQ(chat->starts.size(), 1u);
  EXPECT_EQ(chat->starts[0].userName, "player1");
  EXPECT_EQ(chat->starts[0].passwordDigest, kSecretDigest);
  EXPECT_EQ(chat->starts[0].ravoId, kBigRavoId);
  EXPECT_EQ(saved_.size(), 1u);  // the steps after chat still ran
  user_->Logout();
  // Log-out stops the chat once and clears the ravoId.
  EXPECT_EQ(chat->stops, 1);
  EXPECT_EQ(user_->RavoId(), 0u);
}

}  // namespace
