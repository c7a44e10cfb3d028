// The protobuf bridge through the local API: which bodies reach the game
// services (a fake on the bus records them), and the reply bytes a game reads
// for every body, the hostile ones included.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "localapi/local_http_server.h"
#include "localapi/protobuf_api.h"
#include "proto/chat_cpp/chat.pb.h"
#include "tests/support/http_test_client.h"
#include "webapi/signing.h"

namespace {

using test_support::http_call;
namespace bus = Trel::bus;

// The signed-in user set up in SetUp. Bodies that name 77 speak for this user, and 78 names
// someone else.
constexpr std::uint64_t kUser = 77;
// The reply for a body that cannot be read at all: result 0, an empty name and code 0, followed by
// the newline the server adds.
const std::string kEmptyResult = R"({"result":0,"data":{"apiName":"","resultCode":0}})" "\n";

// Standard Base64 with "=" padding. For example, "N" is one byte 0x4E: (v >> 18) & 63 is 19,
// giving 'T'; (v >> 12) & 63 is 32, giving 'g'; then "==" follows, producing "Tg==", which the
// tests use.
std::string Base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Encodes each complete 3-byte group as four 6-bit digits; the loop stops while one or two bytes
  // may still be left over.
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  // One leftover byte gives two digits and "==", while two leftover bytes (the next branch) give
  // three digits and "=".
  if (i + 1 == text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

class ProtobufApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with user 77 signed in; TearDown clears the session so the next test
    // starts without one.
    ClientRequest::SetCurrentSession(kUser, "login-token");
    // The fakes copy each request under the mutex, because requests from concurrent clients can
    // reach them at the same time. They answer with a future that is already ready and holds
    // code_.
    bus::register_handler<kSetUserAchievement>(bus_, [this](std::shared_ptr<chat::SetUserAchievementRequest> r) {
      std::lock_guard lock(mutex_);
      sets_.push_back(*r);
      return Ready(code_);
    });
    bus::register_handler<kClearUserAchievement>(bus_, [this](std::shared_ptr<chat::ClearUserAchievementRequest> r) {
      std::lock_guard lock(mutex_);
      clears_.push_back(*r);
      return Ready(code_);
    });
    ASSERT_TRUE(server_.Init());
    port_ = server_.bound_port();
  }
  void TearDown() override { ClientRequest::ClearCurrentSession(); }

  static std::shared_future<int> Ready(int code) {
    std::promise<int> p;
    p.set_value(code);
    return p.get_future().share();
  }
  // Every bridge reply is expected to be 200, even for refusals, so a refusal shows only in the
  // body.
  std::string Post(const std::string& type, const std::string& body) {
    auto reply = http_call(port_, "POST", "/protoapi/" + type, body);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }
  std::size_t Calls() {
    std::lock_guard lock(mutex_);
    return sets_.size() + clears_.size();
  }

  Trel::bus::ravo_bus bus_{2};
  LocalHttpServer server_{0, bus_};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<chat::SetUserAchievementRequest> sets_;
  std::vector<chat::ClearUserAchievementRequest> clears_;
  // Atomic because the test changes it while the handlers read it on server threads.
  std::atomic<int> code_{1};
};

TEST_F(ProtobufApiTest, SetForTheSignedInUserReachesTheGameServicesAndEchoesTheName) {
  const std::string body = R"({"userRavoId":"77","appId":5,"apiName":")" + Base64("WIN_1") +
                           R"(","currentValue":10,"unlockValue":10,"isTryUnlock":false,"userToken":"AAAA","extra":1})";
  // The name comes back decoded, and the service code fills both result and resultCode. The string
  // "77" is accepted as the user id, and unknown fields such as userToken and extra are ignored.
  EXPECT_EQ(Post("chat.SetUserAchievementRequest", body), R"({"result":1,"data":{"apiName":"WIN_1","resultCode":1}})" "\n");
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0].app_id(), 5);
  EXPECT_EQ(sets_[0].api_name(), "WIN_1");
  EXPECT_EQ(sets_[0].current_value(), 10);
  EXPECT_EQ(sets_[0].unlock_value(), 10);

  code_ = 7;  // the service's refusal code comes back in both places
  // The snake_case field name user_ravo_id is accepted as well.
  EXPECT_EQ(Post("chat.ClearUserAchievementRequest", R"({"user_ravo_id":77,"appId":5,"apiName":")" + Base64("WIN_1") + "\"}"),
            R"({"result":7,"data":{"apiName":"WIN_1","resultCode":7}})" "\n");
  ASSERT_EQ(clears_.size(), 1u);

  // A code of -1 is passed through unchanged to both fields.
  code_ = -1;  // no usable reply from the service: the game is told it failed
  EXPECT_EQ(Post("chat.SetUserAchievementRequest", R"({"userRavoId":77,"apiName":")" + Base64("B") + "\"}"),
            R"({"result":-1,"data":{"apiName":"B","resultCode":-1}})" "\n");
}

