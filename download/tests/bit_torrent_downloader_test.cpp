// BitTorrentDownLoader over the fake kit: states, release modes, file
// selection, the stall watch and the free functions.

#include "download/bit_torrent_downloader.h"
#include "download/fake_kit.h"
#include "foundation/deployment.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets a fresh downloader over a fake kit that knows one torrent.
class BtDownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    kit = std::make_shared<bt::FakeKit>();
    // The fake replaces the installed kit; TearDown puts the previous one back.
    previous = bt::install_kit(kit);
    // Three files: 1.5 MiB, one byte under 1 MiB, and one byte whose path differs from the first
    // only in case; 3 MiB in three pieces.
    kit->AddTorrent("/t/game.torrent", {.name = "game",
                                        .totalSize = 3 * 1048576,
                                        .pieceCount = 3,
                                        .files = {{"game/a/b.txt", 1572864},
                                                  {"game/c.bin", 1048575},
                                                  {"game/A/B.txt", 1}}});
    dl.sourcePath = "/t/game.torrent";
    // The 7 bounds the status-file waits checked below, and the 1 ms keeps each wait short.
    dl.SetTiming({std::chrono::milliseconds(1), 7});
  }
  void TearDown() override {
    // Release(0) ends whatever download a test left running before the kit is swapped back.
    dl.Release(0);
    bt::install_kit(previous);
  }
  bt::FakeKit::Downloader& Kit() { return kit->At(dl.GetHandle()); }
  // The fake's state is only seen by the downloader once Update reads it.
  void SetState(bt::KitState s) {
    Kit().state = s;
    dl.Update();
  }

  std::shared_ptr<bt::FakeKit> kit;
  std::shared_ptr<bt::Kit> previous;
  BitTorrentDownLoader dl;
};

TEST_F(BtDownloaderTest, StartWithEmptySaveFolderMakesNothing) {
  // Both an empty and a null save folder are refused before the kit is asked for anything.
  EXPECT_FALSE(dl.Start("", "/s/1.status", "Root"));
  EXPECT_FALSE(dl.Start(nullptr, "/s/1.status", "Root"));
  EXPECT_EQ(kit->createCalls, 0);
  EXPECT_FALSE(dl.IsStarted());
  // 0 is the answer for no started download.
  EXPECT_EQ(dl.CheckState(false), 0);
}

TEST_F(BtDownloaderTest, StartPassesParametersAndLimits) {
  dl.startPaused = 1;
  ASSERT_TRUE(dl.Start("/lib/apps", "/s/7.status", "Root"));
  auto& d = Kit();
  EXPECT_EQ(d.params.saveFolder, "/lib/apps");
  EXPECT_EQ(d.params.statusFile, "/s/7.status");
  EXPECT_EQ(d.params.rootName, "Root");
  EXPECT_TRUE(d.params.startPaused);
  // The per-source session count and the kit's connection limits are fixed by Start.
  EXPECT_EQ(d.maxSessionsPerHttp, 1);
  EXPECT_EQ(kit->maxConnections, 5);
  EXPECT_EQ(kit->maxHalfOpen, 10);
  // A fresh start answers "running": no update has read a state yet.
  EXPECT_EQ(dl.CheckState(false), 1);
}

TEST_F(BtDownloaderTest, UnknownTorrentIsRefused) {
  dl.sourcePath = "/t/missing.torrent";
  EXPECT_FALSE(dl.Start("/lib", "", ""));
  EXPECT_FALSE(dl.IsStarted());
}

TEST_F(BtDownloaderTest, CheckStateTable) {
  struct Case {
    bt::KitState state;
    int expected;
  } cases[] = {
      {bt::KitState::Queued, 1},   {bt::KitState::Checking, 1}, {bt::KitState::Downloading, 1},
      {bt::KitState::Paused, 1},   {bt::KitState::Finished, 2}, {bt::KitState::Seeding, 2},
      {bt::KitState::Allocating, 1}, {bt::KitState::Stopped, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dl.Start("/lib", "", ""));
    SetState(c.state);
    EXPECT_EQ(dl.CheckState(false), c.expected) << static_cast<int>(c.state);
    EXPECT_TRUE(dl.IsStarted());
  }
}

