// The signed-in session the account publishes: what a log-in puts there,
// what a refusal and a log-out leave, and that a reader holds one whole
// session.
#include "account_fixture.h"

#include "account/session_store.h"
#include "webapi/signing.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace account_test;
using fake::Reply;

class SessionTest : public AccountTest {};

TEST_F(SessionTest, ALogInPublishesTheWholeSessionAndALogOutKeepsIt) {
  struct Step {
    const char* name;
    std::function<void()> act;
    webapi::session expected;
  };
  // The steps run in order, and each one is checked against the session left by all the steps
  // before it.
  const std::vector<Step> steps = {
      {"before any log-in", [] {}, {0, "", ""}},
      {"log-in",
       [&] {
         api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
         Login("player1", "secret");
       },
       {kBigRavoId, kToken, kEncodeId}},
      {"refused log-in",
       [&] {
         // A refused log-in keeps the session of the user who is already signed in.
         api_->on("POST", "/Account/token", Reply::json(R"({"resultCode":2,"result":"bad password"})"));
         Login("intruder", "guess");
       },
       {kBigRavoId, kToken, kEncodeId}},
      {"log-out", [&] { user_->Logout(); }, {kBigRavoId, kToken, kEncodeId}},
      {"another user",
       [&] {
         api_->on("POST", "/Account/token", Reply::json(SuccessReply(7, "token-7", "seven 7")));
         Login("player7", "secret");
       },
       {7, "token-7", "seven+7"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const ClientRequest::Session now = ClientRequest::CurrentSession();
    EXPECT_EQ(now.ravoId, step.expected.ravoId);
    EXPECT_EQ(now.token, step.expected.token);
    EXPECT_EQ(now.encodeId, step.expected.encodeId);
  }
  // After the log-out above and the next log-in, requests speak for the new user.
  EXPECT_TRUE(fake::check_user_query(ClientRequest::UserSignedQuery("a=1"), api_->keys(), 7, "token-7"));
}

TEST(SessionStore, AReaderKeepsTheWholeValueItTookWhileTheNextIsPublished) {
  account::session_store store;
  EXPECT_EQ(store.current()->ravoId, 0u);
  // A new publication does not touch a value already taken, so held keeps the whole first session.
  store.publish({1, "token-1", "id-1"});
  const auto held = store.current();
  store.publish({2, "token-2", "id-2"});
  EXPECT_EQ(held->ravoId, 1u);
  EXPECT_EQ(held->token, "token-1");
  EXPECT_EQ(held->encodeId, "id-1");
  EXPECT_EQ(store.current()->token, "token-2");
}

}  // namespace
