#include "platform/secret_box.h"

#include "tests/support/temp_home.h"

#include <sys/stat.h>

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
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto damaged = sealed;
    damaged[i] ^= 1;
    EXPECT_EQ(box.open(damaged), std::nullopt) << i;
  }
  EXPECT_EQ(box.open(sealed.substr(0, sealed.size() - 1)), std::nullopt);
  EXPECT_EQ(box.open(""), std::nullopt);

  platform::secret_box other(home.root() / "other.key");
  ASSERT_TRUE(other.seal("x"));
  EXPECT_EQ(other.open(sealed), std::nullopt);
}

TEST(SecretBox, WidenedKeyFileIsMadePrivateAgain) {
  test_support::temp_home home;
  auto box = platform::secret_box::for_user();
  auto sealed = *box.seal("secret");
  ::chmod(box.key_file().c_str(), 0644);
  EXPECT_EQ(box.open(sealed), "secret");
  struct stat st {};
  ::stat(box.key_file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
