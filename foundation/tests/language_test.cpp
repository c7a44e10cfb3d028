/*
 * Checks the conversions between language or region codes and their numbers. A code is matched as
 * a whole, ignoring letter case, and an unknown code gives 0. A number out of range gives the same
 * code as 0.
 */
#include "foundation/language.h"

#include <gtest/gtest.h>

namespace {

TEST(LanguageTables, CodesToNumbersWithoutLetterCase) {
  struct Case {
    const char* code;
    int language, region;
  };
  // "jp" is both language 4 and region 4, while "ja", "e" and "enx" match nothing.
  const Case cases[] = {
      {"zh_Hans", 1, 0}, {"zh_hans", 1, 0}, {"en", 2, 0},   {"EN", 2, 0},     {"En", 2, 0},
      {"zh_Hant", 3, 0}, {"ZH_HANT", 3, 0}, {"jp", 4, 4},   {"ko", 5, 0},     {"HK", 0, 1},
      {"cn", 0, 2},      {"TW", 0, 3},      {"kr", 0, 5},   {"fr", 0, 0},     {"US", 0, 0},
      {"", 0, 0},        {"e", 0, 0},       {"enx", 0, 0},  {"ja", 0, 0},     {"\xC3\xA9n", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trel::language_from_code(c.code), c.language) << c.code;
    EXPECT_EQ(Trel::region_from_code(c.code), c.region) << c.code;
  }
}

TEST(LanguageTables, NumbersToCodesByIndex) {
  EXPECT_STREQ(Trel::language_code(0), "zh_Hans");
  EXPECT_STREQ(Trel::language_code(2), "en");
  EXPECT_STREQ(Trel::language_code(4), "jp");
  EXPECT_STREQ(Trel::language_code(6), "zh_Hans");
  EXPECT_STREQ(Trel::language_code(-1), "zh_Hans");
  EXPECT_STREQ(Trel::region_code(0), "HK");
  EXPECT_STREQ(Trel::region_code(2), "CN");
  EXPECT_STREQ(Trel::region_code(5), "KR");
  EXPECT_STREQ(Trel::region_code(99), "HK");
  // The round trip starts at 1 because code 0 reads back as 1: language_code(0) is "zh_Hans" and
  // region_code(0) is "HK".
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(Trel::language_from_code(Trel::language_code(n)), n);
    EXPECT_EQ(Trel::region_from_code(Trel::region_code(n)), n);
  }
}

}  // namespace
