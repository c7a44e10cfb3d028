#include "foundation/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, WritesLinesAtOrAboveTheLevelToTheFile) {
  auto file = std::filesystem::temp_directory_path() / ("trel_log_test_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(file);
  Trel::log::set_stderr(false);
  ASSERT_TRUE(Trel::log::set_file(file));
  Trel::log::set_level(Trel::log::level::info);
  Trel::log::debug("bus", "hidden {}", 1);
  Trel::log::info("bus", "shown {} {}", 42, "text");
  Trel::log::error("core", "failed");
  // Text from outside cannot forge a line or reach a terminal.
  Trel::log::warning("http", "host \"{}\"", "a\nb\x1b[2J\x7f");
  Trel::log::close_file();
  Trel::log::set_stderr(true);

  std::string all = read_all(file);
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  EXPECT_NE(all.find("[info] bus: shown 42 text\n"), std::string::npos);
  EXPECT_NE(all.find("[error] core: failed\n"), std::string::npos);
  EXPECT_NE(all.find("http: host \"a\\x0ab\\x1b[2J\\x7f\"\n"), std::string::npos) << all;
  // Only the user may read it.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(file);
}

TEST(Log, UnwritableFileKeepsLoggingToStderr) {
  EXPECT_FALSE(Trel::log::set_file("/nonexistent-folder/x.log"));
  Trel::log::info("test", "still fine");
}

}  // namespace