TEST_F(BtDownloaderTest, CompletedWithReleaseWhenDoneSavesAndReleases) {
  ASSERT_TRUE(dl.Start("/lib", "/s/1.status", ""));
  auto h = dl.GetHandle();
  SetState(bt::KitState::Seeding);
  // With true, a completed download saves its status once and is released keeping its files.
  EXPECT_EQ(dl.CheckState(true), 2);
  EXPECT_FALSE(dl.IsStarted());
  ASSERT_EQ(kit->releases.size(), 1u);
  EXPECT_EQ(kit->releases[0].flag, bt::ReleaseFlag::KeepFiles);
  EXPECT_EQ(kit->At(h).saveCalls, 1);
}

// Kit errors are retried five times while the task keeps running; the sixth
// error in a row fails the download without another restart.
TEST_F(BtDownloaderTest, ErrorsAreRetriedFiveTimesThenFail) {
  ASSERT_TRUE(dl.Start("/lib", "", ""));
  Kit().lastError = "disk full";
  SetState(bt::KitState::Error);
  // Each of the first five errors restarts the download through resumeAfterError and answers
  // running; the sixth and later answer failed (4) with no sixth restart.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dl.CheckState(false), 1) << i;
  EXPECT_EQ(dl.CheckState(false), 4);
  EXPECT_EQ(dl.CheckState(false), 4);
  EXPECT_EQ(Kit().resumeAfterErrorCalls, 5);
  EXPECT_EQ(dl.lastError, "disk full");
}

TEST_F(BtDownloaderTest, ReplaceResultTable) {
  struct Case {
    bt::ReplaceResult kit;
    int expected;
  } cases[] = {{bt::ReplaceResult::Replacing, 1},
               {bt::ReplaceResult::Done, 3},
               {bt::ReplaceResult::ReplaceAgain, 2},
               {bt::ReplaceResult::Failed, 4}};
  ASSERT_TRUE(dl.Start("/lib", "", ""));
  // An empty piece list succeeds without starting a replacement.
  EXPECT_TRUE(dl.ReplacePieces("/install", {}));  // nothing to replace: no kit call
  EXPECT_FALSE(dl.replacingPieces);
  ASSERT_TRUE(dl.ReplacePieces("/install", {0, 2}));
  EXPECT_EQ(Kit().replacedPieces, (std::vector<int>{0, 2}));
  EXPECT_EQ(Kit().replaceFolder, "/install");
  for (const auto& c : cases) {
    Kit().replaceResult = c.kit;
    EXPECT_EQ(dl.CheckState(false), c.expected) << static_cast<int>(c.kit);
  }
  Kit().replaceProgress(1, 4);
  dl.Update();
  // Progress of 1 piece in 4 is kept in stallTicks as 0.25.
  EXPECT_FLOAT_EQ(dl.stallTicks, 0.25f);
}

TEST_F(BtDownloaderTest, ReleaseModeTable) {
  struct Case {
    int mode;
    bt::ReleaseFlag flag;
    int saves;
  } cases[] = {
      {0, bt::ReleaseFlag::KeepFiles, 1},
      {1, bt::ReleaseFlag::KeepDataDropStatus, 0},
      {2, bt::ReleaseFlag::DeleteFiles, 0},
      {3, bt::ReleaseFlag::DeleteFiles, 0},
      {4, bt::ReleaseFlag::KeepFilesQuitting, 1},
      // An unknown mode must not drop a running download on the floor.
      {7, bt::ReleaseFlag::KeepFiles, 1},
  };
  int logged = 0;
  dl.releaseLogCallback = [&](const DownloadInfoLog&) { return ++logged; };
  for (const auto& c : cases) {
    kit->releases.clear();
    ASSERT_TRUE(dl.Start("/lib", "/s/1.status", ""));
    auto h = dl.GetHandle();
    EXPECT_EQ(dl.Release(c.mode), 0);
    ASSERT_EQ(kit->releases.size(), 1u) << c.mode;
    EXPECT_EQ(kit->releases[0].flag, c.flag) << c.mode;
    EXPECT_EQ(kit->At(h).saveCalls, c.saves) << c.mode;
    EXPECT_FALSE(dl.IsStarted());
  }
  // Each of the six releases is reported through releaseLogCallback once.
  EXPECT_EQ(logged, 6);
  EXPECT_EQ(dl.Release(0), 0);  // no download: no kit call, no report
  EXPECT_EQ(logged, 6);
}

