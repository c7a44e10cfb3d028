/*
 * Checks FolderZip's zipping, extraction and folder restore on real temporary folders. ZipFolder
 * writes an archive whose first entry is the source folder's own name, and Unzip recreates that
 * folder under a destination. With a third argument, Unzip also refuses entries that fall outside
 * the named top folder. make_archive writes raw entries with minizip, so tests can feed Unzip
 * names and layouts that ZipFolder never produces: climbing paths, backslash separators, damaged
 * bytes. RestoreFolder unzips over a save, keeps the old one as "<save>.bak", and removes hidden
 * copies that killed restores left beside the save.
 */
#include "gameservices/folder_zip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using test_support::read_file;
using test_support::snapshot;
using test_support::write_file;

// An archive with the given (name, content) entries, written with minizip
// directly so that names no zipper of ours would make can be tried.
void make_archive(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries,
                  int level = 9) {
  // APPEND_STATUS_CREATE starts a new archive; the ASSERT macros return from this void helper on
  // failure, so a later Unzip simply finds no archive.
  zipFile z = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr);
  for (auto& [name, content] : entries) {
    zip_fileinfo info{};
    // Level 0 selects method 0 (stored, no compression); any other level deflates at that level.
    ASSERT_EQ(zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  level ? Z_DEFLATED : 0, level),
              ZIP_OK);
    // Folder entries such as "s/" have no content, so nothing is written for them.
    if (!content.empty()) zipWriteInFileInZip(z, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(z);
  }
  // zipClose writes the central directory; with no entries at all this still yields a valid empty
  // archive.
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

TEST(FolderZip, RoundTripKeepsTreeContentAndTimesAtTwoSeconds) {
  test_support::temp_folder tmp;
  const fs::path save = tmp / "Save Data";
  // The tree mixes a large compressible file, a hidden file, an empty file, a deep path, a
  // non-ASCII UTF-8 name and an empty folder, so all must survive the round trip.
  write_file(save / "slot1.sav", std::string(100000, 'x') + "end");
  write_file(save / ".hidden", "dot");
  write_file(save / "empty.bin", "");
  write_file(save / "deep/er/still/file.txt", "nested");
  write_file(save / "\xe5\xad\x98\xe6\xa1\xa3.dat", "utf8 name");
  fs::create_directories(save / "empty folder");
  // 13:37:41 local is stored as 13:37:40.
  struct tm t{};
  t.tm_year = 2024 - 1900, t.tm_mon = 4, t.tm_mday = 3, t.tm_hour = 13, t.tm_min = 37, t.tm_sec = 41;
  // -1 lets mktime decide whether daylight saving applies, so `when` is the true local instant.
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  // Sets both access and modification time of slot1.sav to the odd second.
  ASSERT_EQ(utimensat(AT_FDCWD, (save / "slot1.sav").c_str(), times, 0), 0);

  const fs::path archive = tmp / "save.zip";
  ASSERT_TRUE(FolderZip::ZipFolder(save.string(), archive.string()));
  // The archive is written under a ".part" name first; none may remain after success.
  EXPECT_FALSE(fs::exists(tmp / "save.zip.part"));

  const fs::path out = tmp / "out";
  ASSERT_TRUE(FolderZip::Unzip(archive.string(), out.string()));
  // Unzip recreates the top folder "Save Data" inside out, which is why that subfolder is
  // compared.
  EXPECT_EQ(snapshot(out / "Save Data"), snapshot(save));
  struct stat st{};
  ASSERT_EQ(stat((out / "Save Data/slot1.sav").c_str(), &st), 0);
  // Zip times keep whole two-second steps, so 41 seconds comes back as 40: one second before
  // `when`.
  EXPECT_EQ(st.st_mtime, when - 1);

  // Zipping twice gives the same bytes: entries are sorted, not in listing order.
  const fs::path again = tmp / "again.zip";
  ASSERT_TRUE(FolderZip::ZipFolder(save.string(), again.string()));
  EXPECT_EQ(read_file(archive), read_file(again));
}

