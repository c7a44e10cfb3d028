/*
 * Checks the Trel::json getters, which read member "v" of a rapidjson document as string, int32,
 * int64, uint64 or bool, and the json_document wrapper, which parses a body and fills
 * out-parameters. It also checks the depth-bounded parse and escape. A parameterized table gives,
 * for each kind of JSON value, the result every getter must return. Further tests cover missing
 * members, duplicate names, unparsed bodies, nesting bounds and escaping round trips.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// One table row: the member text and the expected result of each of the five getters.
struct Expected {
  const char* member;  // JSON text of the member "v"
  std::string text;
  std::int32_t i32;
  std::int64_t i64;
  std::uint64_t u64;
  bool flag;
};

class JsonGetters : public testing::TestWithParam<Expected> {};

TEST_P(JsonGetters, ConvertEachKindToEachTarget) {
  const Expected& e = GetParam();
  rapidjson::Document doc;
  const std::string body = std::string("{\"v\":") + e.member + "}";
  ASSERT_FALSE(doc.Parse(body.c_str()).HasParseError()) << body;
  EXPECT_EQ(Trel::json::get_string(doc, "v"), e.text);
  EXPECT_EQ(Trel::json::get_int(doc, "v"), e.i32);
  EXPECT_EQ(Trel::json::get_int64(doc, "v"), e.i64);
  EXPECT_EQ(Trel::json::get_uint64(doc, "v"), e.u64);
  EXPECT_EQ(Trel::json::get_bool(doc, "v"), e.flag);
}

// 2^64−1, which is what -1 becomes as a uint64.
constexpr std::uint64_t kMinus1 = 18446744073709551615u;

// In the string rows, the leading decimal number is read after any spaces, and the uint64 result
// is always the int64 result cast to unsigned. Overflow saturates: "-99999999999999999999" gives
// INT32_MIN, INT64_MIN and 2^63. A string ends at an embedded NUL, and is false even when it reads
// "true" or "5". Integer rows keep the low 32 bits for int32: 3000000000−2^32 = −1294967296,
// 4294967301−2^32 = 5, and −5000000000+2·2^32 = 3589934592, read as −705032704. Any nonzero
// integer is true. Floats, null, objects and arrays give every default, 1.0 included; true and
// false set only the bool.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonGetters,
    testing::Values(
        // strings: leading decimal number, never a boolean
        Expected{"\"5\"", "5", 5, 5, 5, false}, Expected{"\"abc\"", "abc", 0, 0, 0, false},
        Expected{"\"  -12abc\"", "  -12abc", -12, -12, static_cast<std::uint64_t>(-12), false},
        Expected{"\"true\"", "true", 0, 0, 0, false},
        Expected{"\"99999999999\"", "99999999999", 2147483647, 99999999999, 99999999999, false},
        Expected{"\"-99999999999999999999\"", "-99999999999999999999", -2147483647 - 1, INT64_MIN,
                 std::uint64_t{1} << 63, false},
        Expected{"\"99999999999999999999\"", "99999999999999999999", 2147483647, INT64_MAX,
                 static_cast<std::uint64_t>(INT64_MAX), false},
        Expected{"\"a\\u0000b\"", "a", 0, 0, 0, false},
        // integers by range
        Expected{"5", "5", 5, 5, 5, true}, Expected{"0", "0", 0, 0, 0, false},
        Expected{"-1", "-1", -1, -1, kMinus1, true},
        Expected{"3000000000", "3000000000", -1294967296, 3000000000, 3000000000, true},
        Expected{"4294967301", "4294967301", 5, 4294967301, 4294967301, true},
        Expected{"-5000000000", "-5000000000", -705032704, -5000000000, static_cast<std::uint64_t>(-5000000000),
                 true},
        Expected{"18446744073709551615", "18446744073709551615", -1, -1, kMinus1, true},
        // everything else
        Expected{"true", "", 0, 0, 0, true}, Expected{"false", "", 0, 0, 0, false},
        Expected{"1.5", "", 0, 0, 0, false}, Expected{"0.5", "", 0, 0, 0, false},
        Expected{"1.0", "", 0, 0, 0, false}, Expected{"null", "", 0, 0, 0, false},
        Expected{"{\"v\":1}", "", 0, 0, 0, false}, Expected{"[1]", "", 0, 0, 0, false}));

// The root may be an object without "v", a non-object, or an object whose names differ from "v" by
// case or length; every getter then gives its default. A null key also gives 0.
TEST(JsonGetters, MissingMembersAndNonObjectsGiveDefaults) {
  for (const char* text : {"{}", "[1,2]", "7", "\"s\"", "null", "{\"V\":1,\"vv\":2}"}) {
    SCOPED_TRACE(text);
    rapidjson::Document doc;
    doc.Parse(text);
    EXPECT_EQ(Trel::json::get_string(doc, "v"), "");
    EXPECT_EQ(Trel::json::get_int(doc, "v"), 0);
    EXPECT_EQ(Trel::json::get_int64(doc, "v"), 0);
    EXPECT_EQ(Trel::json::get_uint64(doc, "v"), 0u);
    EXPECT_FALSE(Trel::json::get_bool(doc, "v"));
    EXPECT_EQ(Trel::json::get_int(doc, nullptr), 0);
  }
}

// Of the two "a" members, the first one's value is read.
TEST(JsonGetters, FirstOfTwoEqualNamesWins) {
  rapidjson::Document doc;
  doc.Parse("{\"a\":1,\"a\":2,\"a\\u0000x\":3}");
  EXPECT_EQ(Trel::json::get_int(doc, "a"), 1);
}

// "null" is valid JSON but still counts as unparsed, as do empty text, trailing text, a trailing
// comma and single quotes. Each getter returns false and leaves its out-parameter unchanged.
TEST(JsonDocument, UnparsedBodiesLeaveTheDefaults) {
  for (const char* body : {"null", "", "{", "{} x", "{\"a\":1,}", "'a'"}) {
    SCOPED_TRACE(body);
    Trel::json_document doc(body);
    EXPECT_FALSE(doc.parsed());
    std::string s = "default";
    std::int32_t i = 7;
    std::uint64_t u = 9;
    bool b = true;
    EXPECT_FALSE(doc.get_string("a", s));
    EXPECT_FALSE(doc.get_int("a", i));
    EXPECT_FALSE(doc.get_uint64("a", u));
    EXPECT_FALSE(doc.get_bool("a", b));
    EXPECT_EQ(s, "default");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 9u);
    EXPECT_TRUE(b);
    EXPECT_EQ(doc.find_member("a"), nullptr);
  }
}

// Getters convert across kinds: the string "123" becomes uint64 123, the number 5000000000 becomes
// a string, and 1 reads as true. A missing member returns true and resets the out-parameter to its
// default, unlike an unparsed body.
TEST(JsonDocument, ParsedBodiesGiveMembersOrTheMissingDefaults) {
  Trel::json_document doc("{\"appId\":\"123\",\"id\":5000000000,\"name\":\"x\",\"flag\":1}");
  ASSERT_TRUE(doc.parsed());
  std::uint64_t app = 1;
  EXPECT_TRUE(doc.get_uint64("appId", app));
  EXPECT_EQ(app, 123u);
  std::string id;
  EXPECT_TRUE(doc.get_string("id", id));
  EXPECT_EQ(id, "5000000000");
  bool flag = false;
  EXPECT_TRUE(doc.get_bool("flag", flag));
  EXPECT_TRUE(flag);
  std::int32_t missing = 7;
  EXPECT_TRUE(doc.get_int("missing", missing));
  EXPECT_EQ(missing, 0);
  ASSERT_NE(doc.find_member("name"), nullptr);
  EXPECT_STREQ(doc.find_member("name")->GetString(), "x");
  EXPECT_EQ(doc.find_member("nope"), nullptr);

  Trel::json_document array("[1,2]");  // JSON, but no members
  std::string text = "default";
  EXPECT_TRUE(array.parsed());
  EXPECT_TRUE(array.get_string("a", text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(array.find_member("a"), nullptr);
}

// Exactly kMaxDepth levels parse; one more is too_deep. Unclosed or deep input is reported as
// too_deep before any parse, not as not_json. After any error the document is left Null.
TEST(JsonParse, NestingBeyondTheBoundIsRefusedBeforeParsing) {
  using Trel::json::parse_error;
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct row {
    std::string text;
    parse_error expected;
  };
  const std::size_t bound = Trel::json::kMaxDepth;
  const row rows[] = {
      {nested(bound, '[', ']'), parse_error::none},
      {nested(bound + 1, '[', ']'), parse_error::too_deep},
      {nested(200000, '[', ']'), parse_error::too_deep},
      {std::string(200000, '['), parse_error::too_deep},
      {"{\"a\":" + std::string(200000, '{'), parse_error::too_deep},
      // Brackets inside strings do not count, escaped quotes included.
      {"[\"" + std::string(1000, '[') + "\\\"[\"]", parse_error::none},
      {"[1] x", parse_error::not_json},
      {"", parse_error::not_json},
  };
  for (const auto& r : rows) {
    rapidjson::Document doc;
    EXPECT_EQ(Trel::json::parse(doc, r.text), r.expected) << r.text.substr(0, 40);
    if (r.expected != parse_error::none) {
      EXPECT_TRUE(doc.IsNull());
    }
  }
  // A request body like that reads as no JSON: every member takes its default.
  EXPECT_FALSE(Trel::json_document(nested(200000, '[', ']')).parsed());
}

TEST(JsonEscape, QuotedTextRoundTripsThroughAParser) {
  // The first literal is sized 14 and the NUL is appended separately, because a NUL inside a
  // literal would end the string.
  const std::string nasty = std::string("a\"b\\c\n\t\x01\x1f/\xE4\xB8\xAD", 14) + std::string(1, '\0') + "end";
  const std::string json = "{\"v\":\"" + Trel::json::escape(nasty) + "\"}";
  rapidjson::Document doc;
  // The size is passed and the result read with its length, so the embedded NUL does not cut the
  // round trip short.
  ASSERT_FALSE(doc.Parse(json.c_str(), json.size()).HasParseError()) << json;
  EXPECT_EQ(std::string(doc["v"].GetString(), doc["v"].GetStringLength()), nasty);
  EXPECT_EQ(Trel::json::escape("say \"hi\"\n"), "say \\\"hi\\\"\\n");
  EXPECT_EQ(Trel::json::escape(std::string("\x01", 1)), "\\u0001");
}

}  // namespace