TEST_F(ProtobufApiTest, NamesThatNeedEscapingStayOneJsonString) {
  // The decoded name contains a quote, a brace, a backslash and a newline; each is escaped so the
  // name stays inside one JSON string.
  EXPECT_EQ(Post("chat.SetUserAchievementRequest", R"({"userRavoId":77,"apiName":")" + Base64("a\"},\"x\":\\\n") + "\"}"),
            R"({"result":1,"data":{"apiName":"a\"},\"x\":\\\n","resultCode":1}})" "\n");
}

// Every row: the reply a game gets, and that nothing reached the game services.
TEST_F(ProtobufApiTest, RefusedAndHostileBodiesGetTheirReplyAndNoServiceCall) {
  std::string deep(100000, '[');
  // A body nested 100000 levels deep, and below it a body carrying a 1 MiB string; both must be
  // refused without a service call.
  deep = R"({"userRavoId":77,"x":)" + deep + std::string(100000, ']') + "}";
  const std::string huge = R"({"userRavoId":78,"junk":")" + std::string(1 << 20, 'x') + "\"}";
  struct row {
    std::string type;
    std::string body;
    std::string reply;
  };
  // A body for another user is read but refused, so its name is echoed with result 0. A body that
  // cannot be read gets kEmptyResult. An unknown type, a type with different letter case, a type
  // with a trailing %20 or a 5000-character type gets only "\n".
  const std::vector<row> rows = {
      {"chat.SetUserAchievementRequest", R"({"userRavoId":78,"apiName":")" + Base64("N") + "\"}",
       R"({"result":0,"data":{"apiName":"N","resultCode":0}})" "\n"},
      {"chat.SetUserAchievementRequest", "not json", kEmptyResult},
      {"chat.SetUserAchievementRequest", R"({"userRavoId":{"a":1},"apiName":"Tg=="})", kEmptyResult},
      {"chat.SetUserAchievementRequest", R"({"userRavoId":77,"apiName":"!!not base64!!"})", kEmptyResult},
      {"chat.ClearUserAchievementRequest", R"({"userRavoId":77,"apiName":12})", kEmptyResult},
      {"chat.SetUserAchievementRequest", deep, kEmptyResult},
      {"chat.SetUserAchievementRequest", huge, kEmptyResult},
      {"chat.setuserachievementrequest", R"({"userRavoId":77})", "\n"},
      {"nosuch.Type", R"({"userRavoId":77})", "\n"},
      {"chat.UserChatMessage", R"({"userRavoId":77})", "\n"},
      {"sdk.RavoDiscountInfo", "{}", "\n"},
      {"chat.SetUserAchievementRequest%20", R"({"userRavoId":77})", "\n"},
      {std::string(5000, 'A'), "{}", "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type.substr(0, 40) + " " + r.body.substr(0, 60));
    EXPECT_EQ(Post(r.type, r.body), r.reply);
  }
  // None of these rows may reach the fakes.
  EXPECT_EQ(Calls(), 0u);
  // The server goes on serving.
  EXPECT_EQ(Post("chat.SetUserAchievementRequest", R"({"userRavoId":77,"apiName":"Tg=="})"),
            R"({"result":1,"data":{"apiName":"N","resultCode":1}})" "\n");
}

TEST_F(ProtobufApiTest, NobodySignedInRefusesEvenTheEmptyUser) {
  ClientRequest::ClearCurrentSession();
  // With no session, a body that leaves out the user id is still refused and never reaches the
  // service.
  EXPECT_EQ(Post("chat.SetUserAchievementRequest", R"({"apiName":"Tg=="})"),
            R"({"result":0,"data":{"apiName":"N","resultCode":0}})" "\n");
  EXPECT_EQ(Post("chat.ClearUserAchievementRequest", R"({"userRavoId":0})"), kEmptyResult);
  EXPECT_EQ(Calls(), 0u);
}

// Twenty-four threads post at once, each with its own name. Each reply must carry that thread's
// own name, so no reply is mixed up with another.
TEST_F(ProtobufApiTest, ManyRequestsAtOnceAreEachAnswered) {
  constexpr int kClients = 24;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string name = "A" + std::to_string(i);
      replies[i] = http_call(port_, "POST", "/protoapi/chat.SetUserAchievementRequest",
                             R"({"userRavoId":77,"apiName":")" + Base64(name) + "\"}")
                       .body;
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(replies[i], R"({"result":1,"data":{"apiName":"A)" + std::to_string(i) + R"(","resultCode":1}})" "\n");
  EXPECT_EQ(Calls(), static_cast<std::size_t>(kClients));
}

TEST(ProtobufApiReply, KeepsPlainNamesByteForByte) {
  EXPECT_EQ(localapi::FormatAchievementReply(1, "N"), R"({"result":1,"data":{"apiName":"N","resultCode":1}})");
  EXPECT_EQ(localapi::FormatAchievementReply(0, std::string("\x01\xc3\xa9", 3)),
            "{\"result\":0,\"data\":{\"apiName\":\"\\u0001\xc3\xa9\",\"resultCode\":0}}");
}

}  // namespace