TEST(FolderZip, LayoutTopEntryFolderFirstNoLinks) {
  test_support::temp_folder tmp;
  const fs::path save = tmp / "s";
  write_file(save / "b/x", "1");
  write_file(save / "a", "2");
  // Neither link may appear in the archive: one points at the root folder, the other at a file
  // outside the save.
  fs::create_directory_symlink("/", save / "root-link");
  fs::create_symlink("/etc/passwd", save / "file-link");
  const fs::path archive = tmp / "s.zip";
  ASSERT_TRUE(FolderZip::ZipFolder(save.string(), archive.string()));

  unzFile u = unzOpen64(archive.c_str());
  ASSERT_NE(u, nullptr);
  std::vector<std::string> names;
  for (int r = unzGoToFirstFile(u); r == UNZ_OK; r = unzGoToNextFile(u)) {
    unz_file_info64 info{};
    char name[300];
    unzGetCurrentFileInfo64(u, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    names.push_back(name);
    // The made-by version field is expected to be 0.
    EXPECT_EQ(info.version, 0u);
    // Folder entries (names ending in '/') must carry 0x10 in these bits and file entries 0x20.
    EXPECT_EQ(info.external_fa & 0x30, names.back().back() == '/' ? 0x10u : 0x20u) << name;
  }
  unzClose(u);
  // "b/x" was written before "a", yet entries come out sorted, each folder entry ahead of what it
  // holds, and the top folder first.
  EXPECT_EQ(names, (std::vector<std::string>{"s/", "s/a", "s/b/", "s/b/x"}));
}

TEST(FolderZip, EmptyFolderAndEmptyArchive) {
  test_support::temp_folder tmp;
  fs::create_directories(tmp / "empty");
  // Even an empty folder yields an archive with its top folder entry, so Unzip recreates
  // out/empty.
  ASSERT_TRUE(FolderZip::ZipFolder((tmp / "empty").string(), (tmp / "e.zip").string()));
  ASSERT_TRUE(FolderZip::Unzip((tmp / "e.zip").string(), (tmp / "out").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "out/empty"));

  // An archive with no entries at all is not an error; Unzip still creates its destination.
  make_archive(tmp / "none.zip", {});
  EXPECT_TRUE(FolderZip::Unzip((tmp / "none.zip").string(), (tmp / "fresh").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "fresh"));
}

TEST(FolderZip, FailedZipKeepsThePreviousArchive) {
  test_support::temp_folder tmp;
  write_file(tmp / "s/a", "old");
  const fs::path archive = tmp / "s.zip";
  ASSERT_TRUE(FolderZip::ZipFolder((tmp / "s").string(), archive.string()));
  const std::string good = read_file(archive);
  // Each failing call must leave the earlier archive byte for byte and leave no ".part" file
  // behind.
  EXPECT_FALSE(FolderZip::ZipFolder((tmp / "missing").string(), archive.string()));
  EXPECT_FALSE(FolderZip::ZipFolder((tmp / "s/").string(), archive.string()));  // trailing separator
  // Skipped as root, because root can read a file with no permissions and the zip would succeed.
  if (::geteuid() != 0) {
    write_file(tmp / "s/secret", "x");
    fs::permissions(tmp / "s/secret", fs::perms::none);
    EXPECT_FALSE(FolderZip::ZipFolder((tmp / "s").string(), archive.string()));
  }
  EXPECT_EQ(read_file(archive), good);
  EXPECT_FALSE(fs::exists(tmp / "s.zip.part"));
}

TEST(FolderZip, ExtractionOverwritesAndKeepsExtraFiles) {
  test_support::temp_folder tmp;
  // A folder entry, a file that replaces an existing one, and a name with backslash separators
  // that must extract as nested folders.
  make_archive(tmp / "a.zip", {{"s/", ""}, {"s/keep", "new"}, {"s\\win\\style.txt", "w"}});
  // The old content is longer than the new, so a kept tail would show that the file was not
  // truncated.
  write_file(tmp / "out/s/keep", "old content that is longer");
  write_file(tmp / "out/s/extra", "survives");
  ASSERT_TRUE(FolderZip::Unzip((tmp / "a.zip").string(), (tmp / "out").string()));
  EXPECT_EQ(read_file(tmp / "out/s/keep"), "new");
  EXPECT_EQ(read_file(tmp / "out/s/extra"), "survives");
  EXPECT_EQ(read_file(tmp / "out/s/win/style.txt"), "w");
}

TEST(FolderZip, HostileArchivesAreRefusedAndWriteNothingOutside) {
  // "s/" plus 258 characters makes a 260-byte name, which must be refused.
  const std::string long_name = "s/" + std::string(258, 'n');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"parent", {{"../x", "evil"}}},
      {"parent backslash", {{"..\\x", "evil"}}},
      {"absolute", {{"/tmp/abs", "evil"}}},
      {"absolute backslash", {{"\\x", "evil"}}},
      {"drive", {{"C:x", "evil"}}},
      {"climb inside", {{"s/", ""}, {"a/../../x", "evil"}}},
      {"climb backslash inside", {{"s\\..\\..\\x", "evil"}}},
      {"260-byte name", {{long_name, "evil"}}},
      {"outside the folder", {{"s/", ""}, {"other/x", "evil"}}},
      {"dot only", {{"s/.", "evil"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::temp_folder tmp;
    make_archive(tmp / "bad.zip", c.entries);
    fs::create_directories(tmp / "parent/dest");
    // The third argument names "s" as the only allowed top folder, so "other/x" is refused as well
    // as every climbing or absolute name.
    EXPECT_FALSE(FolderZip::Unzip((tmp / "bad.zip").string(), (tmp / "parent/dest").string(), "s"));
    // Whatever the case, nothing may land beside the destination, in the temporary root, or in a
    // folder other than "s".
    EXPECT_FALSE(fs::exists(tmp / "parent/x"));
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(tmp / "parent/dest/other"));
  }
}

TEST(FolderZip, EntriesThroughALinkAreRefused) {
  test_support::temp_folder tmp;
  fs::create_directories(tmp / "dest/s");
  fs::create_directories(tmp / "elsewhere");
  // The destination already holds a folder link and a file link pointing out of it; extraction
  // must not write through either.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "dest/s/link");
  fs::create_symlink(tmp / "elsewhere/f", tmp / "dest/s/file");
  make_archive(tmp / "a.zip", {{"s/link/x", "evil"}});
  EXPECT_FALSE(FolderZip::Unzip((tmp / "a.zip").string(), (tmp / "dest").string()));
  make_archive(tmp / "b.zip", {{"s/file", "evil"}});
  EXPECT_FALSE(FolderZip::Unzip((tmp / "b.zip").string(), (tmp / "dest").string()));
  // Proves that neither refused archive wrote anything through the links.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(FolderZip, DamagedArchivesFail) {
  test_support::temp_folder tmp;
  // Stored (level 0) so that flipping a content byte leaves a readable stream
  // whose CRC-32 no longer matches.
  make_archive(tmp / "crc.zip", {{"s/f", "hello crc world"}}, 0);
  std::string bytes = read_file(tmp / "crc.zip");
  const auto at = bytes.find("hello crc world");
  ASSERT_NE(at, std::string::npos);
  // Changing the first content byte keeps the stored stream readable but breaks its CRC-32.
  bytes[at] = 'J';
  write_file(tmp / "crc.zip", bytes);
  EXPECT_FALSE(FolderZip::Unzip((tmp / "crc.zip").string(), (tmp / "o1").string()));

  make_archive(tmp / "ok.zip", {{"s/f", std::string(50000, 'q')}});
  const std::string whole = read_file(tmp / "ok.zip");
  // Cutting the archive in half removes its central directory.
  write_file(tmp / "cut.zip", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(FolderZip::Unzip((tmp / "cut.zip").string(), (tmp / "o2").string()));
  // Text that is not an archive at all, like an error page saved in place of a download.
  write_file(tmp / "html.zip", "<html><body>404 Not Found</body></html>");
  EXPECT_FALSE(FolderZip::Unzip((tmp / "html.zip").string(), (tmp / "o3").string()));
  EXPECT_FALSE(FolderZip::Unzip((tmp / "missing.zip").string(), (tmp / "o4").string()));
}

TEST(FolderZip, ManyEntriesStreamThrough) {
  test_support::temp_folder tmp;
  std::vector<std::pair<std::string, std::string>> entries{{"s/", ""}};
  // 5000 small files after the folder entry; all of them must be extracted.
  for (int i = 0; i < 5000; ++i) entries.push_back({"s/f" + std::to_string(i), "x"});
  make_archive(tmp / "many.zip", entries);
  ASSERT_TRUE(FolderZip::Unzip((tmp / "many.zip").string(), (tmp / "out").string(), "s"));
  EXPECT_EQ(snapshot(tmp / "out/s").size(), 5000u);
}

TEST(FolderZip, RestoreSwapsWholeFolderAndKeepsTheOld) {
  test_support::temp_folder tmp;
  write_file(tmp / "new/save/a", "new a");
  ASSERT_TRUE(FolderZip::ZipFolder((tmp / "new/save").string(), (tmp / "save.zip").string()));
  write_file(tmp / "home/save/a", "old a");
  write_file(tmp / "home/save/only-old", "old");
  // The archive's top folder "save" is the same name as the target's last component.
  ASSERT_TRUE(FolderZip::RestoreFolder((tmp / "save.zip").string(), (tmp / "home/save").string()));
  EXPECT_EQ(read_file(tmp / "home/save/a"), "new a");
  EXPECT_EQ(read_file(tmp / "home/save/only-old"), "old");  // not in the archive: kept
  EXPECT_EQ(read_file(tmp / "home/save.bak/a"), "old a");
  const auto restored = snapshot(tmp / "home/save");

  // A bad archive leaves the folder as it was and no staging folder behind.
  make_archive(tmp / "bad.zip", {{"save/", ""}, {"save/ok", "1"}, {"other/x", "2"}});
  EXPECT_FALSE(FolderZip::RestoreFolder((tmp / "bad.zip").string(), (tmp / "home/save").string()));
  EXPECT_EQ(snapshot(tmp / "home/save"), restored);
  EXPECT_FALSE(fs::exists(tmp / "home/other"));
  // Only the save and its .bak may remain in home, so no staging folder was left by the failed
  // restore.
  for (auto& e : fs::directory_iterator(tmp / "home")) {
    EXPECT_TRUE(e.path().filename() == "save" || e.path().filename() == "save.bak") << e.path();
  }
}

}  // namespace

// A restore killed midway leaves its hidden copy beside the save; the next
// restore of that save removes such copies, and only those: the exact name,
// beside the save, not a link, not one a live restore still holds.
TEST(FolderZip, ARestoreRemovesTheCopiesKilledRestoresLeftBesideTheSave) {
  // The save and the archive are set up as in the plain restore test, plus many look-alike entries
  // beside the save.
  test_support::temp_folder tmp;
  const fs::path home = tmp / "home";
  write_file(tmp / "new/save/a", "new a");
  ASSERT_TRUE(FolderZip::ZipFolder((tmp / "new/save").string(), (tmp / "save.zip").string()));
  write_file(home / "save/a", "old a");
  write_file(tmp / "outside/keep", "outside");

  struct Entry {
    std::string name;
    // swept says whether the restore must remove the entry: only folders named "." + save name +
    // ".restore" + exactly six letters or digits.
    enum Kind { folder, file, link } kind;
    bool swept;
  };
  const std::vector<Entry> entries = {
      {".save.restoreAb12Cd", Entry::folder, true},
      {".save.restorezzzzzz", Entry::folder, true},
      {".save.restore000000", Entry::folder, true},
      {".save.restoreAb12C", Entry::folder, false},
      {".save.restoreAb12Cde", Entry::folder, false},
      {".save.restoreAb-2Cd", Entry::folder, false},
      {".save.restoreAb 2Cd", Entry::folder, false},
      {"save.restoreAb12Cd", Entry::folder, false},
      {".Save.restoreAb12Cd", Entry::folder, false},
      {".other.restoreAb12Cd", Entry::folder, false},
      {"..save.restoreAb12Cd", Entry::folder, false},
      {".save.restoreFile01", Entry::file, false},
      {".save.restoreLink01", Entry::link, false},
  };
  for (const Entry& e : entries) {
    const fs::path at = home / e.name;
    if (e.kind == Entry::folder) {
      write_file(at / "save/slot.sav", std::string(1000, 's'));
      // Each copy holds a link to tmp/outside, so removing the copy must delete the link and not
      // what it points to.
      fs::create_symlink(tmp / "outside", at / "save/link");
    } else if (e.kind == Entry::file) {
      write_file(at, "a file");
    } else {
      fs::create_symlink(tmp / "outside", at);
    }
  }
  // Copies elsewhere are not this save's: one level up, inside the save.
  write_file(tmp / ".save.restoreAb12Cd/x", "up");
  write_file(home / "save/.save.restoreAb12Cd/x", "inside");
  // A restore running in another process: its copy is locked.
  write_file(home / ".save.restoreLive01/save/a", "being restored");
  const int live = ::open((home / ".save.restoreLive01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // An exclusive non-blocking flock held on this open directory marks the copy as in use by a live
  // restore.
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(FolderZip::RestoreFolder((tmp / "save.zip").string(), (home / "save").string()));
  EXPECT_EQ(read_file(home / "save/a"), "new a");
  EXPECT_EQ(read_file(home / "save.bak/a"), "old a");
  for (const Entry& e : entries) {
    // symlink_status checks the entry itself, so the link entry counts as present even if its
    // target is gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(home / e.name)), !e.swept) << e.name;
  }
  EXPECT_EQ(read_file(home / ".save.restoreLive01/save/a"), "being restored");
  // tmp/outside must still hold its file after every swept copy with a link into it was removed.
  EXPECT_EQ(read_file(tmp / "outside/keep"), "outside") << "links are removed, never followed";
  EXPECT_EQ(read_file(tmp / ".save.restoreAb12Cd/x"), "up");
  EXPECT_EQ(read_file(home / "save/.save.restoreAb12Cd/x"), "inside");

  // Once that restore has ended without removing its copy, the next restore takes it.
  ::close(live);
  ASSERT_TRUE(FolderZip::RestoreFolder((tmp / "save.zip").string(), (home / "save").string()));
  EXPECT_FALSE(fs::exists(home / ".save.restoreLive01"));
  // The five-character name still fails the rule on this second pass.
  EXPECT_TRUE(fs::exists(home / ".save.restoreAb12C"));
}
