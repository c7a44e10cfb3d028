// Re-check of an installed game against its torrent on the real kit: a game
// folder with one damaged and one missing file reports exactly the pieces of
// those files missing; an intact game reports none.

#include "download/libtorrent_kit.h"
#include "download/tests/peers.h"
#include "download/tests/task_fixture.h"
#include "foundation/ravo_message.h"

#include <rapidjson/document.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace bus = Trel::bus;
using tasktest::TaskEnv;
using namespace dltest;

constexpr std::uint64_t kApp = 301;
constexpr int kPieceSize = 16384;

class RecheckTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (env.home / "config").c_str(), 1);
    bt::KitSettings settings;
    settings.listenInterface = "127.0.0.1";
    kit = std::make_shared<bt::LibtorrentKit>(settings);
    bt::install_kit(kit);  // the fixture puts its own kit back at the end

    game = env.library / "apps" / "Recheck";
    WriteRandomFile(game / "a.bin", 5 * kPieceSize, 1);        // pieces 0-4
    WriteRandomFile(game / "sub" / "b.bin", 3 * kPieceSize, 2);  // pieces 5-7
    WriteRandomFile(game / "c.bin", 2 * kPieceSize, 3);        // pieces 8-9
    {
      std::lock_guard lock(env.mutex);
      env.packages[kApp] = tasktest::Package(kApp, "Recheck");
    }
    const fs::path cache = env.library / "download/ceche" / std::to_string(kApp);
    fs::create_directories(cache);
    MakeTorrent(game, cache / "Recheck.torrent", kPieceSize);

    if (!seedBase.empty()) env.platform.seedUrl = seedBase + "/";
    env.games.libraryRoot = env.library.string() + "/";
    manager = std::make_unique<DownloadTaskManager>();
    manager->Init(env.Parts());
    manager->StartAfterLogin(false);
    bus::subscribe<kRecheckAppResult>(
        env.bus,
        [this](std::shared_ptr<DownloadTaskInfo> task) {
          std::lock_guard lock(resultMutex);
          results.push_back(task);
        },
        "recheck-test");
  }
  void TearDown() override {
    manager->Shutdown();
    manager.reset();
  }

  // Runs the worker until the result is pushed (bounded).
  std::shared_ptr<DownloadTaskInfo> AwaitResult() {
    std::shared_ptr<DownloadTaskInfo> result;
    WaitFor(
        [&] {
          manager->RunWorkerCycle();
          std::lock_guard lock(resultMutex);
          if (!results.empty()) result = results.front();
          return result != nullptr;
        },
        std::chrono::seconds(60));
    return result;
  }
  std::string Recheck() { return bus::call<kRecheckApp>(env.bus, static_cast<unsigned long long>(kApp)); }

  TaskEnv env;
  std::string seedBase;  // the HTTP seed's address, when a test has one
  std::shared_ptr<bt::LibtorrentKit> kit;
  std::unique_ptr<DownloadTaskManager> manager;
  fs::path game;
  std::mutex resultMutex;
  std::vector<std::shared_ptr<DownloadTaskInfo>> results;
};

TEST_F(RecheckTest, DamagedAndMissingFilesReportTheirPieces) {
  // One byte changed inside piece 6 of b.bin's range, c.bin gone.
  std::string bytes = ReadText(game / "sub" / "b.bin");
  bytes[kPieceSize + 10] = static_cast<char>(bytes[kPieceSize + 10] ^ 0x5a);
  WriteText(game / "sub" / "b.bin", bytes);
  fs::remove(game / "c.bin");

  EXPECT_EQ(Recheck(), "0");
  EXPECT_EQ(Recheck(), "7") << "a second request while the check runs";
  auto result = AwaitResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.load(), taskAppCheckingFilesFinishHasLostFiles);
  // The torrent's file order is its own: find the pieces from its layout.
  lt::torrent_info info((env.library / "download/ceche" / std::to_string(kApp) / "Recheck.torrent").string());
  std::vector<std::int32_t> expected;
  for (lt::file_index_t i : info.files().file_range()) {
    const std::string path = info.files().file_path(i);
    const auto first = static_cast<std::int32_t>(info.files().file_offset(i) / kPieceSize);
    if (path.ends_with("b.bin")) expected.push_back(first + 1);
    if (path.ends_with("c.bin")) expected.insert(expected.end(), {first, first + 1});
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(result->missingPieces, expected);
  ASSERT_EQ(result->pieceMap.size(), 10u);
  EXPECT_FALSE(result->IsStarted()) << "the kit's downloader is released after the check";

  rapidjson::Document doc;
  doc.Parse(bus::call<kGetRecheckAppTask>(env.bus, static_cast<unsigned long long>(kApp)).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_FALSE(doc.ObjectEmpty());
  EXPECT_TRUE(fs::exists(game / "a.bin")) << "a re-check never touches the installed files";
  EXPECT_FALSE(fs::exists(game / "c.bin"));
}

TEST_F(RecheckTest, AnIntactGameReportsNothingMissing) {
  EXPECT_EQ(Recheck(), "0");
  auto result = AwaitResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.load(), taskAppCheckingFilesFinish);
  EXPECT_TRUE(result->missingPieces.empty());
}

