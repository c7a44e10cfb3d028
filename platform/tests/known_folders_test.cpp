/*
 * Tests folder lookups that follow HOME and the XDG variables set by temp_home. It covers the data
 * and config homes, user folders read from user-dirs.dirs with defaults for missing entries, a
 * runtime folder kept at mode 0700 and never taken through a link, and this program's own path.
 */
#include "platform/known_folders.h"

#include "tests/support/temp_home.h"

#include <sys/stat.h>

#include <fstream>

namespace {
namespace fs = std::filesystem;

TEST(KnownFolders, FollowTheEnvironment) {
  test_support::temp_home home;
  EXPECT_EQ(platform::home_folder(), home.home());
  EXPECT_EQ(platform::data_home(), home.home() / ".local/share");
  EXPECT_EQ(platform::config_home(), home.home() / ".config");

  // Relative XDG values are ignored: the defaults under HOME apply.
  home.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(platform::data_home(), home.home() / ".local/share");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::config_home(), home.home() / ".config");
}

// Without user-dirs.dirs, each folder defaults to a capitalized name under HOME. With the file,
// "$HOME" is expanded, absolute paths are kept, and entries absent from the file still fall back
// to the default, as MUSIC does here.
TEST(KnownFolders, UserFoldersFromUserDirsOrDefaults) {
  test_support::temp_home home;
  EXPECT_EQ(platform::user_folder("DESKTOP"), home.home() / "Desktop");
  fs::create_directories(platform::config_home());
  std::ofstream(platform::config_home() / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/data/docs\"\n";
  EXPECT_EQ(platform::user_folder("DESKTOP"), home.home() / "Schreibtisch");
  EXPECT_EQ(platform::user_folder("DOCUMENTS"), fs::path("/data/docs"));
  EXPECT_EQ(platform::user_folder("MUSIC"), home.home() / "Music");
}

TEST(KnownFolders, RuntimeFolderIsPrivate) {
  test_support::temp_home home;
  auto folder = platform::runtime_folder();
  // The runtime folder is created under the temporary root and made private.
  ASSERT_EQ(folder, home.root() / "run/ravo");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Widened by someone: made private again.
  ::chmod(folder.c_str(), 0755);
  // A later call sets the mode back to 0700 and returns the same path.
  EXPECT_EQ(platform::runtime_folder(), folder);
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A planted link is refused.
  fs::remove(folder);
  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", folder);
  // An empty path is the answer when the folder is a link.
  EXPECT_TRUE(platform::runtime_folder().empty());
}

TEST(KnownFolders, ExecutablePathIsThisProgram) {
  // The path names the running test binary.
  EXPECT_EQ(platform::executable_path().filename(), "platform_tests");
}

}  // namespace
