/*
 * Tests secret_box, which seals strings under a key kept in a per-user file and opens them again.
 * The key file appears on the first seal with mode 0600, and a wider mode is narrowed on the next
 * open. Any changed, cut or foreign box opens to nothing.
 */
#include "platform/secret_box.h"

#include "tests/support/temp_home.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

TEST(SecretBox, SealsAndOpensWithAPrivateKey) {
  test_support::temp_home home;
  auto box = platform::secret_box::for_user();
  EXPECT_EQ(box.key_file(), home.home() / ".config/Ravo/secret.key");
  EXPECT_EQ(box.open(std::string(40, 'x')), std::nullopt);  // no key yet: nothing to open with

  auto sealed = box.seal("p@ssw0rd digest");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("p@ssw0rd"), std::string::npos);
  EXPECT_EQ(box.open(*sealed), "p@ssw0rd digest");
  EXPECT_NE(box.seal("p@ssw0rd digest"), sealed);  // a fresh nonce each time
  EXPECT_EQ(box.open(*box.seal("")), "");

  struct stat st {};
  ASSERT_EQ(::stat(box.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecretBox, RefusesDamagedOrForeignBoxes) {
  test_support::temp_home home;
  auto box = platform::secret_box::for_user();
  auto sealed = *box.seal("secret");
  // Flipping a bit at byte 0, at byte 12 and at the last byte reaches the nonce, the first byte
  // after it and the end of the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto damaged = sealed;
    damaged[i] ^= 1;
    EXPECT_EQ(box.open(damaged), std::nullopt) << i;
  }
  EXPECT_EQ(box.open(sealed.substr(0, sealed.size() - 1)), std::nullopt);
  EXPECT_EQ(box.open(""), std::nullopt);

  // The second box has its own key file, which seal creates, so it cannot open what the first key
  // sealed.
  platform::secret_box other(home.root() / "other.key");
  ASSERT_TRUE(other.seal("x"));
  EXPECT_EQ(other.open(sealed), std::nullopt);
}

// A box sealed by an earlier version of the client (the settings file keeps
// the password in one) still opens: nonce, cipher text, tag.
TEST(SecretBox, OpensABoxOfAnEarlierVersion) {
  test_support::temp_home home;
  std::string key;
  // A fixed 32-byte key, written with mode 0600, with which the sealed bytes below were made.
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i * 7 + 1);
  const auto file = home.root() / "earlier.key";
  {
    std::ofstream out(file, std::ios::binary);
    out << key;
  }
  ::chmod(file.c_str(), 0600);
  const std::string hex =
      "722c65233402e2d9aeaae1b41971010d6ca0a49fca72536864cd142fbfe98e3f6d86c9ea3a4501958c5104";
  std::string sealed;
  // Two hex digits make each byte of the box.
  for (std::size_t i = 0; i < hex.size(); i += 2) sealed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  platform::secret_box box(file);
  EXPECT_EQ(box.open(sealed), "p@ssw0rd digest");
  // And what this version seals has the same form: 12 + text + 16 bytes.
  EXPECT_EQ(box.seal("p@ssw0rd digest")->size(), sealed.size());
}

TEST(SecretBox, WidenedKeyFileIsMadePrivateAgain) {
  test_support::temp_home home;
  auto box = platform::secret_box::for_user();
  auto sealed = *box.seal("secret");
  ::chmod(box.key_file().c_str(), 0644);
  // Opening still works with the key file widened to 0644, and it sets the mode back to 0600.
  EXPECT_EQ(box.open(sealed), "secret");
  struct stat st {};
  ::stat(box.key_file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
