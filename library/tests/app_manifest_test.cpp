// App manifests: defaults, the fixed member order, lenient reading, the
// scan's file-name rule and safe rewriting.

#include "library/app_manifest.h"
#include "library/tests/test_files.h"
#include "platform/tests/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using library_test::ReadBytes;

// Checks AppManifest, which keeps a manifest's values in info and works on app_<id>.manifest in a
// given folder. Constructing one with a folder and true loads the file or the defaults. Once the
// object goes out of scope, the file holds its current values, including changes made after
// construction. ParseJson reads text leniently, GetAppManifest reads a file without writing it,
// GetAllAppManifest scans a folder, and AppIdOfFileName judges a name alone. The tests cover
// default creation, concurrent writers, writers killed mid-write and unreadable input.
TEST(AppManifest, MissingManifestIsCreatedWithTheDefaultsInTheFixedMemberOrder) {
  test_support::temp_home home;
  const std::string folder = (home.root() / "apps").string();
  fs::create_directories(folder);
  { AppManifest manifest(1000123, true, folder); }
  const std::string text = ReadBytes(home.root() / "apps/app_1000123.manifest");
  // The four-space indent, the fixed member order and the missing final newline are all compared
  // byte for byte.
  EXPECT_EQ(text,
            "{\n"
            "    \"appid\": 1000123,\n"
            "    \"name\": \"\",\n"
            "    \"project\": \"\",\n"
            "    \"region\": \"CN\",\n"
            "    \"last_updated\": 0,\n"
            "    \"version\": \"\",\n"
            "    \"package\": 0,\n"
            "    \"user_custom_config\": {\n"
            "        \"auto_update_behavior\": 0,\n"
            "        \"language\": \"zh_Hans\",\n"
            "        \"cloud_storage\": 0,\n"
            "        \"is_game_overlayer_enable\": false\n"
            "    }\n"
            "}");
  // No temporary file is left beside the manifest.
  EXPECT_FALSE(fs::exists(home.root() / "apps/app_1000123.manifest.tmp"));
}

TEST(AppManifest, ReadingTakesAnyOrderAndTheAutoUpdateRule) {
  struct Case {
    const char* text;
    std::int32_t autoUpdate;
    const char* language;
  } cases[] = {
      {R"({"appid":7,"user_custom_config":{"auto_update_behavior":"2","language":"en"}})", 2, "en"},
      {R"({"user_custom_config":{"language":"ko","auto_update_behavior":2},"appid":7})", 2, "ko"},
      {R"({"appid":7,"user_custom_config":{"auto_update_behavior":3}})", 3, ""},
      {R"({"appid":7,"user_custom_config":{"auto_update_behavior":0}})", 0, ""},
      {R"({"appid":7,"user_custom_config":{"auto_update_behavior":5}})", 1, ""},
      {R"({"appid":7,"user_custom_config":{"auto_update_behavior":"1"}})", 1, ""},
      {R"({"appid":7,"user_custom_config":{}})", 1, ""},         // member missing: 1
      {R"({"appid":7})", 0, "zh_Hans"},                           // section missing: the defaults stay
      {"not json", 0, "zh_Hans"},
      {"[1,2]", 0, "zh_Hans"},
  };
  // A string "2" reads as 2. A value of 5 falls back to 1, as does a member missing inside a
  // present section. A missing section, broken text or a non-object keeps the default 0 and
  // zh_Hans. A present section without a language reads "".
  for (const auto& c : cases) {
    auto info = AppManifest::ParseJson(c.text);
    EXPECT_EQ(info.autoUpdateBehavior, c.autoUpdate) << c.text;
    EXPECT_EQ(info.language, c.language) << c.text;
  }
  auto full = AppManifest::ParseJson(
      R"({"package":4000000001,"last_updated":1700000000123,"appid":1000123,"version":"1.2","name":"N","project":"P","region":"KR",)"
      R"("user_custom_config":{"cloud_storage":1,"is_game_overlayer_enable":true}})");
  EXPECT_EQ(full.appid, 1000123u);
  EXPECT_EQ(full.lastUpdated, 1700000000123);
  EXPECT_EQ(full.package, static_cast<std::int32_t>(4000000001LL));  // read as a 32-bit number
  EXPECT_EQ(full.region, "KR");
  EXPECT_EQ(full.cloudStorage, 1);
  EXPECT_TRUE(full.isGameOverlayerEnable);
}

TEST(AppManifest, ScanFindsExactlyTheNamesOfSevenOrEightDigits) {
  test_support::temp_home home;
  const fs::path folder = home.root() / "apps";
  // The scan skips a folder carrying a manifest's name, yet AppIdOfFileName below accepts it,
  // since it looks at the name only.
  fs::create_directories(folder / "app_1000999.manifest");  // a folder is not a manifest
  for (const char* name : {"app_1000123.manifest", "app_10000123.manifest", "app_100012.manifest",
                           "app_100001234.manifest", "APP_1000124.manifest", "app_1000125.manifest.bak",
                           "xapp_1000126.manifest", "app_1000127.manifest.tmp"}) {
    std::string digits(name);
    digits = digits.substr(digits.find('_') + 1);
    std::ofstream(folder / name) << R"({"appid":)" << digits.substr(0, digits.find('.')) << "}";
  }
  std::vector<std::uint64_t> ids;
  for (const auto& m : AppManifest::GetAllAppManifest(folder.string())) ids.push_back(m.appid);
  std::sort(ids.begin(), ids.end());
  // Of the eight files, only the seven- and eight-digit names with the exact prefix and suffix
  // count.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1000123, 10000123}));
  std::vector<std::uint64_t> named;
  for (const auto& entry : fs::directory_iterator(folder))
    if (auto id = AppManifest::AppIdOfFileName(entry.path().filename().string())) named.push_back(id);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::uint64_t>{1000123, 1000999, 10000123}));
}

