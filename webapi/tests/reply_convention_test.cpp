#include "webapi/client_request.h"

#include <gtest/gtest.h>

namespace {

using ClientRequest::ResponseResult;

struct seen {
  ResponseResult result;
  std::int32_t code = -99;
  std::string data_kind;
};

seen evaluate(const std::string& reply, const char* code_key = "resultCode", const char* data_key = "result",
              bool null_is_no_response = false) {
  seen s{};
  ClientRequest::Callbacks c;
  auto record = [&](ClientRequest::Response& r) {
    s.code = r.code;
    static const char* kinds[] = {"null", "false", "true", "object", "array", "string", "number"};
    s.data_kind = kinds[r.data.GetType()];
    EXPECT_EQ(r.text, reply);
  };
  c.onSuccess = [&](ClientRequest::Response& r) {
    record(r);
    return ResponseResult::Success;
  };
  c.onFailure = [&](ClientRequest::Response& r) {
    record(r);
    return ResponseResult::Failure;
  };
  s.result = ClientRequest::EvaluateReply(reply, code_key, data_key, c, null_is_no_response);
  return s;
}

TEST(ReplyConvention, TableOfReplies) {
  struct row {
    const char* reply;
    ResponseResult result;
    std::int32_t code;
  };
  const auto S = ResponseResult::Success, F = ResponseResult::Failure, N = ResponseResult::NoResponse;
  const row rows[] = {
      {"", N, -99},
      {"null", N, -99},
      {"[1,2]", N, -99},
      {R"({"resultCode":1,"result":)", N, -99},                  // cut off
      {R"({"resultCode":1,"result":{}} trailing)", N, -99},       // text after the value
      {R"({"resultCode":1,"result":{}}{"resultCode":1})", N, -99},  // two values
      {R"({"resultCode":1,"result":{}}  )", S, 1},               // blanks after it are fine
      {R"({"resultCode":1,"result":{}})", S, 1},
      {R"({"resultCode":"1","result":{}})", S, 1},
      {R"({"resultCode":" 1","result":{}})", S, 1},
      {R"({"resultCode":3,"result":"x"})", F, 3},
      {R"({"resultCode":0,"result":null})", F, 0},
      {R"({"resultCode":-1,"result":[]})", F, -1},
      {R"({"resultCode":true,"result":{}})", F, 0},
      {R"({"resultCode":1.0,"result":{}})", F, 0},  // a real number is not an integer code
      {R"({"resultCode":"abc","result":{}})", F, 0},
      {R"({"result":{}})", N, -99},
      {R"({"resultCode":2147483647,"result":{}})", N, -99},
      {R"({"resultCode":1})", N, -99},
      // Codes beyond 32 bits are not cut to their low bits.
      {R"({"resultCode":4294967297,"result":{}})", N, -99},
      {R"({"resultCode":"4294967297","result":{}})", N, -99},
      {R"({"resultCode":18446744073709551615,"result":{}})", N, -99},
      {R"({"resultCode":-2147483648,"result":{}})", F, -2147483647 - 1},
  };
  for (const auto& r : rows) {
    seen s = evaluate(r.reply);
    EXPECT_EQ(s.result, r.result) << r.reply;
    EXPECT_EQ(s.code, r.code) << r.reply;
  }
}

TEST(ReplyConvention, DeeplyNestedRepliesAreReadWithoutRecursion) {
  const std::string deep(200000, '[');
  const std::string nested = deep + std::string(200000, ']');
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":)" + nested + "}").result, ResponseResult::Success);
  EXPECT_EQ(evaluate(R"({"resultCode":5,"result":)" + nested + "}").code, 5);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":)" + deep).result, ResponseResult::NoResponse);
}

TEST(ReplyConvention, DataIsOwnedByTheRecord) {
  rapidjson::Document kept;
  ClientRequest::Callbacks c;
  c.onSuccess = [&](ClientRequest::Response& r) {
    kept.Swap(r.data);  // outlives the parsed reply
    return ResponseResult::Success;
  };
  ClientRequest::EvaluateReply(R"({"resultCode":1,"result":{"name":"long enough not to be inlined by rapidjson"}})",
                               "resultCode", "result", c);
  ASSERT_TRUE(kept.IsObject());
  EXPECT_STREQ(kept["name"].GetString(), "long enough not to be inlined by rapidjson");
}

TEST(ReplyConvention, KeysAndNullData) {
  EXPECT_EQ(evaluate(R"({"result":1,"data":{"x":1}})", "result", "data").result, ResponseResult::Success);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":{}})", "result", "data").result, ResponseResult::NoResponse);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":null})").data_kind, "null");
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":null})", "resultCode", "result", true).result,
            ResponseResult::NoResponse);
}

TEST(ReplyConvention, DefaultCallbacksGiveOneZeroMinusOne) {
  ClientRequest::Callbacks defaults;
  EXPECT_EQ(ClientRequest::EvaluateReply(R"({"resultCode":1,"result":0})", "resultCode", "result", defaults),
            ResponseResult::Success);
  EXPECT_EQ(ClientRequest::EvaluateReply(R"({"resultCode":5,"result":0})", "resultCode", "result", defaults),
            ResponseResult::Failure);
  EXPECT_EQ(ClientRequest::EvaluateReply("oops", "resultCode", "result", defaults), ResponseResult::NoResponse);
}

TEST(ReplyConvention, NumberTexts) {
  EXPECT_EQ(ClientRequest::Int64ToString(-9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(ClientRequest::ToKilobytesText(2047), "1");
  EXPECT_EQ(ClientRequest::ToKilobytesText(-2047), "-1");
  std::int64_t v = 5;
  ClientRequest::ZeroInt64(v);
  EXPECT_EQ(v, 0);
}

}  // namespace
