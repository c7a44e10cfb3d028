/*
 * Tests the folder helpers against a temp_home, whose home() is where the per-user paths are
 * expected to resolve. Data, desktop and app-data folders come back with trailing slashes, and the
 * data folder's userdata and cache subfolders exist after they are asked for. Path-text helpers
 * split on slashes, and safe_join refuses any relative part that is absolute or holds a ..
 * segment. create_directories makes only the parts before the last slash, and delete_folder
 * refuses roots, the home and its shared folders, and does not follow symlinks.
 */
#include "foundation/folders.h"

#include "tests/support/temp_home.h"

#include <fstream>

namespace {
namespace fs = std::filesystem;

TEST(Folders, PerUserTreeIsCreatedUnderTheDataHome) {
  test_support::temp_home home;
  std::string data = (home.home() / ".local/share/Ravo/").string();
  // After these calls userdata and cache exist on disk, as the is_directory checks below confirm.
  EXPECT_EQ(Trel::get_data_folder(), data);
  EXPECT_EQ(Trel::get_user_data_folder(), data + "userdata/");
  EXPECT_EQ(Trel::get_cache_folder(), data + "cache/");
  EXPECT_TRUE(fs::is_directory(data + "userdata"));
  EXPECT_TRUE(fs::is_directory(data + "cache"));
  EXPECT_EQ(Trel::get_desktop_folder(), (home.home() / "Desktop/").string());
  // Each folder constant maps to a fixed place under home. ORing in the create flag gives the same
  // path, and an unknown value gives an empty string.
  EXPECT_EQ(Trel::get_appdata_folder(Trel::kCsidlAppData), (home.home() / ".config/").string());
  EXPECT_EQ(Trel::get_appdata_folder(Trel::kCsidlLocalAppData | Trel::kCsidlFlagCreate), (home.home() / ".local/share/").string());
  EXPECT_EQ(Trel::get_appdata_folder(Trel::kLocalLowFolder), (home.home() / ".local/share/LocalLow/").string());
  EXPECT_EQ(Trel::get_appdata_folder(Trel::kCsidlPersonal), (home.home() / "Documents/").string());
  EXPECT_EQ(Trel::get_appdata_folder(0x7777), "");
  // The exe folder is the one holding the running test binary.
  EXPECT_TRUE(fs::exists(Trel::get_exe_folder() + "foundation_tests"));
}

TEST(Folders, PathText) {
  struct row {
    const char* in;
    const char* with_slash;
    const char* directory;
    const char* file;
  };
  for (const row& r : std::initializer_list<row>{{"", "", "", ""},
                                                 {"/x/", "/x/", "/x/", ""},
                                                 {"/x/y", "/x/y/", "/x/", "y"},
                                                 {"C:\\x\\", "C:\\x\\", "", ""},
                                                 {"bin\\a.dll", "bin\\a.dll/", "", "a.dll"},
                                                 {"name", "name/", "", "name"}}) {
    EXPECT_EQ(Trel::with_backslash(r.in), r.with_slash) << r.in;
    EXPECT_EQ(Trel::get_directory_part(r.in), r.directory) << r.in;
    EXPECT_EQ(Trel::get_file_name(r.in), r.file) << r.in;
  }
  EXPECT_EQ(Trel::with_backslash_w(L"/x"), L"/x/");
  // These append their subfolder with a trailing slash, adding a separator when the base lacks
  // one; the download case also shows . and .. resolved: /lib/a/../b/./ becomes /lib/b/download/.
  EXPECT_EQ(Trel::get_apps_folder("/lib"), "/lib/apps/");
  EXPECT_EQ(Trel::get_update_folder("/lib/"), "/lib/update/");
  EXPECT_EQ(Trel::get_download_folder("/lib/a/../b/./"), "/lib/b/download/");
  // A URL splits the same way, so its last segment is the file name.
  EXPECT_EQ(Trel::get_file_name("https://host/path/file.zip"), "file.zip");
}

TEST(Folders, SafeJoinKeepsRelativePathsInside) {
  // Backslashes in the relative part become forward slashes and exactly one slash joins it to the
  // base; a . segment is kept.
  EXPECT_EQ(Trel::safe_join("/games/x", "bin\\a.dll"), "/games/x/bin/a.dll");
  EXPECT_EQ(Trel::safe_join("/games/x/", "a/./b"), "/games/x/a/./b");
  // Refused: empty text, absolute paths with either slash, drive forms with or without a slash,
  // and any .. segment, even a/.. which ends at the base itself.
  for (const char* bad : {"", "/etc/passwd", "\\etc\\passwd", "C:\\x", "c:x", "..", "a/../../b", "..\\x", "a/.."})
    EXPECT_EQ(Trel::safe_join("/games/x", bad), std::nullopt) << bad;
}

TEST(Folders, CreateDirectoriesMakesPrefixesBeforeEachSlash) {
  test_support::temp_home home;
  std::string base = home.root().string();
  // Without a trailing slash b is treated as a final name, so only a is made; with the slash, b is
  // made too.
  EXPECT_TRUE(Trel::create_directories(base + "/a/b"));
  EXPECT_TRUE(fs::is_directory(base + "/a"));
  EXPECT_FALSE(fs::exists(base + "/a/b"));
  EXPECT_TRUE(Trel::create_directories(base + "/a/b/"));
  EXPECT_TRUE(fs::is_directory(base + "/a/b"));

  // Failures are reported: a file in the way, a path over the limit.
  std::ofstream(base + "/file") << "x";
  EXPECT_FALSE(Trel::create_directories(base + "/file/sub/"));
  std::string deep = base + "/deep";
  while (deep.size() <= Trel::kMaxCreatePath) deep += "/d";
  deep += "/";
  EXPECT_FALSE(Trel::create_directories(deep));
  EXPECT_FALSE(fs::exists(base + "/deep"));
  // An existing folder counts as success.
  EXPECT_TRUE(Trel::create_directories_w(base + "/a/b"));  // already a folder

  // ensure_directory makes one level. Empty text and an existing file fail, and an existing folder
  // succeeds. A folder whose parent is missing fails.
  EXPECT_FALSE(Trel::ensure_directory(""));
  EXPECT_TRUE(Trel::ensure_directory(base + "/a"));
  EXPECT_FALSE(Trel::ensure_directory(base + "/file"));
  EXPECT_TRUE(Trel::ensure_directory(base + "/new"));
  EXPECT_FALSE(Trel::ensure_directory(base + "/x/y"));  // one level only
}

TEST(Folders, DeleteFolderRemovesOnlyWhatItWasGiven) {
  test_support::temp_home home;
  fs::path game = home.root() / "lib/apps/game";
  fs::path outside = home.root() / "precious";
  fs::create_directories(game / "bin");
  fs::create_directories(outside);
  std::ofstream(game / "bin/a.dll") << "x";
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, game / "link");  // removed, not followed

  // A trailing slash is accepted. The tree goes together with the link, while the folder the link
  // pointed at keeps its file.
  EXPECT_TRUE(Trel::delete_folder(game.string() + "/"));
  EXPECT_FALSE(fs::exists(game));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(Trel::delete_folder(game.string()));  // already gone

  // Created so that each refusal below is a deliberate guard rather than a missing path, and so
  // the final delete has something to remove.
  fs::create_directories(home.home() / ".local/share/Ravo");
  // Refused: empty and relative paths, /, the home with or without a slash, the temp root, .local,
  // .local/share and .config under home, and a .. path leading to precious.
  for (std::string refused : {std::string(), std::string("relative/dir"), std::string("/"),
                              home.home().string(), home.home().string() + "/", home.root().string(),
                              home.home().string() + "/.local/share", home.home().string() + "/.local",
                              home.home().string() + "/.config", game.string() + "/../../precious"}) {
    EXPECT_FALSE(Trel::delete_folder(refused)) << refused;
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(home.home() / ".local/share/Ravo"));
  EXPECT_TRUE(Trel::delete_folder((home.home() / ".local/share/Ravo").string()));
}

}  // namespace
