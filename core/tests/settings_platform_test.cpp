/*
 * Tests the platform parts the settings use: SystemLibraryVolumes on the real machine and
 * SecretBoxPasswords over a platform::secret_box whose key is kept in a file. It also tests
 * UserSettingsManager when its handlers are registered on a message bus and driven by bus calls.
 * Stored passwords carry the "enc1:" prefix and hold none of the clear text, while bus replies
 * give them in clear.
 */
#include "core/settings_platform.h"
#include "core/user_settings_manager.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

namespace fs = std::filesystem;

namespace {

TEST(SystemLibraryVolumes, TheHomeFolderStandsForTheSystemVolume) {
  SystemLibraryVolumes volumes;
  const std::string home = volumes.SystemRoot();
  ASSERT_FALSE(home.empty());
  // The system root ends in '/', and at most one fixed volume is marked as the system one, rooted
  // at that same folder.
  EXPECT_EQ(home.back(), '/');
  int systems = 0;
  for (const auto& v : volumes.FixedVolumes()) {
    if (v.isSystem) {
      ++systems;
      EXPECT_EQ(v.root, home);
    }
  }
  EXPECT_LE(systems, 1);
}

class SecretBoxPasswordsTest : public ::testing::Test {
 protected:
  test_support::temp_folder temp;
  const std::string root = temp.path().string();
};

TEST_F(SecretBoxPasswordsTest, RoundTripAndForeignValues) {
  SecretBoxPasswords box(platform::secret_box(fs::path(root) / "key"));
  std::string stored, clear;
  // The quote and the non-ASCII characters check that the round trip keeps every byte.
  ASSERT_TRUE(box.Protect("pa\"ss 密码", stored));
  EXPECT_TRUE(stored.starts_with("enc1:"));
  EXPECT_EQ(stored.find("pa"), std::string::npos);
  EXPECT_TRUE(box.IsProtected(stored));
  ASSERT_TRUE(box.Unprotect(stored, clear));
  EXPECT_EQ(clear, "pa\"ss 密码");
  EXPECT_FALSE(box.IsProtected("plain old password"));
  // A truncated value, one with a character appended, one with a malformed payload and one with an
  // empty payload must all fail to unprotect.
  for (std::string bad : {stored.substr(0, stored.size() - 2), stored + "0", std::string("enc1:zz"), std::string("enc1:")}) {
    EXPECT_FALSE(box.Unprotect(bad, clear)) << bad;
  }
  // Another user's key opens nothing.
  SecretBoxPasswords other(platform::secret_box(fs::path(root) / "other-key"));
  // A box made from a different key file cannot open the value.
  EXPECT_FALSE(other.Unprotect(stored, clear));
}

// The bus calls as the local API makes them.
TEST_F(SecretBoxPasswordsTest, BusCallsReachTheSettings) {
  fs::create_directories(root + "/client");
  fs::create_directories(root + "/home");
  struct OneVolume : LibraryVolumes {
    std::string home;
    // The volume's free bytes are 3ull << 20 = 3145728, which the library reply below shows as
    // freeSpace 3, a count of whole mebibytes.
    std::vector<Volume> FixedVolumes() override { return {{home, true, true, 1 << 30}}; }
    std::string SystemRoot() override { return home; }
    bool HoldsLargeFiles(const std::string&) override { return true; }
    std::uint64_t FreeBytes(const std::string&) override { return 3ull << 20; }
  };
  auto volumes = std::make_shared<OneVolume>();
  volumes->home = root + "/home/";
  UserSettingsManager settings({root + "/userdata", root + "/client/"}, volumes,
                               std::make_shared<SecretBoxPasswords>(platform::secret_box(fs::path(root) / "key")));
  Trel::bus::ravo_bus bus(1);
  settings.RegisterMessageHandlers(bus);
  settings.Init();

  std::mutex m;
  std::vector<std::pair<int, int>> limits;
  // The handler takes the upload limit first and the download limit second, which is why the
  // expected pair is {4, 10}.
  Trel::bus::subscribe<kSetSpeedLimit>(
      bus,
      [&](int up, int down) {
        std::lock_guard lock(m);
        limits.emplace_back(up, down);
      },
      "DManager");

  std::string reply = Trel::bus::call<kSetSettings>(
      bus, std::string(R"({"account":{"userName":"u","passWord":"pw"},"download":{"speedLimit":10,"uploadLimit":4}})"));
  EXPECT_NE(reply.find("\"passWord\": \"pw\""), std::string::npos);
  EXPECT_EQ(limits, (std::vector<std::pair<int, int>>{{4, 10}}));  // sent on this thread
  // A get after the set returns the same text as the set's reply.
  EXPECT_EQ(Trel::bus::call<kGetSettings>(bus), reply);

  std::ifstream in(settings.SettingFile());
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // On disk the password is protected, though the bus reply above held it in clear.
  EXPECT_NE(file.find("\"passWord\": \"enc1:"), std::string::npos) << file;

  EXPECT_EQ(Trel::bus::call<kAddAppLib>(bus, root + "/lib"), 1);
  // Restoring the folder that was just added answers 5, the same code a duplicate add gets in the
  // settings tests.
  EXPECT_EQ(Trel::bus::call<kRestoreAppLib>(bus, root + "/lib"), 5);
  // The library is listed with a trailing '/' and 3 MiB free, and as the default.
  EXPECT_EQ(Trel::bus::call<kGetAppLibs>(bus), "[{\"path\":\"" + root + "/lib/\",\"freeSpace\":3,\"isDefault\":true}]");
  EXPECT_EQ(Trel::bus::call<kSkipClientUpdate>(bus, std::string("9.9")), 1);
  // Skipping update 9.9 answers 1 and records the version in the settings.
  EXPECT_EQ(settings.Get().skip, "9.9");
}

}  // namespace