// Files that do not end on a piece boundary share pieces; a file cut short,
// one replaced by a named pipe and one by a folder fail every piece they
// touch, and the check neither blocks nor stops at them.
TEST_F(RecheckTest, PiecesAcrossFilesAndFilesThatCannotBeRead) {
  fs::remove_all(game);
  const std::vector<std::pair<std::string, int>> sizes = {
      {"u1.bin", 2 * kPieceSize + 100}, {"u2.bin", 300}, {"u3.bin", kPieceSize + 5000},
      {"u4.bin", 2 * kPieceSize}, {"u5.bin", 3 * kPieceSize - 77}, {"u6.bin", 9000}};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    WriteRandomFile(game / sizes[i].first, static_cast<std::size_t>(sizes[i].second), static_cast<unsigned>(10 + i));
  const fs::path torrent = env.library / "download/ceche" / std::to_string(kApp) / "Recheck.torrent";
  MakeTorrent(game, torrent, kPieceSize);
  std::string shorter = ReadText(game / "u2.bin");
  shorter.pop_back();
  WriteText(game / "u2.bin", shorter);
  fs::remove(game / "u3.bin");
  ASSERT_EQ(::mkfifo((game / "u3.bin").c_str(), 0600), 0);
  fs::remove(game / "u5.bin");
  fs::create_directories(game / "u5.bin");

  EXPECT_EQ(Recheck(), "0");
  auto result = AwaitResult();
  ASSERT_TRUE(result);
  lt::torrent_info info(torrent.string());
  std::set<std::int32_t> expected;
  for (lt::file_index_t i : info.files().file_range()) {
    const std::string path = info.files().file_path(i);
    if (!path.ends_with("u2.bin") && !path.ends_with("u3.bin") && !path.ends_with("u5.bin")) continue;
    const auto from = info.files().file_offset(i), size = info.files().file_size(i);
    for (auto p = from / kPieceSize; p <= (from + size - 1) / kPieceSize; ++p)
      expected.insert(static_cast<std::int32_t>(p));
  }
  EXPECT_EQ(result->missingPieces, std::vector<std::int32_t>(expected.begin(), expected.end()));
  EXPECT_EQ(result->pieceMap.size(), static_cast<std::size_t>(info.num_pieces()));
  EXPECT_LT(expected.size(), static_cast<std::size_t>(info.num_pieces())) << "the other pieces are whole";
  EXPECT_EQ(result->status.load(), taskAppCheckingFilesFinishHasLostFiles);
}

// The repair fetches only the pieces the re-check found missing, from the
// loopback HTTP seed, and writes them into the installed files.
class RepairTest : public RecheckTest {
 protected:
  void SetUp() override {
    seedDir = MakeTempDir("repair-seed");
    nginx = std::make_unique<Nginx>(seedDir / "nginx", seedDir / "root");
    seedBase = nginx->Base();
    RecheckTest::SetUp();
    // The seed serves the intact game where the loose-file package lies.
    const fs::path served = seedDir / "root/apps" / std::to_string(kApp) /
                            std::to_string(tasktest::Package(kApp, "Recheck").packageId) / "unpackaged/Recheck";
    fs::create_directories(served.parent_path());
    fs::copy(game, served, fs::copy_options::recursive);
    bus::subscribe<kAppUpdateFinish>(
        env.bus,
        [this](unsigned long long, std::string result, std::string, std::shared_ptr<DownloadTaskInfo>) {
          std::lock_guard lock(resultMutex);
          finishes.push_back(result);
        },
        "repair-test");
  }
  void TearDown() override {
    RecheckTest::TearDown();
    nginx.reset();
    std::error_code ec;
    fs::remove_all(seedDir, ec);
  }
  fs::path seedDir;
  std::unique_ptr<Nginx> nginx;
  std::vector<std::string> finishes;
};

TEST_F(RepairTest, ADamagedAndADeletedFileAreRestoredFromTheirPiecesOnly) {
  const auto whole = TreeHashes(game);
  std::string bytes = ReadText(game / "sub" / "b.bin");
  bytes[kPieceSize + 10] = static_cast<char>(bytes[kPieceSize + 10] ^ 0x5a);
  WriteText(game / "sub" / "b.bin", bytes);
  fs::remove(game / "c.bin");
  EXPECT_EQ(Recheck(), "0");
  auto result = AwaitResult();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->missingPieces.size(), 3u);

  EXPECT_EQ(bus::call<kRepairApp>(env.bus, static_cast<unsigned long long>(kApp)), "0");
  std::string finish;
  WaitFor(
      [&] {
        manager->RunWorkerCycle();
        std::lock_guard lock(resultMutex);
        if (!finishes.empty()) finish = finishes.front();
        return !finish.empty();
      },
      std::chrono::seconds(90));
  EXPECT_EQ(finish, "allSucceed");
  EXPECT_EQ(TreeHashes(game), whole);
  // Three pieces of 16 KiB, and nothing more than a few pieces' worth.
  EXPECT_GE(nginx->BytesSent(), 3u * kPieceSize - kPieceSize);
  EXPECT_LE(nginx->BytesSent(), 5u * kPieceSize) << nginx->Log();
  EXPECT_EQ(bus::call<kGetRecheckAppTask>(env.bus, static_cast<unsigned long long>(kApp)), "{}")
      << "the repair leaves the list";
}

TEST_F(RecheckTest, RefusedRequests) {
  EXPECT_EQ(bus::call<kRecheckApp>(env.bus, 999ull), "1") << "a game the library does not know";
  EXPECT_EQ(bus::call<kGetRecheckAppTask>(env.bus, 999ull), "{}");
}

}  // namespace
