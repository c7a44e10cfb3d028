// The uninstall's guard: a game's folder is deleted only when it lies
// strictly inside a library folder, links resolved.

#include "core/app_install_handlers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each folder is checked against a library list holding the library path with a trailing slash
// plus an empty entry. The library itself, dot and dot-dot forms, a sibling whose name merely
// extends the library's, the root, empty and relative paths must all fail.
TEST(IsInsideLibraryFolder, OnlyFoldersStrictlyBelowALibraryPass) {
  test_support::temp_home home;
  const fs::path lib = home.root() / "lib";
  fs::create_directories(lib / "apps/Game");
  fs::create_directories(home.root() / "libX/apps");
  fs::create_directories(home.root() / "outside");
  // Link lies under apps but resolves to outside, so it must fail once links are resolved.
  fs::create_directory_symlink(home.root() / "outside", lib / "apps/Link");
  const std::vector<std::string> libraries = {(lib.string() + "/"), ""};
  struct Case {
    std::string folder;
    bool inside;
  } cases[] = {
      {(lib / "apps/Game/").string(), true},
      {(lib / "apps/Game").string(), true},
      {(lib / "apps").string(), true},
      {lib.string(), false},
      {lib.string() + "/", false},
      {lib.string() + "/.", false},
      {(lib / "apps/..").string(), false},
      {(lib / "apps/../../outside").string(), false},
      {(home.root() / "libX/apps").string(), false},
      {(lib / "apps/Link").string(), false},
      {"/", false},
      {"", false},
      {"relative/apps/Game", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInsideLibraryFolder(c.folder, libraries), c.inside) << c.folder;
  // With no libraries at all, even a real game folder is refused.
  EXPECT_FALSE(IsInsideLibraryFolder((lib / "apps/Game").string(), {}));
}

}  // namespace
