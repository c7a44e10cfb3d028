/*
 * Tests InstallPackage and RecoverLeftovers on a real client folder under the temporary folder.
 * closeClient and startClient are replaced by lambdas: one counts closes and reports clientEnds_,
 * the other records every folder started. Cases that must change nothing snapshot the client
 * folder with Tree() and compare it afterwards. ExpectUntouched also checks that no sibling folder
 * or escaped file appeared. Packages come from the zip fixture, and the last test calls ExtractZip
 * directly with many entries and a very deep name.
 */
#include "tools/client_installer/client_installer.h"

#include "tools/client_installer/tests/zip_fixture.h"
#include "tools/client_installer/zip_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using client_installer::install_result;

namespace {

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file below a folder with its content; folders as "<dir>".
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Keys are paths relative to root, so maps from different moments compare. is_directory
    // follows links, so a link to a folder shows as "<dir>".
    tree[rel] = it->is_directory() ? "<dir>" : it->is_symlink() ? "<link>" : Read(it->path());
  }
  return tree;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests run at the same time from sharing a tree.
    root_ = fs::temp_directory_path() / ("ravo-installer-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The client folder's name holds a space, so every path the installer builds from it does too.
    client_ = root_ / "apps/Ravo Client";
    fs::create_directories(client_ / "RavoLibrary/game");
    fs::create_directories(root_ / "cache");
    // The starting client has an executable core, a deployment file with port 1234, a user's
    // library entry and a file no package brings.
    std::ofstream(client_ / "Ravo") << "old core";
    fs::permissions(client_ / "Ravo", fs::perms(0755));
    std::ofstream(client_ / "ravo.json") << R"({"LocalApiPort":1234})";
    std::ofstream(client_ / "RavoLibrary/game/data.bin") << "saved game";
    std::ofstream(client_ / "old-only.dll") << "old";
    // clientEnds_ lets a test act out a client core that will not end.
    steps_.closeClient = [this] {
      ++closes_;
      return clientEnds_;
    };
    steps_.startClient = [this](const fs::path& c) {
      started_.push_back(c);
      return true;
    };
  }
  void TearDown() override {
    // On failure the tree is left in place to be looked at.
    if (!HasFailure()) fs::remove_all(root_);
  }

  install_result Install(const std::vector<test_zip::entry>& entries, const std::string& name = "pkg.zip") {
    const fs::path zip = root_ / "cache" / name;
    // A write failure is reported, but the install still runs.
    EXPECT_TRUE(test_zip::write(zip, entries));
    return client_installer::InstallPackage(client_, zip, steps_);
  }
  // Nothing beside the client folder and the cache, and the client as it was.
  void ExpectUntouched(const std::map<std::string, std::string>& before) {
    // The apps folder may list only the client folder, so neither ".new" nor ".old" may be left.
    // The two escaped paths are where the absolute and climbing entries point.
    EXPECT_EQ(Tree(client_), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_ / "apps")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Ravo Client"});
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/ravo-installer-escaped"));
  }

  fs::path root_, client_;
  client_installer::installer_steps steps_;
  bool clientEnds_ = true;
  int closes_ = 0;
  std::vector<fs::path> started_;
};

