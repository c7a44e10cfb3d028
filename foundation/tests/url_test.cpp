/*
 * Tests URL percent-encoding and decoding and the url_query parser. Encoding keeps letters, digits
 * and "-_.~", writes a space as "+", and escapes every other byte as %XX, in upper- or lower-case
 * hex. Decoding reverses either form and leaves a malformed escape as written. url_query gives raw
 * values where the first key wins, while from_encoded decodes each key and value after splitting.
 */
#include "foundation/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Turns get's bool and out-parameter into an optional, so a missing key and an empty value compare
// differently.
std::optional<std::string> value_of(const Trel::url_query& q, const char* key) {
  std::string value;
  if (!q.get(key, &value)) return std::nullopt;
  return value;
}

TEST(UrlEncode, UpperForUrlsLowerForFormBodies) {
  EXPECT_EQ(Trel::url_encode("a b&c~"), "a+b%26c~");
  EXPECT_EQ(Trel::url_encode("\xE4"), "%E4");
  EXPECT_EQ(Trel::url_encode_lower("\xE4"), "%e4");
  EXPECT_EQ(Trel::url_encode(""), "");
  EXPECT_EQ(Trel::url_encode("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(Trel::url_encode("+/=%\n"), "%2B%2F%3D%25%0A");
  EXPECT_EQ(Trel::url_encode_lower("\xff\x1f"), "%ff%1f");
  EXPECT_EQ(Trel::url_encode(std::string("\0", 1)), "%00");
}

TEST(UrlDecode, EscapesPlusAndMalformedPercents) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a+b%26c", "a b&c"},
      {"%e4", "\xE4"},
      {"%E4", "\xE4"},
      {"%00x", std::string("\0x", 2)},
      // a "%" without two hexadecimal digits stays as written
      {"%", "%"},
      {"%4", "%4"},
      {"a%", "a%"},
      {"%zz", "%zz"},
      {"%G1", "%G1"},
      {"%4g", "%4g"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%2", "%2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trel::url_decode(c.in), c.out) << c.in;
}

// All 256 byte values must come back unchanged from either encoding.
TEST(UrlDecode, UndoesEitherEncoding) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Trel::url_decode(Trel::url_encode(all)), all);
  EXPECT_EQ(Trel::url_decode(Trel::url_encode_lower(all)), all);
}

// "flag" has no "=", so it has no value, and "=v" gives the empty key. get with a null out-pointer
// returns false even for a key that exists. get_uint64 reads the leading digits, so "x=y" gives
// true with 0. parameters holds four entries, without the second id and without flag.
TEST(UrlQuery, FirstKeyWinsAndNothingIsDecoded) {
  const Trel::url_query q("id=5&name=x=y&flag&=v&id=7&text=a+b%26");
  EXPECT_EQ(value_of(q, "id"), "5");
  EXPECT_EQ(value_of(q, "name"), "x=y");
  EXPECT_EQ(value_of(q, ""), "v");
  EXPECT_EQ(value_of(q, "text"), "a+b%26");
  EXPECT_EQ(value_of(q, "flag"), std::nullopt);
  EXPECT_FALSE(q.get("id", nullptr));

  std::uint64_t n = 99;
  EXPECT_TRUE(q.get_uint64("id", n));
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(q.get_uint64("name", n));
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_FALSE(q.get_uint64("flag", n));
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(q.parameters().size(), 4u);
}

TEST(UrlQuery, LargeAndNegativeIds) {
  const Trel::url_query q("big=18446744073709551615&id=4294967301&neg=-1");
  std::uint64_t n = 0;
  EXPECT_TRUE(q.get_uint64("id", n));
  EXPECT_EQ(n, 4294967301u);
  EXPECT_TRUE(q.get_uint64("neg", n));
  // "-1" is read as a signed -1, which as an unsigned 64-bit value is the largest one.
  EXPECT_EQ(n, 18446744073709551615u);
  EXPECT_TRUE(q.get_uint64("big", n));  // the signed 64-bit reading saturates
  EXPECT_EQ(n, 9223372036854775807u);
}

TEST(UrlQuery, FromEncodedKeepsEncodedSeparatorsInsideValues) {
  // Splitting happens before decoding, so "%26" and "%3D" inside values do not split them.
  const auto q = Trel::url_query::from_encoded("folder=Tom+%26+Jerry&addr=a%3Db&k%20x=1&bad=%zz");
  EXPECT_EQ(value_of(q, "folder"), "Tom & Jerry");
  EXPECT_EQ(value_of(q, "addr"), "a=b");
  EXPECT_EQ(value_of(q, "k x"), "1");
  EXPECT_EQ(value_of(q, "bad"), "%zz");
}

}  // namespace
