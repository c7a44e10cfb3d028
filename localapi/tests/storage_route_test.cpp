// POST "/oss" gives storage secrets only to a caller naming the signed-in
// user with that user's token; any other local caller gets 403 and the
// platform is never asked.

#include "localapi/storage_route.h"

#include <gtest/gtest.h>

#include "webapi/signing.h"

namespace {

TEST(StorageCredentialsRoute, RefusesCallersThatAreNotTheSignedInUser) {
  ClientRequest::SetCurrentSession(4294967297ULL, "session-token");
  const char* cases[] = {
      "",
      "{}",
      R"({"ravoId":4294967297,"key":"rs"})",
      R"({"ravoId":4294967297,"token":"","key":"rs"})",
      R"({"ravoId":4294967297,"token":"session-tokeN","key":"rs"})",
      R"({"ravoId":1,"token":"session-token","key":"rs"})",
      R"({"ravoId":"4294967297","token":["session-token"],"key":"rs"})",
      R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)",
  };
  std::vector<std::string> bodies(std::begin(cases), std::end(cases));
  bodies.push_back(R"({"ravoId":4294967297,"token":")" + std::string(1 << 20, 's') + R"(","key":"rs"})");
  auto route = localapi::storage_credentials_route();
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    Trel::http_request request;
    request.method = Trel::http_post;
    request.body = body;
    Trel::http_response out;
    route(request, out);
    EXPECT_EQ(out.status, 403);
    EXPECT_EQ(out.body, "{\"result\":0,\"data\":\"not the signed-in user\"}");
  }
  // Nobody signed in: even an empty token does not match.
  ClientRequest::ClearCurrentSession();
  Trel::http_request request;
  request.body = R"({"ravoId":0,"token":"","key":"rs"})";
  Trel::http_response out;
  route(request, out);
  EXPECT_EQ(out.status, 403);
}

}  // namespace
