/*
 * Tests RequsetOSS against the fake API's /AliyunOss/GameSts. A reply with resultCode 1 and a
 * result object is handed back whole. The query starts with the encoded key, then the user-signed
 * identification. A failing reply leaves the caller's text unchanged.
 */
#include "webapi/storage_requests.h"

#include "webapi/tests/platform_fixture.h"

namespace {

using fake::Reply;

class StorageRequestsTest : public webapi_test::PlatformTest {};

TEST_F(StorageRequestsTest, PassesTheWholeReplyAndSignsTheQuery) {
  const std::string reply =
      R"({"resultCode":1,"result":{"accessKeyId":"STS.a","accessKeySecret":"s","ossEndpoint":"e","bucketName":"b","securityToken":"t"}})";
  api_->on("GET", "/AliyunOss/GameSts", Reply::json(reply));
  ClientRequest::SetCurrentSession(4294967297ULL, "tok");
  std::string text;
  EXPECT_TRUE(ClientRequest::RequsetOSS(nullptr, "rs", &text));
  EXPECT_EQ(text, reply);
  const auto seen = only_request();
  EXPECT_EQ(seen.query.rfind("key=rs&ravoId=4294967297&", 0), 0u) << seen.query;
  // Verifies the signature with the fake server's keys for this session.
  EXPECT_TRUE(fake::check_user_query(seen.query, api_->keys(), 4294967297ULL, "tok"));
}

TEST_F(StorageRequestsTest, EmptyKeySendsNoKeyAndFailuresKeepTheText) {
  // The replies are served in order, one per call.
  api_->on("GET", "/AliyunOss/GameSts",
           std::vector<Reply>{Reply::json(R"({"resultCode":1,"result":{}})"), Reply::json(R"({"resultCode":0})"),
                              Reply::json(R"({"resultCode":1,"result":null})")});
  std::string text = "kept";
  EXPECT_TRUE(ClientRequest::RequsetOSS(nullptr, "", &text));
  EXPECT_EQ(api_->requests().back().query.find("key="), std::string::npos);
  text = "kept";
  // "a&b=c" is sent as a%26b%3Dc so it can't add query parameters; resultCode 0 makes the call
  // fail.
  EXPECT_FALSE(ClientRequest::RequsetOSS(nullptr, "a&b=c", &text));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(api_->requests().back().query.rfind("key=a%26b%3Dc&", 0), 0u);
  // A null result fails even with resultCode 1.
  EXPECT_FALSE(ClientRequest::RequsetOSS(nullptr, "rs", &text));
  EXPECT_EQ(text, "kept");
}

}  // namespace
