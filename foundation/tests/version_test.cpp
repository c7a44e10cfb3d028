/*
 * Tests version comparison and reading a version stamp from a file. is_newer_version compares the
 * dot-separated numbers as integers. A malformed remote never counts as newer, while an empty or
 * malformed local loses to any valid remote. read_version_stamp looks for a marker followed by a
 * version and gives empty text when there is none or the file cannot be read.
 */
#include "foundation/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

// A missing component counts as zero, a leading zero does not change the value, and an oversized
// component still counts as newer.
TEST(Version, NewerComparesTheNumbersOneByOne) {
  struct Case {
    const char* local;
    const char* remote;
    bool newer;
  } cases[] = {
      {"1.2.3.4", "1.2.3.5", true},
      {"1.2.3.5", "1.2.3.4", false},
      {"1.2.3.4", "1.2.3.4", false},
      // Text order got these wrong: a component reaching two digits.
      {"3.6.6.1", "3.6.10.0", true},
      {"1.0.9.0", "1.0.10.0", true},
      {"3.6.10.0", "3.6.6.1", false},
      {"1.2.34.0", "1.23.4.0", true},
      {"1.2.3", "1.2.3.0", false},
      {"1.2.3", "1.2.3.1", true},
      {"01.2.3.4", "1.2.3.4", false},
      {"1.2.3.4", "1.2.3-beta", false},
      {"1.2.3.4", "", false},
      {"1.2.3.4", "1..2", false},
      {"1.2.3.4", " 1.2.3.5", false},
      {"1.2.3.4", "99999999999999999999999.0", true},
      {"", "1.0.0.0", true},
      {"garbage", "1.0.0.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Trel::is_newer_version(c.local, c.remote), c.newer) << c.local << " vs " << c.remote;
  EXPECT_EQ(Trel::version_digits("1.2.3.4"), "1234");
}

TEST(Version, StampIsFoundInAProgramFileAndNotInItsReader) {
  const auto dir = std::filesystem::temp_directory_path() / ("ravo-stamp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The file is 3 MiB. The marker at offset 100 is followed by a NUL and no version. The real
  // stamp starts 5 bytes before 1 MiB, so it crosses a read boundary.
  std::string bytes(3 << 20, 'x');
  // The reader's own opening without a version, then a stamp across a boundary of the reads (1 MiB is one).
  bytes.replace(100, 18, std::string("\x01RavoFileVersion=\0", 18));
  const std::string stamp = "\x01RavoFileVersion=3.6.10.0\x02";
  bytes.replace((1 << 20) - 5, stamp.size(), stamp);
  std::ofstream(dir / "prog", std::ios::binary) << bytes;
  std::ofstream(dir / "none", std::ios::binary) << std::string(1000, 'y');
  EXPECT_EQ(Trel::read_version_stamp((dir / "prog").string()), "3.6.10.0");
  // A file without the marker and a missing file both give empty text.
  EXPECT_EQ(Trel::read_version_stamp((dir / "none").string()), "");
  EXPECT_EQ(Trel::read_version_stamp((dir / "missing").string()), "");
  std::filesystem::remove_all(dir);
}
