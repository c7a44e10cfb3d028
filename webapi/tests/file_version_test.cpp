// The file version of a program follows the file at the path: asked again
// and again it stays, and once the program is replaced (as the Updater does,
// by a rename), rewritten, or its version file changes, the next answer is
// the new version.
#include "webapi/hardware_info.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// A program file of some size with its version stamped in near the end, as
// the build stamps it; no stamp for an empty version.
void WriteProgram(const fs::path& file, const std::string& version) {
  std::string bytes(256 << 10, 'p');
  if (!version.empty()) {
    const std::string stamp = std::string("\x01RavoFileVersion=") + version + "\x02";
    bytes.replace(bytes.size() - 1000, stamp.size(), stamp);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Written beside, then renamed over the old file.
void ReplaceProgram(const fs::path& file, const std::string& version) {
  WriteProgram(file.string() + ".new", version);
  fs::rename(file.string() + ".new", file);
}

void ReplaceText(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".new", std::ios::trunc) << text;
  fs::rename(file.string() + ".new", file);
}

// The program named by its own path, whose changes the kernel reports, and
// by a path through a symbolic link, where a stat per call tells them.
class FileVersion : public testing::TestWithParam<bool> {};

TEST_P(FileVersion, FollowsTheFileAtThePath) {
  const bool through_link = GetParam();
  test_support::temp_folder folder;
  fs::create_directories(folder / "client");
  fs::create_symlink(folder / "client", folder / "link");
  const fs::path program = folder / "client/Ravo";
  const fs::path sidecar = folder / "client/Ravo.version";
  const fs::path asked = through_link ? folder / "link/Ravo" : program;
  struct step {
    const char* what;
    std::function<void()> change;
    const char* version;
  };
  const step steps[] = {
      {"a stamped program", [&] { WriteProgram(program, "1.0.0.1"); }, "1.0.0.1"},
      {"asked again", [] {}, "1.0.0.1"},
      {"a new program renamed over it", [&] { ReplaceProgram(program, "1.0.0.2"); }, "1.0.0.2"},
      {"rewritten in place with the same size", [&] { WriteProgram(program, "1.0.0.10"); }, "1.0.0.10"},
      {"other files beside it and above it come and go",
       [&] {
         WriteProgram(folder / "client/Ravo.new", "9.9.9.9");
         fs::rename(folder / "client/Ravo.new", folder / "client/other");
         std::ofstream(folder / "client/log.txt") << "written";
         fs::remove(folder / "client/other");
         fs::create_directories(folder / "elsewhere");
       },
       "1.0.0.10"},
      {"removed", [&] { fs::remove(program); }, ""},
      {"a program again", [&] { ReplaceProgram(program, "1.0.0.11"); }, "1.0.0.11"},
      {"an unstamped program with a version file",
       [&] {
         ReplaceText(sidecar, "2.0.0.0\r\n");
         ReplaceProgram(program, "");
       },
       "2.0.0.0"},
      {"asked again", [] {}, "2.0.0.0"},
      {"a new version file", [&] { ReplaceText(sidecar, "2.0.0.1\n"); }, "2.0.0.1"},
      {"the version file removed", [&] { fs::remove(sidecar); }, ""},
      {"a version file again", [&] { ReplaceText(sidecar, "2.0.0.2\n"); }, "2.0.0.2"},
      {"stamped again", [&] { ReplaceProgram(program, "3.0.0.0"); }, "3.0.0.0"},
      {"the program removed", [&] { fs::remove(program); }, "2.0.0.2"},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion(asked.string()), s.version) << s.what;
  }
}

INSTANTIATE_TEST_SUITE_P(PathKinds, FileVersion, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughASymbolicLink" : "OwnPath";
                         });

TEST(FileVersion, TheClientFolderSwappedWhole) {
  // The client package is installed by swapping the whole folder.
  test_support::temp_folder folder;
  fs::create_directories(folder / "client");
  fs::create_directories(folder / "next");
  WriteProgram(folder / "client/Ravo", "1.0.0.1");
  const std::string path = (folder / "client/Ravo").string();
  EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion(path), "1.0.0.1");
  WriteProgram(folder / "next/Ravo", "1.0.0.9");  // of the same size
  fs::rename(folder / "client", folder / "old");
  fs::rename(folder / "next", folder / "client");
  EXPECT_EQ(Trel::CLocalConfigure::GetFileVersion(path), "1.0.0.9");
}

TEST(FileVersion, ManyProgramsAskedForInTurn) {
  // More programs than are kept: each answer still follows its file.
  test_support::temp_folder folder;
  const fs::path first = folder / "Ravo0";
  for (int i = 0; i < 40; ++i) {
    const fs::path program = folder / ("Ravo" + std::to_string(i));
    const std::string version = "1.0.0." + std::to_string(i);
    WriteProgram(program, version);
    ASSERT_EQ(Trel::CLocalConfigure::GetFileVersion(program.string()), version) << program;
    ReplaceProgram(program, version + "1");
    ASSERT_EQ(Trel::CLocalConfigure::GetFileVersion(program.string()), version + "1") << program;
    ASSERT_EQ(Trel::CLocalConfigure::GetFileVersion(first.string()), "1.0.0.01") << program;
  }
}

}  // namespace