TEST_F(BtDownloaderTest, ReleaseWaitsForTheStatusFileAtMostSevenPolls) {
  ASSERT_TRUE(dl.Start("/lib", "/s/1.status", ""));
  auto h = dl.GetHandle();
  Kit().savingPolls = 100;
  dl.Release(0);
  // Each poll uses one of the fake's pending saves; after seven the release goes ahead with the
  // save still pending.
  EXPECT_EQ(kit->At(h).savingPolls, 100 - 7);  // seven waits, then the release
  EXPECT_EQ(kit->releases.size(), 1u);
}

TEST_F(BtDownloaderTest, DestructorReleasesKeepingTheStatus) {
  bt::KitHandle h = 0;
  {
    BitTorrentDownLoader local;
    local.sourcePath = "/t/game.torrent";
    local.SetTiming({std::chrono::milliseconds(1), 7});
    ASSERT_TRUE(local.Start("/lib", "/s/1.status", ""));
    h = local.GetHandle();
  }
  ASSERT_EQ(kit->releases.size(), 1u);
  EXPECT_EQ(kit->releases[0].handle, h);
  // Destruction releases keeping the files, like mode 0.
  EXPECT_EQ(kit->releases[0].flag, bt::ReleaseFlag::KeepFiles);
}

TEST_F(BtDownloaderTest, FilePrioritiesMatchExactPathsUnderTheRoot) {
  ASSERT_TRUE(dl.StartWithFilePriorities("/lib", "", "Root", {"a/b.txt", "c.bin\\", "missing"}));
  // "a/b.txt" matches exactly, "c.bin\" fails on its trailing separator, "missing" matches
  // nothing, and matching is case-sensitive.
  EXPECT_EQ(Kit().priorities, (std::vector<int>{1, 0, 0}));  // "A/B.txt" differs in case only
  EXPECT_EQ(Kit().applyCalls, 1);
  EXPECT_GE(Kit().resumeCalls, 1);
  dl.Release(0);
  ASSERT_TRUE(dl.StartWithFilePriorities("/lib", "", "Root", {"a\\b.txt", "A/B.txt"}));
  // A backslash inside a path works as a separator: "a\b.txt" selects the first file.
  EXPECT_EQ(Kit().priorities, (std::vector<int>{1, 0, 1}));
}

TEST_F(BtDownloaderTest, CountWantedMegabytesRoundsEachFileDown) {
  // 1572864 bytes is 1.5 MiB, rounded down to 1; 1048575 bytes rounds down to 0.
  EXPECT_EQ(CountWantedMegabytes("/t/game.torrent", "Root", {"a/b.txt"}), 1);
  EXPECT_EQ(CountWantedMegabytes("/t/game.torrent", "Root", {"c.bin"}), 0);
  // 1 + 0 + 0 for the one-byte file gives 1.
  EXPECT_EQ(CountWantedMegabytes("/t/game.torrent", "Root", {"a/b.txt", "c.bin", "A/B.txt"}), 1);
  // A torrent the kit does not know counts as 0.
  EXPECT_EQ(CountWantedMegabytes("/t/missing.torrent", "Root", {"a/b.txt"}), 0);
  EXPECT_TRUE(IsTorrentFileValid("/t/game.torrent"));
  EXPECT_FALSE(IsTorrentFileValid("/t/missing.torrent"));
}

