// The reply convention: how a reply text is judged and handed to one of the
// callbacks, read whole or as one record (its own arrays and objects unbuilt).
#include "webapi/client_request.h"
#include "webapi/detail/record_reply.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using ClientRequest::ResponseResult;
using webapi::detail::reply_data;

// What one evaluation saw; a code of -99 together with NoResponse means that no callback ran.
struct seen {
  ResponseResult result = ResponseResult::NoResponse;
  std::int32_t code = -99;
  std::string data_kind;
  std::string data;      // the data member as JSON
  std::size_t pool = 0;  // bytes its document took
};

// Sends a reply through EvaluateReply for the whole reading, or through detail::evaluate_reply for
// any other reading. Both callbacks copy the code, the data's kind and JSON text, and its
// allocator's size into the result.
seen evaluate(const std::string& reply, const char* code_key = "resultCode", const char* data_key = "result",
              bool null_is_no_response = false, reply_data as = reply_data::whole) {
  seen s{};
  ClientRequest::Callbacks c;
  auto record = [&](ClientRequest::Response& r) {
    s.code = r.code;
    // Indexed by rapidjson's Type values, which run from null to number in this order.
    static const char* kinds[] = {"null", "false", "true", "object", "array", "string", "number"};
    s.data_kind = kinds[r.data.GetType()];
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    r.data.Accept(writer);
    s.data = buffer.GetString();
    // Used to compare how much memory the two readings take for the same reply.
    s.pool = r.data.GetAllocator().Size();
    // Each callback must also receive the reply text unchanged.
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
  if (as == reply_data::whole) {
    s.result = ClientRequest::EvaluateReply(reply, code_key, data_key, c, null_is_no_response);
  } else {
    s.result = webapi::detail::evaluate_reply(reply, code_key, data_key, c, null_is_no_response, as);
  }
  return s;
}

// The record reading builds the data's own members but leaves their arrays and objects as null.
seen record(const std::string& reply) { return evaluate(reply, "resultCode", "result", false, reply_data::record); }

// Anything other than one JSON object, with at most blanks after it, is no response. A code given
// as a number or as numeric text decides: 1 is success, any other is failure. A code of another
// type is a failure with code 0, and a missing code or data member is no response.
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
    // Each row runs under both readings, and both must match the table.
    for (const seen& s : {evaluate(r.reply), record(r.reply)}) {
      EXPECT_EQ(s.result, r.result) << r.reply;
      EXPECT_EQ(s.code, r.code) << r.reply;
    }
  }
}

// 200000 nested arrays as data must give no response whatever the code, while 100 levels still
// parse. The last call also leaves the nesting unclosed.
TEST(ReplyConvention, DeeplyNestedRepliesAreRefusedWithoutRecursion) {
  const std::string deep(200000, '[');
  const std::string nested = deep + std::string(200000, ']');
  // No real reply nests like this: it counts as no usable reply, and reading it must not overflow the stack.
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":)" + nested + "}").result, ResponseResult::NoResponse);
  EXPECT_EQ(evaluate(R"({"resultCode":5,"result":)" + nested + "}").result, ResponseResult::NoResponse);
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":)" + shallow + "}").result, ResponseResult::Success);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":)" + deep).result, ResponseResult::NoResponse);
}

// The data handed to onSuccess must hold its own strings: it is swapped into kept and read after
// EvaluateReply has returned.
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

// Custom key names are honoured, and a reply using other names counts as no response. A null data
// member reaches the callback as null unless null_is_no_response is set.
TEST(ReplyConvention, KeysAndNullData) {
  EXPECT_EQ(evaluate(R"({"result":1,"data":{"x":1}})", "result", "data").result, ResponseResult::Success);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":{}})", "result", "data").result, ResponseResult::NoResponse);
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":null})").data_kind, "null");
  EXPECT_EQ(evaluate(R"({"resultCode":1,"result":null})", "resultCode", "result", true).result,
            ResponseResult::NoResponse);
}

// Default-constructed callbacks still let the reply be judged as Success, Failure or NoResponse.
TEST(ReplyConvention, DefaultCallbacksGiveOneZeroMinusOne) {
  ClientRequest::Callbacks defaults;
  EXPECT_EQ(ClientRequest::EvaluateReply(R"({"resultCode":1,"result":0})", "resultCode", "result", defaults),
            ResponseResult::Success);
  EXPECT_EQ(ClientRequest::EvaluateReply(R"({"resultCode":5,"result":0})", "resultCode", "result", defaults),
            ResponseResult::Failure);
  EXPECT_EQ(ClientRequest::EvaluateReply("oops", "resultCode", "result", defaults), ResponseResult::NoResponse);
}

