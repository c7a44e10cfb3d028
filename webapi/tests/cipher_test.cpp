/*
 * Tests the hashing and DES helpers against fixed vectors: upper-case MD5 hex digests, DES output
 * length under padding, decryption that refuses damaged input, key-length failures and file
 * digests. SetUp installs test settings with local addresses before each test.
 * ShortKeyGivesEmptyText then installs its own settings with a RequestCipherKey member. Several
 * tests pin how the NUL-terminated variants differ from the ones that take every byte.
 */
#include "webapi/cipher.h"

#include "platform_fixture.h"
#include "foundation/text.h"
#include "webapi/signing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { webapi_test::install_settings("https://localhost:1", "http://localhost:1", ""); }
};

TEST_F(CipherTest, Md5MatchesRfc1321InUpperCase) {
  struct row {
    const char* text;
    const char* digest;
  };
  const row rows[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Md5Hex(r.text), r.digest) << r.text;
    EXPECT_EQ(Md5HexOfString(r.text), r.digest) << r.text;
  }
  // A null pointer hashes like the empty string and gives the first row's digest.
  EXPECT_EQ(Md5Hex(static_cast<const char*>(nullptr)), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(CipherTest, Md5HexStopsAtNulWhileMd5HexOfStringTakesEveryByte) {
  std::string with_nul("abc\0def", 7);
  // Md5Hex reads only up to the NUL and so matches "abc", while Md5HexOfString hashes all 7 bytes.
  EXPECT_EQ(Md5Hex(with_nul), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_NE(Md5HexOfString(with_nul), "900150983CD24FB0D6963F7D28E17F72");
}

// Vectors from the openssl command line, independent of the code under test:
//   printf '%s' TEXT | openssl enc -des-cbc -K 546b33792d446573 -iv 31762d5433737421
//     -provider legacy -provider default | xxd -p -u
TEST_F(CipherTest, DesEncryptMatchesOpensslVectors) {
  struct row {
    std::string text;
    const char* hex;
  };
  const row rows[] = {
      {"", "F101D4E51B25ABB4"},
      {"abcdefg", "0951798B3A2FF244"},
      {"abcdefgh", "0A0E98A8BA920173B9355850E528C27B"},
      {"900150983cd24fb0d6963f7d28e17f72",
       "377E1674687D2CD64748CBB59A88937DBABF41D2EECDA75FEDABD1EFACCB0FF0F893A630C5EFC74A"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(DesEncryptToHex(r.text), r.hex) << r.text;
    // The test expects this longer key to give the same output as the default, as does the
    // eight-byte key further down, so bytes past the eighth make no difference here.
    EXPECT_EQ(DesEncryptToHexWithKey("Tk3y-Des and more", r.text), r.hex) << r.text;
    EXPECT_EQ(DesDecryptFromHex(r.hex), r.text);
    // Decryption accepts lower-case digits as well.
    EXPECT_EQ(DesDecryptFromHex(Trel::to_lower(std::string(r.hex))), r.text) << "lower-case digits";
  }
  // The signature of "abc" is the DES of its lowered MD5: the last row.
  EXPECT_EQ(Trel::make_sign("abc"), rows[3].hex);
}

TEST_F(CipherTest, DesLengthsFollowPadding) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 32u, 100u}) {
    std::string text(n, 'x');
    // Padding always adds a block, even to a whole number of blocks: 8 bytes become 16 bytes, or
    // 32 digits, and 100 bytes become 104, or 208 digits.
    EXPECT_EQ(DesEncryptToHex(text).size(), 16 * (n / 8 + 1)) << n;
  }
}

TEST_F(CipherTest, DesEncryptStopsAtNulButWithKeyTakesAllBytes) {
  std::string with_nul("ab\0cd", 5);
  // The NUL-terminated form encrypts only "ab". The keyed form takes all 5 bytes, and decryption
  // returns them with the NUL.
  EXPECT_EQ(DesEncryptToHex(with_nul), DesEncryptToHex("ab"));
  EXPECT_EQ(DesDecryptFromHex(DesEncryptToHexWithKey("Tk3y-Des", with_nul)), with_nul);
}

TEST_F(CipherTest, DamagedCipherTextIsRefusedNotHalfDecrypted) {
  const std::string good = DesEncryptToHex("some secret text");
  struct row {
    std::string hex;
    const char* why;
  };
  const row rows[] = {
      {good.substr(0, good.size() - 1), "odd number of digits"},
      {good.substr(0, good.size() - 4), "not whole blocks"},
      {good.substr(0, 16), "padding of the first block is wrong"},
      {"0123456789ABCDEF0123456789ABCDEF", "random digits"},
      {"", "nothing"},
      {"zz-not-hex", "no digits"},
  };
  for (const auto& r : rows) {
    // Every damaged input gives no value in the optional form and an empty string in the plain
    // form.
    EXPECT_FALSE(TryDesDecryptFromHex(r.hex).has_value()) << r.why;
    EXPECT_EQ(DesDecryptFromHex(r.hex), "") << r.why;
  }
  // Separators and other non-digits are skipped.
  std::string spaced;
  for (std::size_t i = 0; i < good.size(); i += 2) spaced += good.substr(i, 2) + " ";
  EXPECT_EQ(DesDecryptFromHex(spaced), "some secret text");
}

TEST_F(CipherTest, ShortKeyGivesEmptyText) {
  // A five-byte key gives empty output instead of cipher text.
  EXPECT_EQ(DesEncryptToHexWithKey("short", "abc"), "");
  webapi_test::install_settings("https://localhost:1", "http://localhost:1", "", R"(,"RequestCipherKey":"1234")");
  // The settings' RequestCipherKey is used as the default key, and a four-character key gives
  // empty output.
  EXPECT_EQ(DesEncryptToHex("abc"), "");
}

TEST_F(CipherTest, Md5OfFile) {
  test_support::temp_folder folder;
  auto file = folder / "data.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // 3145728 / 26 + 1 = 120990 copies of 26 letters make 3145740 bytes, just over 3 MiB.
    for (int i = 0; i < 3 * 1024 * 1024 / 26 + 1; ++i) out << "abcdefghijklmnopqrstuvwxyz";
  }
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Md5HexOfFile(file.string()), Md5HexOfString(all)) << "a file larger than one read block";
  // A missing path and a folder both give an empty digest.
  EXPECT_EQ(Md5HexOfFile((folder / "missing").string()), "");
  EXPECT_EQ(Md5HexOfFile(folder.path().string()), "") << "a folder is not a file";
}

}  // namespace
