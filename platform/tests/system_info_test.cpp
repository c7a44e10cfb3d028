/*
 * Tests the memory, disk, file system and write-time queries against a temporary home, and
 * local_mount_points against a fixed mount table.
 */
#include "platform/system_info.h"

#include "tests/support/temp_home.h"

#include <fstream>

namespace {

TEST(SystemInfo, MemoryAndDiskFacts) {
  test_support::temp_home home;
  // 64 MiB is only a floor that any real machine passes.
  EXPECT_GT(platform::physical_memory_bytes(), 64u << 20);
  auto here = platform::disk_free_bytes(home.root());
  ASSERT_TRUE(here);
  // A folder still to be created counts as its nearest existing parent.
  auto later = platform::disk_free_bytes(home.root() / "not/yet/there");
  ASSERT_TRUE(later);
  // Both paths resolve to the same file system, so the free space can differ only by what other
  // writers changed meanwhile, allowed 64 MiB of slack.
  EXPECT_NEAR(static_cast<double>(*later), static_cast<double>(*here), 64.0 * (1 << 20));
  EXPECT_FALSE(platform::file_system_name(home.root()).empty());
  EXPECT_EQ(platform::file_system_name("relative-does-not-exist"), platform::file_system_name("."));
}

TEST(SystemInfo, WriteTimes) {
  test_support::temp_home home;
  auto file = home.root() / "f";
  std::ofstream(file) << "x";
  auto t = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(file, t);
  auto seconds = platform::last_write_time(file);
  ASSERT_TRUE(seconds);
  auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::file_clock::to_sys(t).time_since_epoch())
                      .count();
  // The result is whole seconds since the Unix epoch, reached through file_clock::to_sys.
  EXPECT_EQ(*seconds, expected);
  EXPECT_EQ(platform::last_write_time(home.root() / "missing"), std::nullopt);
}

TEST(LocalMountPoints, BlockDevicesOnlyDecodedOnceEach) {
  const char* table =
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/My\\040Games xfs rw 0 0\n"
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "/dev/sdc1 /media/usb\\134x vfat rw 0 0\n"
      "broken-line\n";
  // sysfs and tmpfs are left out, the repeated line gives one entry, the \040 and \134 escapes
  // become a space and a backslash, and a line with one field is skipped.
  EXPECT_EQ(platform::local_mount_points(table), (std::vector<std::string>{"/", "/mnt/My Games", "/media/usb\\x"}));
}

}  // namespace