// ToKilobytesText divides by 1024 and drops the remainder toward zero, so 2047 and -2047 give 1
// and -1. Int64ToString must handle the smallest int64, whose magnitude has no positive int64.
TEST(ReplyConvention, NumberTexts) {
  EXPECT_EQ(ClientRequest::Int64ToString(-9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(ClientRequest::ToKilobytesText(2047), "1");
  EXPECT_EQ(ClientRequest::ToKilobytesText(-2047), "-1");
  std::int64_t v = 5;
  ClientRequest::ZeroInt64(v);
  EXPECT_EQ(v, 0);
}

// The record reading must give the same result and code as the whole reading, and only the data
// differs: nested containers become null and scalars are kept. A repeated data name keeps its
// first member, data is found wherever it sits among other members, and a code that is an array
// still delivers data.
TEST(ReplyConvention, ARecordIsJudgedAsTheWholeReplyWithItsOwnContainersUnbuilt) {
  struct row {
    const char* reply;
    const char* data;  // of the record reading; the whole reading gives the reply's own
  };
  const row rows[] = {
      {R"({"resultCode":1,"result":{"gameId":7,"shortName":"G","ok":true,"size":1.5,"none":null}})",
       R"({"gameId":7,"shortName":"G","ok":true,"size":1.5,"none":null})"},
      {R"({"resultCode":1,"result":{"a":[1,[2,{"x":3}]],"b":{"c":{"d":[]}},"n":"after"}})",
       R"({"a":null,"b":null,"n":"after"})"},
      {R"({"resultCode":1,"result":[1,{"x":2},[3]]})", "[1,null,null]"},
      {R"({"resultCode":1,"result":"text"})", R"("text")"},
      {R"({"resultCode":5,"result":{"why":{"deep":1},"code":5}})", R"({"why":null,"code":5})"},
      // Only the first member of the name is the data; a later one is not built.
      {R"({"resultCode":1,"result":{"first":1},"result":{"second":[2]}})", R"({"first":1})"},
      {R"({"resultCode":1,"result":0,"result":{"second":2}})", "0"},
      {R"({"other":{"big":[1,2,3]},"resultCode":1,"result":{"k":"v"}})", R"({"k":"v"})"},
      // Not judged as replies, however they are read.
      {"", nullptr},
      {"null", nullptr},
      {R"({"resultCode":1,"result":{}} trailing)", nullptr},
      {R"({"resultCode":1,"result":{"a":[1,2)", nullptr},
      {R"({"resultCode":1})", nullptr},
      {R"({"resultCode":[1],"result":{}})", R"({})"},
  };
  for (const auto& r : rows) {
    const seen whole = evaluate(r.reply);
    const seen read = record(r.reply);
    EXPECT_EQ(read.result, whole.result) << r.reply;
    EXPECT_EQ(read.code, whole.code) << r.reply;
    // Rows without expected data must be no response under both readings.
    if (r.data) {
      EXPECT_EQ(read.data, r.data) << r.reply;
    } else {
      EXPECT_EQ(read.result, ResponseResult::NoResponse) << r.reply;
    }
  }
}

// The record reading also refuses 200000 levels of nesting inside a member, while 100 levels still
// parse.
TEST(ReplyConvention, ARecordRefusesDeepNestingAndBuildsOnlyItsFirstMembers) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(record(R"({"resultCode":1,"result":{"a":)" + deep + "}}").result,
            ResponseResult::NoResponse);
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(record(R"({"resultCode":1,"result":{"a":)" + shallow + "}}").result,
            ResponseResult::Success);

  // Only the first 4096 members of a record are built; the rest, containers
  // or not, are read past without a trace.
  std::string members;
  for (int i = 0; i < 5000; ++i) members += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":" + std::to_string(i));
  // late and last come after the 4096th member, so neither appears, whether container or not.
  const seen many = record(R"({"resultCode":1,"result":{)" + members + R"(,"late":{"x":[1]},"last":2}})");
  ASSERT_EQ(many.result, ResponseResult::Success);
  rapidjson::Document built;
  built.Parse(many.data.c_str());
  ASSERT_TRUE(built.IsObject()) << many.data.substr(0, 100);
  EXPECT_EQ(built.MemberCount(), 4096u);
  EXPECT_EQ(built["m4095"].GetInt(), 4095);
  EXPECT_FALSE(built.HasMember("m4096"));
  EXPECT_FALSE(built.HasMember("last"));
  // Arrays are capped in the same way: of 5000 numbers only 0 to 4095 are built, and the trailing
  // array and object are read past.
  std::string elements = "0";
  for (int i = 1; i < 5000; ++i) elements += "," + std::to_string(i);
  const seen list = record(R"({"resultCode":1,"result":[)" + elements + R"(,[1],{"a":1}]})");
  built.Parse(list.data.c_str());
  ASSERT_TRUE(built.IsArray());
  EXPECT_EQ(built.Size(), 4096u);
  EXPECT_EQ(built[4095].GetInt(), 4095);

  // A record of a million zeros besides its name: a whole document of them
  // takes more than five times the reply, the record a few hundred bytes.
  std::string zeros = "0";
  for (int i = 1; i < 1000000; ++i) zeros += ",0";
  const std::string reply = R"({"resultCode":1,"result":{"shortName":"G","screens":[)" + zeros + "]}}";
  const seen whole = evaluate(reply);
  const seen read = record(reply);
  ASSERT_EQ(read.result, ResponseResult::Success);
  EXPECT_EQ(read.data, R"({"shortName":"G","screens":null})");
  // The whole reading's allocator holds every zero, while the record reading holds only shortName
  // and a null.
  EXPECT_GT(whole.pool, 5 * reply.size());
  EXPECT_LT(read.pool, 64u * 1024);
}

}  // namespace