TEST(AppManifest, ReadOnlyManifestIsRewrittenAndAnUnreadableOneIsNotOverwrittenByAReader) {
  test_support::temp_home home;
  const fs::path folder = home.root() / "apps";
  fs::create_directories(folder);
  const fs::path file = folder / "app_1000123.manifest";
  std::ofstream(file) << R"({"appid":1000123,"name":"G","version":"1.0"})";
  fs::permissions(file, fs::perms::owner_read);
  {
    AppManifest manifest(1000123, true, folder.string());
    manifest.info.language = "en";
  }
  auto info = AppManifest::GetAppManifest(1000123, folder.string());
  EXPECT_EQ(info.language, "en");
  // The language change landed while the version from the old text stayed.
  EXPECT_EQ(info.version, "1.0");

  const std::string broken = "{\"appid\": 1000123, \"name\": ";  // cut short
  std::ofstream(file, std::ios::trunc) << broken;
  // A cut-short file reads as the defaults with the requested id, and the reader leaves its bytes
  // as they were.
  info = AppManifest::GetAppManifest(1000123, folder.string());
  EXPECT_EQ(info.language, "zh_Hans");
  EXPECT_EQ(info.appid, 1000123u);
  EXPECT_EQ(ReadBytes(file), broken);
}

TEST(AppManifest, NoFolderMeansNoFileAnywhere) {
  test_support::temp_home home;
  const fs::path before = fs::current_path();
  fs::current_path(home.root());
  {
    // An empty folder gives no path, though the id is still set in info.
    AppManifest manifest(1000123, true, "");
    EXPECT_EQ(manifest.GetPath(), "");
    EXPECT_EQ(manifest.info.appid, 1000123u);
  }
  EXPECT_TRUE(fs::is_empty(home.root() / "home"));
  EXPECT_FALSE(fs::exists(home.root() / "app_1000123.manifest"));
  fs::current_path(before);
}

TEST(AppManifest, ConcurrentWritersLoseNoChange) {
  test_support::temp_home home;
  const std::string folder = (home.root() / "apps").string();
  fs::create_directories(folder);
  // Each thread opens, increments and closes 40 times; a total of 240 means no increment was lost
  // between threads.
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        AppManifest manifest(1000123, true, folder);
        ++manifest.info.cloudStorage;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(AppManifest::GetAppManifest(1000123, folder).cloudStorage, kThreads * kRounds);
}

TEST(AppManifest, KilledWriterNeverLeavesAnEmptyOrHalfWrittenManifest) {
  test_support::temp_home home;
  const std::string folder = (home.root() / "apps").string();
  fs::create_directories(folder);
  const fs::path file = home.root() / "apps/app_1000123.manifest";
  const std::string name(4 * 1024 * 1024, 'n');  // large enough that a write takes a while
  for (int round = 0; round < 24; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child keeps rewriting the manifest with a 4 MiB name and a new counter; only SIGKILL
    // ends it.
    if (child == 0) {
      for (int i = 0;; ++i) {
        AppManifest manifest(1000123, true, folder);
        manifest.info.name = name;
        manifest.info.cloudStorage = i;
      }
    }
    // The parent waits up to about two seconds for the first file. It then adds a delay growing by
    // 997 microseconds per round, so the kill lands at different points of a write.
    for (int i = 0; i < 2000 && !fs::exists(file); ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(1000 + 997 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Whenever the kill hit, the file must parse with the full-length name.
    const auto info = AppManifest::ParseJson(ReadBytes(file));
    EXPECT_EQ(info.appid, 1000123u) << "round " << round;
    EXPECT_EQ(info.name.size(), name.size()) << "round " << round;
  }
}

TEST(AppManifest, HostileFilesReadAsDefaults) {
  test_support::temp_home home;
  const fs::path folder = home.root() / "apps";
  fs::create_directories(folder);
  const fs::path file = folder / "app_1000123.manifest";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"deeply nested", std::string(200000, '[') + std::string(200000, ']')},
      {"very long", R"({"appid":1000123,"name":")" + std::string(4 << 20, 'n') + R"("})"},
      {"zero bytes", std::string("{\"appid\":1000123,\0\"x\":1}", 24)},
  };
  // Each case reads with the default language and a region of at most two characters. The
  // zero-byte case keeps its embedded zero through the explicit length 24 and the binary write.
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto info = AppManifest::GetAppManifest(1000123, folder.string());
    EXPECT_EQ(info.language, "zh_Hans") << c.what;
    EXPECT_EQ(info.region.size() <= 2, true) << c.what;
  }
}

}  // namespace
