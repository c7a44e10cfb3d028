// The chat store's guard against filling its volume: it stops below the
// floor, starts again only with the margin above it, asks the file system
// seldom, and says each change once.
#include "chat/detail/store_space.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using chat_store::store_space;
constexpr std::uint64_t kMiB = 1ull << 20;

// Steps of one run: the free space the file system reports from now on, the
// bytes of the write asked for, the time that has passed, and the answer.
struct Step {
  std::optional<std::uint64_t> free;  // unchanged when empty
  std::uint64_t bytes;
  std::chrono::milliseconds passed;
  bool allowed;
};

TEST(StoreSpace, StopsBelowTheFloorAndResumesAboveTheMargin) {
  const std::uint64_t floor = store_space::kMinFreeBytes, resume = store_space::kResumeFreeBytes;
  const auto tick = Trel::scaled(store_space::kRecheckInterval);
  const std::vector<Step> steps = {
      {floor + 100 * kMiB, 100, {}, true},
      {floor - 1, 100, {}, true},                // not asked again yet: under 1 MiB written
      {{}, store_space::kCheckEveryBytes, {}, true},
      {{}, 100, {}, false},                      // asked after 1 MiB: stopped
      {resume, 100, {}, false},                  // stopped: asked again only after the interval
      {floor + kMiB, 100, tick, false},          // above the floor, not above the margin
      {resume, 100, tick / 2, false},
      {{}, 100, tick / 2, true},                 // room again
      {0, 100, {}, true},                        // asked again only after 1 MiB
  };
  test_support::temp_folder folder;
  const auto log = folder / "space.log";
  ASSERT_TRUE(Trel::log::set_file(log));
  std::uint64_t free = 0;
  int asked = 0;
  auto now = std::chrono::steady_clock::now();
  store_space space(
      "/nowhere", [&](const std::filesystem::path&) -> std::optional<std::uint64_t> { ++asked; return free; },
      [&] { return now; });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].free) free = *steps[i].free;
    now += steps[i].passed;
    EXPECT_EQ(space.may_write(steps[i].bytes), steps[i].allowed);
  }
  EXPECT_EQ(asked, 4);
  Trel::log::close_file();
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("are no longer stored"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("are stored again"), std::string::npos) << lines[1];
}

// A volume that cannot be asked does not stop the store.
TEST(StoreSpace, AnUnknownFreeSpaceStopsNothing) {
  store_space space("/nowhere", [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(space.may_write(store_space::kCheckEveryBytes));
}

}  // namespace