TEST_F(Installer, SwapsInTheNewClientKeepingTheDeploymentFileAndTheUsersEntries) {
  // The package brings a new core, a folder entry, a non-executable page and a name with a
  // backslash, which is expected to land as lib/win.dat.
  ASSERT_EQ(Install({test_zip::program("Ravo", "new core"), {"ravo.json", R"({"LocalApiPort":5222})"},
                     test_zip::program("Updater", "new updater"), {"ui/", ""}, {"ui/page.html", "<p>"},
                     {"lib\\win.dat", "backslash name"}}),
            install_result::installed);
  EXPECT_EQ(Read(client_ / "Ravo"), "new core");
  EXPECT_EQ(fs::status(client_ / "Ravo").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(client_ / "ui/page.html").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(Read(client_ / "lib/win.dat"), "backslash name");
  // The package's port 5222 loses, because the deployment file is copied from the old folder.
  EXPECT_EQ(Read(client_ / "ravo.json"), R"({"LocalApiPort":1234})");
  // The user's library entry, absent from the package, is carried over.
  EXPECT_EQ(Read(client_ / "RavoLibrary/game/data.bin"), "saved game");
  EXPECT_FALSE(fs::exists(client_ / client_installer::kStagingMarker));
  EXPECT_FALSE(fs::exists(client_.string() + ".new"));
  EXPECT_FALSE(fs::exists(client_.string() + ".old"));
  // One close and one start, of the same client folder.
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(started_, std::vector<fs::path>{client_});
}

TEST_F(Installer, RefusedPackagesLeaveTheOldClientAndStartIt) {
  const auto core = test_zip::program("Ravo", "new core");
  // Cases holding `core` are refused for their other entry alone. The three without it test the
  // core check itself: missing, not executable, a folder.
  struct Case {
    const char* name;
    std::vector<test_zip::entry> entries;
  } cases[] = {
      {"absolute", {core, {"/tmp/ravo-installer-escaped", "x"}}},
      {"climbs out", {core, {"../../escaped", "x"}}},
      {"climbs out inside", {core, {"ui/../../../escaped", "x"}}},
      {"drive letter", {core, {"C:\\escaped", "x"}}},
      {"backslash root", {core, {"\\\\server\\escaped", "x"}}},
      {"link", {core, test_zip::link("lib", "/etc")}},
      {"link then through it", {core, test_zip::link("lib", ".."), {"lib/escaped", "x"}}},
      {"twice", {core, core}},
      {"no client core", {{"Updater", "x"}}},
      {"client core not executable", {{"Ravo", "x"}}},
      {"client core a folder", {{"Ravo/", ""}}},
      {"the staging marker", {core, {client_installer::kStagingMarker, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, so each case is compared with what the previous one left, which must still
    // be the original.
    const auto before = Tree(client_);
    started_.clear();
    EXPECT_EQ(Install(c.entries), install_result::package_refused);
    ExpectUntouched(before);
    // Even a refusal restarts the old client exactly once.
    EXPECT_EQ(started_, std::vector<fs::path>{client_});
  }
}

TEST_F(Installer, DamagedAndTruncatedArchivesAreRefused) {
  const fs::path zip = root_ / "cache/pkg.zip";
  ASSERT_TRUE(test_zip::write(zip, {test_zip::program("Ravo", "new core, stored as it is")}));
  std::string bytes = Read(zip);
  // The content appears verbatim in the archive bytes. Flipping bit 0x20 of its first character
  // turns 's' into 'S', which changes the data but not the size, so only the content check can
  // notice it.
  const auto at = bytes.find("stored as it is");
  ASSERT_NE(at, std::string::npos);
  const auto before = Tree(client_);

  std::string damaged = bytes;
  damaged[at] ^= 0x20;
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_EQ(client_installer::InstallPackage(client_, zip, steps_), install_result::package_refused);
  ExpectUntouched(before);

  // The archive is cut to half its size, to 10 bytes and to nothing; each cut must be refused and
  // leave the client as it was.
  for (std::size_t cut : {bytes.size() / 2, std::size_t{10}, std::size_t{0}}) {
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    EXPECT_EQ(client_installer::InstallPackage(client_, zip, steps_), install_result::package_refused) << cut;
    ExpectUntouched(before);
  }
}

TEST_F(Installer, WindowsPackagesAndOtherEndingsFailBeforeAnythingIsTouched) {
  const auto before = Tree(client_);
  // ".ZIP" counts as another ending because the suffix check is case-sensitive.
  for (const char* name : {"pkg.exe", "pkg.msi", "pkg.msp", "pkg.ZIP", "pkg.tar"}) {
    EXPECT_EQ(Install({test_zip::program("Ravo")}, name), install_result::not_a_client_package) << name;
  }
  // The ending is checked before closeClient, so neither a close nor a start happens.
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(started_.empty());
  ExpectUntouched(before);
}

TEST_F(Installer, AClientThatDoesNotEndIsLeftAlone) {
  clientEnds_ = false;
  const auto before = Tree(client_);
  EXPECT_EQ(Install({test_zip::program("Ravo", "new")}), install_result::client_still_running);
  ExpectUntouched(before);
  // A client core that does not end is neither replaced nor started again.
  EXPECT_TRUE(started_.empty());
}

TEST_F(Installer, LeftoversOfAKilledRunAreFinishedOrUndone) {
  const fs::path staging = client_.string() + ".new";
  const fs::path old = client_.string() + ".old";
  // With `marker` set, the folder looks like one a killed run was still unpacking into.
  auto new_client = [](const fs::path& at, bool marker) {
    fs::create_directories(at);
    std::ofstream(at / "Ravo") << "new core";
    if (marker) std::ofstream(at / client_installer::kStagingMarker) << "\n";
  };
  // Reproduces the state right after a swap, with the previous client at ".old".
  auto swap_in = [&] {
    fs::rename(client_, old);
    new_client(client_, false);
  };

  // Killed while unpacking: the half-unpacked folder goes.
  new_client(staging, true);
  // A marked ".new" is discarded and the client keeps its old core.
  client_installer::RecoverLeftovers(client_);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(Read(client_ / "Ravo"), "old core");

  // Killed right after the swap: ".new" is the old client; its entries come over.
  fs::rename(client_, staging);
  new_client(client_, true);
  client_installer::RecoverLeftovers(client_);
  EXPECT_EQ(Read(client_ / "Ravo"), "new core");
  EXPECT_EQ(Read(client_ / "ravo.json"), R"({"LocalApiPort":1234})");
  EXPECT_EQ(Read(client_ / "RavoLibrary/game/data.bin"), "saved game");
  EXPECT_FALSE(fs::exists(client_ / client_installer::kStagingMarker));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(old));

  // Killed while carrying over: the rest comes over.
  fs::create_directories(old / "more");
  std::ofstream(old / "more/x") << "x";
  client_installer::RecoverLeftovers(client_);
  EXPECT_EQ(Read(client_ / "more/x"), "x");
  EXPECT_FALSE(fs::exists(old));

  // Only the old folder is left: it comes back.
  std::ofstream(client_ / "Ravo", std::ios::trunc) << "current core";
  swap_in();
  // With the client folder gone, only ".old" is left, and recovery puts it back as the client.
  fs::remove_all(client_);
  client_installer::RecoverLeftovers(client_);
  EXPECT_EQ(Read(client_ / "Ravo"), "current core");
  EXPECT_FALSE(fs::exists(old));
}

TEST(ZipExtract, ManyEntriesAndLongNames) {
  const fs::path root = fs::temp_directory_path() / ("ravo-zip-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "out");
  std::vector<test_zip::entry> many;
  // 3000 files spread over 50 folders, d0 to d49, chosen by i % 50.
  for (int i = 0; i < 3000; ++i) many.push_back({"d" + std::to_string(i % 50) + "/f" + std::to_string(i), "x"});
  ASSERT_TRUE(test_zip::write(root / "many.zip", many));
  auto r = client_installer::ExtractZip(root / "many.zip", root / "out");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.files, 3000u);

  std::string deep;
  // 300 segments of 15 characters give a 4500-character folder path before "f"; extraction is
  // expected to refuse it.
  for (int i = 0; i < 300; ++i) deep += "abcdefghijklmn/";
  fs::create_directories(root / "out2");
  ASSERT_TRUE(test_zip::write(root / "deep.zip", {{deep + "f", "x"}}));
  EXPECT_FALSE(client_installer::ExtractZip(root / "deep.zip", root / "out2").ok);
  fs::remove_all(root);
}

}  // namespace
