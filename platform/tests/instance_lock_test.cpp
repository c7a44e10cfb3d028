/*
 * Tests instance_lock, a named lock held through a file in the private runtime folder. Each name
 * has one holder until that holder is destroyed, any name becomes a file name that stays inside
 * the folder, and taking the lock fails when the folder is a planted link.
 */
#include "platform/instance_lock.h"

#include "tests/support/temp_home.h"

namespace {

TEST(InstanceLock, OneOwnerUntilReleased) {
  test_support::temp_home home;
  {
    platform::instance_lock first("SornRavoClientMutex");
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(first.file(), home.root() / "run/ravo/SornRavoClientMutex.lock");
    // A second open of the lock file is a different holder, like another process.
    platform::instance_lock second("SornRavoClientMutex");
    EXPECT_EQ(second.status(), platform::instance_lock::state::held_elsewhere);
    platform::instance_lock other("AnotherMutex");
    EXPECT_TRUE(other.owned());
  }
  // Once first, second and other have left their scope, the name can be owned again.
  platform::instance_lock again("SornRavoClientMutex");
  EXPECT_TRUE(again.owned());
}

TEST(InstanceLock, NamesStayInsideTheFolder) {
  // Each hostile or empty name maps to a single file name with no slash and no leading dot. It
  // therefore cannot reach a parent folder or name the folder itself.
  for (const char* name : {"Global\\..\\x", "../../etc/passwd", "", ".", "a/b"}) {
    auto file = platform::instance_lock::file_name_for(name);
    EXPECT_EQ(file.find('/'), std::string::npos) << name;
    EXPECT_NE(file.front(), '.') << name;
    EXPECT_EQ(std::filesystem::path(file).parent_path(), "") << name;
  }
  // A name made only of letters, digits, '-', '_' and '.' is kept as it stands, with ".lock"
  // appended.
  EXPECT_EQ(platform::instance_lock::file_name_for("Ravo-Mutex_1.x"), "Ravo-Mutex_1.x.lock");
}

TEST(InstanceLock, FailsWithoutAPrivateFolder) {
  test_support::temp_home home;
  std::filesystem::create_directories(home.root() / "elsewhere");
  // The runtime folder path is a symbolic link to another folder, so the lock reports failed
  // instead of following it.
  std::filesystem::create_directory_symlink(home.root() / "elsewhere", home.root() / "run/ravo");
  platform::instance_lock lock("x");
  EXPECT_EQ(lock.status(), platform::instance_lock::state::failed);
}

}  // namespace