TEST_F(BtDownloaderTest, UpdateKeepsMaximaAndCounts) {
  ASSERT_TRUE(dl.Start("/lib", "", ""));
  auto& info = Kit().info;
  info.downloadRate = 204800;
  info.percentDone = 40;
  SetState(bt::KitState::Downloading);
  info.downloadRate = 1024;
  SetState(bt::KitState::Checking);
  // The maximum keeps 204800 while the current speed drops to 1 for 1024 bytes a second; of the
  // two updates one counts as slow and one as downloading.
  EXPECT_EQ(dl.downloadLog.maxDownloadSpeed, 204800u);
  EXPECT_EQ(dl.downloadLog.downloadSpeed, 1u);
  EXPECT_EQ(dl.downloadLog.slowUpdates, 1u);
  EXPECT_EQ(dl.downloadLog.downloadingUpdates, 1u);
  EXPECT_FLOAT_EQ(dl.GetPercentDone(), 40);
  EXPECT_EQ(dl.GetFileSize(), 3u * 1048576);
}

// The proxy is switched on only after a redirect, above 90 %, and after more
// than 121 updates without progress; Release switches it off again.
TEST_F(BtDownloaderTest, StallWatchMovesSeedsToTheProxy) {
  // The deployment gives a proxy host and credentials but no port; 1080 is what the kit receives.
  Trel::deployment::install(Trel::deployment::from_json(
      R"({"DownloadProxyHost":"proxy.test","DownloadProxyUser":"u","DownloadProxyPassword":"p"})"));
  ASSERT_TRUE(dl.Start("/lib", "", ""));
  Kit().httpSources = {"http://seed/a/"};
  Kit().info.percentDone = 95;
  for (int i = 0; i < 200; ++i) SetState(bt::KitState::Downloading);
  // Far along and stalled, but with no redirect the proxy stays off.
  EXPECT_TRUE(kit->proxyCalls.empty());  // never redirected

  Kit().relocated();
  Kit().info.percentDone = 89;
  for (int i = 0; i < 200; ++i) SetState(bt::KitState::Downloading);
  // Redirected, but 89 % is not near enough to the end.
  EXPECT_TRUE(kit->proxyCalls.empty());  // not near the end

  Kit().info.percentDone = 95;
  // 122 stalled updates at 95 % leave the proxy off; the 123rd switches it on.
  for (int i = 0; i < 122; ++i) SetState(bt::KitState::Downloading);
  EXPECT_TRUE(kit->proxyCalls.empty());
  SetState(bt::KitState::Downloading);
  ASSERT_EQ(kit->proxyCalls.size(), 1u);
  EXPECT_EQ(kit->proxyCalls[0].host, "proxy.test");
  EXPECT_EQ(kit->proxyCalls[0].port, 1080);
  EXPECT_TRUE(DownloadProxyActive());
  // The seeds' HTTP sources are kept as they were.
  EXPECT_EQ(Kit().httpSources, (std::vector<std::string>{"http://seed/a/"}));

  dl.Release(0);
  EXPECT_FALSE(DownloadProxyActive());
  ASSERT_EQ(kit->proxyCalls.size(), 2u);
  // Switching off is a proxy call with an empty host.
  EXPECT_TRUE(kit->proxyCalls[1].host.empty());
  // Empties the deployment again so later tests see no proxy.
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

TEST_F(BtDownloaderTest, HttpErrorsReachTheReportCallback) {
  std::string seen;
  // The kit's HTTP error arrives with its index, file path, URL, message and response in that
  // order.
  dl.errorReportCallback = [&](int index, const char* path, const char* url, const char* msg, const char* resp) {
    seen = std::to_string(index) + "|" + path + "|" + url + "|" + msg + "|" + resp;
  };
  ASSERT_TRUE(dl.Start("/lib", "", ""));
  Kit().httpError({1, "game/c.bin", "http://seed/", "not found", "HTTP/1.1 404"});
  EXPECT_EQ(seen, "1|game/c.bin|http://seed/|not found|HTTP/1.1 404");
}

}  // namespace
