// The BitTorrent downloader on the libtorrent kit against real peers on
// loopback: nginx as HTTP seed (laid out by the seed paths), the fake
// platform's download-control reply, mktorrent, aria2c and opentracker.

#include "download/bit_torrent_downloader.h"
#include "download/download_nodes.h"
#include "download/libtorrent_kit.h"
#include "download/tests/peers.h"
#include "tests/fake_platform/test_ca.h"
#include "webapi/tests/platform_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace dltest;
using namespace std::chrono_literals;

constexpr std::uint64_t kApp = 123;
constexpr std::int64_t kPackage = 456;

class KitTest : public webapi_test::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    dir = folder_ / "dl";
    content = dir / "src" / "game";
    WriteRandomFile(content / "a.bin", 3 * 1048576 + 123, 1);
    WriteRandomFile(content / "sub" / "b.bin", 1048576, 2);
    WriteText(content / "sub" / "deep" / "c.txt", "small file\n");
    www = dir / "www";
    seedFolder = www / "apps" / std::to_string(kApp) / std::to_string(kPackage) / "unpackaged";
    fs::create_directories(seedFolder);
    fs::copy(content, seedFolder / "game", fs::copy_options::recursive);
    torrent = dir / "game.torrent";
    MakeTorrent(content, torrent, 256 * 1024);

    bt::KitSettings s;
    s.listenInterface = "127.0.0.1";
    kit = std::make_shared<bt::LibtorrentKit>(s);
    previous = bt::install_kit(kit);
  }
  void TearDown() override {
    downloads.clear();
    kit->Shutdown();
    bt::install_kit(previous);
    PlatformTest::TearDown();
  }

  BitTorrentDownLoader& NewDownload() {
    downloads.push_back(std::make_unique<BitTorrentDownLoader>());
    downloads.back()->sourcePath = torrent.string();
    downloads.back()->SetTiming({20ms, 200});
    return *downloads.back();
  }

  SeedTarget Target(const std::set<std::string>& seeds) {
    SeedTarget t;
    t.appId = kApp;
    t.packageId = kPackage;
    t.type = 0;
    t.seedServers = seeds;
    return t;
  }

  // Updates once every 50 ms until CheckState answers `want` (or time runs out).
  static bool RunUntil(BitTorrentDownLoader& d, int want, std::chrono::milliseconds limit = 90s) {
    return WaitFor(
        [&] {
          d.Update();
          return d.CheckState(false) == want;
        },
        limit);
  }

  std::map<std::string, std::string> SourceHashes() { return TreeHashes(content); }

  fs::path dir, content, www, seedFolder, torrent;
  std::shared_ptr<bt::LibtorrentKit> kit;
  std::shared_ptr<bt::Kit> previous;
  std::vector<std::unique_ptr<BitTorrentDownLoader>> downloads;
};

// The platform names the seed server; the download takes the seed paths and
// the files come out byte for byte, under the task's root folder name, for
// our torrent and for one made by mktorrent.
TEST_F(KitTest, MultiFilePackageFromNginxSeedsNamedByDownloadControl) {
  Nginx nginx(dir / "nginx", www);
  api_->on("GET", "/InfoBox/downloadcontrol",
           fake::Reply::json(R"({"resultCode":1,"result":{"downloadSpeed":{"maxDownloadSpeed":0},)"
                             R"("downloadSource":{"trackers":[],"http_servers":[{"name":"main","urls":[")" +
                             nginx.Base() + R"(/"]}]}}})"));
  DownloadNodes nodes;
  ASSERT_TRUE(RequestDownloadServersEx(nodes, kApp));

  ASSERT_EQ(std::system(("mktorrent -l 18 -o " + (dir / "mk.torrent").string() + " " + content.string() + " >/dev/null 2>&1").c_str()), 0);
  for (const auto& file : {torrent, dir / "mk.torrent"}) {
    SCOPED_TRACE(file.string());
    auto& d = NewDownload();
    d.sourcePath = file.string();
    const fs::path save = dir / ("save-" + file.stem().string());
    ASSERT_TRUE(d.Start(save.c_str(), (save / "1.status").c_str(), "Root"));
    AddSources(nodes, d, Target(nodes.GetServerSet()));
    EXPECT_EQ(kit->GetHttpSources(d.GetHandle()),
              std::vector<std::string>{nginx.Base() + "/apps/123/456/unpackaged/"});
    d.Resume();
    ASSERT_TRUE(RunUntil(d, 2)) << d.GetPercentDone();
    EXPECT_EQ(TreeHashes(save / "Root"), SourceHashes());
    EXPECT_EQ(d.GetFileSize(), 4u * 1048576 + 123 + 11);
    d.Release(1);
    EXPECT_FALSE(fs::exists(save / "1.status"));  // a finished download drops its status
  }
}

// The same torrent (one info hash, another copy of the file, another folder)
// never rides on a live downloader: refused while the first holds it, then
// downloaded whole from the seed into its own folder.
TEST_F(KitTest, OneTorrentRunsInOneDownloaderAtATime) {
  Nginx nginx(dir / "nginx", www);
  const fs::path copy = dir / "republished.torrent";
  fs::copy_file(torrent, copy);
  auto& first = NewDownload();
  ASSERT_TRUE(first.Start((dir / "one").c_str(), "", "First"));
  AddSources({}, first, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(first, 2));
  const std::uint64_t once = nginx.BytesSent();
  auto& second = NewDownload();
  second.sourcePath = copy.string();
  EXPECT_FALSE(second.Start((dir / "two").c_str(), "", "Second")) << "the first still seeds it";
  EXPECT_FALSE(second.IsStarted());
  first.Release(1);
  ASSERT_TRUE(second.Start((dir / "two").c_str(), "", "Second"));
  AddSources({}, second, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(second, 2));
  EXPECT_EQ(TreeHashes(dir / "two" / "Second"), SourceHashes());
  EXPECT_EQ(TreeHashes(dir / "one" / "First"), SourceHashes());
  EXPECT_GE(nginx.BytesSent() - once, fs::file_size(content / "a.bin")) << "the second came from the seed";
}

// A package of one file in a folder (a 7z package, or mktorrent's torrent
// of such a folder) comes from "<seed>/<name>/<file>" like every other.
TEST_F(KitTest, OneFileInAFolderUsesTheSameSeedLayout) {
  const fs::path solo = dir / "solo" / "pack";
  WriteRandomFile(solo / "data 1.7z", 700000, 7);
  fs::create_directories(seedFolder / "pack");
  fs::copy(solo / "data 1.7z", seedFolder / "pack" / "data 1.7z");
  ASSERT_EQ(std::system(("mktorrent -l 16 -o " + (dir / "solo.torrent").string() + " " + solo.string() +
                         " >/dev/null 2>&1").c_str()), 0);
  Nginx nginx(dir / "nginx", www);
  auto& d = NewDownload();
  d.sourcePath = (dir / "solo.torrent").string();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), "", ""));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(d, 2)) << nginx.Log();
  EXPECT_EQ(Sha256(dir / "save" / "pack" / "data 1.7z"), Sha256(solo / "data 1.7z"));
  EXPECT_EQ(kit->GetHttpSources(d.GetHandle()), std::vector<std::string>{nginx.Base() + "/apps/123/456/unpackaged/"});
}

// Only the chosen file is fetched: the pieces it shares with files left out
// (kept in libtorrent's part file) pass their hash like the others, and the
// chosen file comes out whole.
TEST_F(KitTest, ChosenFileComesWholeBesideFilesLeftOut) {
  Nginx nginx(dir / "nginx", www);
  auto& d = NewDownload();
  ASSERT_TRUE(d.StartWithFilePriorities((dir / "save").c_str(), (dir / "1.status").c_str(), "Root", {"sub/b.bin"}));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(d, 2)) << d.GetPercentDone();
  EXPECT_EQ(Sha256(dir / "save" / "Root" / "sub" / "b.bin"), Sha256(content / "sub" / "b.bin"));
  EXPECT_LT(nginx.BytesSent(), 2u * 1048576) << nginx.Log();  // b.bin and the two pieces at its ends, not the package
  const fs::path left = dir / "save" / "Root" / "a.bin";
  EXPECT_TRUE(!fs::exists(left) || Sha256(left) != Sha256(content / "a.bin"));
}

TEST_F(KitTest, PauseStopsTheSeedAndResumeCompletes) {
  Nginx nginx(dir / "nginx", www);
  kit->SetDownloadSpeedLimit(512 * 1024);
  auto& d = NewDownload();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), (dir / "1.status").c_str(), ""));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(WaitFor([&] { d.Update(); return d.GetPercentDone() > 5; }, 60s));
  d.Pause();
  EXPECT_TRUE(d.IsPaused());
  std::this_thread::sleep_for(1500ms);  // requests already in flight end
  const auto before = nginx.Log();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(nginx.Log(), before);
  d.Update();
  EXPECT_EQ(d.downloadLog.state, static_cast<int>(bt::KitState::Paused));
  EXPECT_EQ(d.CheckState(false), 1);

  kit->SetDownloadSpeedLimit(0);
  d.Resume();
  ASSERT_TRUE(RunUntil(d, 2));
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
}

// The change listener hears a download reach its end, when the downloader
// already reports it finished; once cleared it is not called again.
TEST_F(KitTest, ChangeListenerHearsADownloadFinish) {
  Nginx nginx(dir / "nginx", www);
  std::atomic<int> heard{0};
  std::atomic<int> stateWhenHeard{-1};
  std::atomic<bool> first{true};
  BitTorrentDownLoader* watched = nullptr;
  // The state is kept before the count says a call came: the test thread
  // reads it as soon as it sees the count.
  kit->SetChangeListener([&] {
    if (first.exchange(false)) stateWhenHeard = static_cast<int>(kit->GetState(watched->GetHandle()));
    ++heard;
  });
  auto& d = NewDownload();
  watched = &d;
  ASSERT_TRUE(d.Start((dir / "save").c_str(), (dir / "1.status").c_str(), ""));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(WaitFor([&] { return heard > 0; }, 90s));
  EXPECT_EQ(stateWhenHeard, static_cast<int>(bt::KitState::Seeding));
  d.Update();
  EXPECT_EQ(d.CheckState(false), 2);
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
  kit->SetChangeListener({});
  const int before = heard;
  d.Release(1);
  auto& again = NewDownload();
  ASSERT_TRUE(again.Start((dir / "save2").c_str(), (dir / "2.status").c_str(), ""));
  AddSources({}, again, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(again, 2));
  EXPECT_EQ(heard, before);
}

// Release(0) keeps a status file; a new downloader on it goes on from the
// pieces on disk instead of fetching the package again.
TEST_F(KitTest, StatusFileLetsASecondStartGoOn) {
  Nginx nginx(dir / "nginx", www);
  kit->SetDownloadSpeedLimit(1024 * 1024);
  const fs::path status = dir / "status" / "123.status";
  const std::uint64_t package = 4 * 1048576 + 134;
  double verifiedFirst = 0;  // percent of the package verified on disk at the release
  {
    auto& d = NewDownload();
    ASSERT_TRUE(d.Start((dir / "save").c_str(), status.c_str(), ""));
    AddSources({}, d, Target({nginx.Base()}));
    ASSERT_TRUE(WaitFor([&] { d.Update(); return d.GetPercentDone() > 40; }, 60s));
    d.Release(0);
    verifiedFirst = d.GetPercentDone();
    ASSERT_TRUE(fs::exists(status));
  }
  // What nginx sent includes what was still in the socket at the release:
  // a web seed asks for long ranges, and a limited download reads them slowly.
  const auto sentFirst = nginx.BytesSent();
  kit->SetDownloadSpeedLimit(0);
  auto& d = NewDownload();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), status.c_str(), ""));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(d, 2));
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
  // The second start fetches what was missing (and the piece in progress), not the package.
  const auto missing = static_cast<std::uint64_t>(static_cast<double>(package) * (100 - verifiedFirst) / 100);
  EXPECT_LT(nginx.BytesSent() - sentFirst, missing + 512 * 1024) << verifiedFirst << "% verified at the release";
  EXPECT_LT(nginx.BytesSent(), 2 * package) << "the seed served the package twice";
}

// One seed serves a corrupted piece: it fails its hash, comes again from the
// good seed, and the files match. With the corrupt seed alone the download
// never reports completion.
TEST_F(KitTest, CorruptSeedIsOutvotedAndNeverCompletesAlone) {
  const fs::path badWww = dir / "bad";
  fs::copy(www, badWww, fs::copy_options::recursive);
  {
    std::fstream f(badWww / "apps/123/456/unpackaged/game/a.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300 * 1024);
    f.write("CORRUPTED", 9);
  }
  Nginx bad(dir / "nginx-bad", badWww);
  {
    auto& d = NewDownload();
    ASSERT_TRUE(d.Start((dir / "alone").c_str(), "", ""));
    AddSources({}, d, Target({bad.Base()}));
    std::this_thread::sleep_for(8s);
    d.Update();
    EXPECT_NE(d.CheckState(false), 2);
    EXPECT_LT(d.GetPercentDone(), 100.0f);
    d.Release(2);
  }
  Nginx good(dir / "nginx", www);
  auto& d = NewDownload();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), "", ""));
  AddSources({}, d, Target({bad.Base(), good.Base()}));
  ASSERT_TRUE(RunUntil(d, 2));
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
}

TEST_F(KitTest, MissingSeedReachesTheHttpErrorCallback) {
  Nginx nginx(dir / "nginx", www);
  auto& d = NewDownload();
  std::mutex m;
  std::vector<std::string> urls;
  d.errorReportCallback = [&](int, const char*, const char* url, const char* msg, const char*) {
    std::lock_guard lock(m);
    urls.push_back(std::string(url) + " " + msg);
  };
  ASSERT_TRUE(d.Start((dir / "save").c_str(), "", ""));
  auto target = Target({nginx.Base()});
  target.packageId = 999;  // nothing under that path: 404
  AddSources({}, d, target);
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return !urls.empty(); }, 30s));
  std::lock_guard lock(m);
  EXPECT_NE(urls[0].find(nginx.Base() + "/apps/123/999/unpackaged/"), std::string::npos) << urls[0];
  EXPECT_NE(urls[0].find("404"), std::string::npos) << urls[0];
}

// A check of an installed copy finds the damaged piece; a download of that
// piece alone and its replacement repair the copy.
TEST_F(KitTest, RecheckFindsADamagedPieceAndReplacementRepairsIt) {
  Nginx nginx(dir / "nginx", www);
  const fs::path install = dir / "install";
  fs::create_directories(install);
  fs::copy(content, install / "game", fs::copy_options::recursive);
  {
    std::fstream f(install / "game" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300 * 1024);  // inside piece 1 (256 KiB pieces)
    f.write("DAMAGED", 7);
  }
  std::vector<std::uint8_t> map;
  {
    auto& check = NewDownload();
    check.startPaused = 1;
    ASSERT_TRUE(check.Start(install.c_str(), "", ""));
    ASSERT_TRUE(WaitFor([&] { return kit->GetPieceStatus(check.GetHandle()).has_value(); }, 30s));
    map = *kit->GetPieceStatus(check.GetHandle());
    EXPECT_TRUE(check.IsPaused());
    check.Release(0);
  }
  ASSERT_EQ(static_cast<int>(map.size()), 17);
  for (std::size_t i = 0; i < map.size(); ++i) EXPECT_EQ(map[i], i == 1 ? 0 : 1) << i;

  auto& repair = NewDownload();
  ASSERT_TRUE(repair.StartPieceDownload((dir / "update").c_str(), map));
  AddSources({}, repair, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(repair, 2));
  EXPECT_LT(nginx.BytesSent(), 2u * 1048576);  // one piece, not the package
  ASSERT_TRUE(repair.ReplacePieces(install.c_str(), {1}));
  ASSERT_TRUE(WaitFor([&] { repair.Update(); return repair.CheckState(false) != 1; }, 30s));
  EXPECT_EQ(repair.CheckState(false), 3);
  repair.Update();  // the progress is read by the update after the end, as the caller polls it
  EXPECT_FLOAT_EQ(repair.stallTicks, 1.0f);
  EXPECT_EQ(TreeHashes(install), TreeHashes(content.parent_path()));
  // A piece the download does not have is asked for again.
  ASSERT_TRUE(repair.ReplacePieces(install.c_str(), {5}));
  ASSERT_TRUE(WaitFor([&] { return repair.CheckState(false) != 1; }, 30s));
  EXPECT_EQ(repair.CheckState(false), 2);
}

// A small game made by mktorrent: twelve files of a few bytes to a few KiB
// in one piece (mktorrent's 256 KiB pieces). It completes from an nginx
// seed, from an aria2c peer found through the tracker, from both, started
// paused and resumed, and when the files are already on disk; the percent
// reaches 100 in every case.
TEST_F(KitTest, TinyMktorrentPackageCompletesFromEverySource) {
  const fs::path tiny = dir / "tiny" / "StarHarbor";
  for (int i = 1; i <= 12; ++i) {
    if (i % 3 == 0)
      WriteRandomFile(tiny / "data" / ("part" + std::to_string(i) + ".pak"), static_cast<unsigned>(i) * 700, i);
    else
      WriteText(tiny / "data" / ("part" + std::to_string(i) + ".pak"), "game data " + std::to_string(i) + "\n");
  }
  const fs::path tinyWww = dir / "tiny-www";
  fs::create_directories(tinyWww / "apps/123/456/unpackaged");
  fs::copy(tiny, tinyWww / "apps/123/456/unpackaged/StarHarbor", fs::copy_options::recursive);
  Nginx nginx(dir / "nginx", tinyWww);

  const fs::path trackerDir = dir / "tracker";
  fs::create_directories(trackerDir);
  const int trackerPort = FreePort();
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  const fs::path mk = dir / "tiny.torrent";
  ASSERT_EQ(std::system(("mktorrent -a " + announce + " -o " + mk.string() + " " + tiny.string() +
                         " >/dev/null 2>&1").c_str()), 0);
  WriteText(trackerDir / "wl.txt", InfoHashHex(mk) + "\n");
  Child tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P",
                 std::to_string(trackerPort), "-d", trackerDir.string(), "-w", "wl.txt"},
                dir / "tracker.log");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(trackerPort); }, 10s));
  Child seeder({"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                "--enable-peer-exchange=false", "--bt-tracker=" + announce, "--listen-port=" + std::to_string(FreePort()),
                "--interface=127.0.0.1", "--dir=" + tiny.parent_path().string(), "--seed-ratio=0.0",
                "--bt-tracker-interval=1", "--console-log-level=warn", "--summary-interval=0", "--no-conf=true", "-V",
                mk.string()},
               dir / "aria-seed.log");
  const auto source = TreeHashes(tiny);
  ASSERT_EQ(source.size(), 12u);
  ASSERT_TRUE(WaitForSeedAtTracker(trackerPort, mk, 60s)) << ReadText(dir / "aria-seed.log");

  struct Case {
    const char* name;
    bool seed, tracker, paused, onDisk;
  } cases[] = {
      {"nginx seed", true, false, false, false},
      {"aria2c peer", false, true, false, false},
      {"seed and peer", true, true, false, false},
      {"started paused", true, false, true, false},
      {"already on disk", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path save = dir / "tiny-save" / c.name;
    if (c.onDisk) {
      fs::create_directories(save / "StarHarbor");
      fs::copy(tiny, save / "StarHarbor", fs::copy_options::recursive);
    }
    auto& d = NewDownload();
    d.sourcePath = mk.string();
    d.startPaused = c.paused ? 1 : 0;
    ASSERT_TRUE(d.Start(save.c_str(), (save / "1.status").c_str(), "StarHarbor"));
    DownloadNodes nodes;
    if (c.tracker) nodes.trackers = {announce};
    AddSources(nodes, d, Target(c.seed ? std::set<std::string>{nginx.Base()} : std::set<std::string>{}));
    d.Resume();
    ASSERT_TRUE(RunUntil(d, 2, 60s)) << d.GetPercentDone() << " state " << d.downloadLog.state << "\n"
                                     << nginx.Log() << ReadText(dir / "aria-seed.log");
    EXPECT_FLOAT_EQ(d.GetPercentDone(), 100.0f);
    EXPECT_EQ(TreeHashes(save / "StarHarbor"), source);
    d.Release(1);
  }
}

// An HTTPS seed whose certificate comes from the deployment's own CA (as
// the platform's servers do): without that CA the seed is refused, the
// HTTP-error callback says so and nothing completes; a kit given the CA
// fetches the package from it.
TEST_F(KitTest, HttpsSeedIsTrustedThroughTheDeploymentCa) {
  fake::TestCa ca(dir, "seed");
  const auto cert = ca.issue("seed", {"localhost"}, {"127.0.0.1"});
  NginxOptions o;
  o.certFile = cert.cert_file;
  o.keyFile = cert.key_file;
  Nginx nginx(dir / "nginx", www, o);
  {
    auto& d = NewDownload();
    std::atomic<int> errors{0};
    d.errorReportCallback = [&](int, const char*, const char*, const char*, const char*) { ++errors; };
    ASSERT_TRUE(d.Start((dir / "untrusted").c_str(), "", ""));
    AddSources({}, d, Target({nginx.Base()}));
    EXPECT_TRUE(WaitFor([&] { return errors > 0; }, 30s));
    d.Update();
    EXPECT_NE(d.CheckState(false), 2);
    EXPECT_EQ(nginx.BytesSent(), 0u);
    d.Release(2);
  }
  kit->Shutdown();
  bt::KitSettings s;
  s.listenInterface = "127.0.0.1";
  s.caBundle = ca.ca_file().string();
  kit = std::make_shared<bt::LibtorrentKit>(s);
  bt::install_kit(kit);
  auto& d = NewDownload();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), "", ""));
  AddSources({}, d, Target({nginx.Base()}));
  ASSERT_TRUE(RunUntil(d, 2)) << nginx.Log();
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
}

// aria2c seeds the package and is found through opentracker; the engine
// fetches it from that peer alone. Then aria2c downloads it from the engine.
TEST_F(KitTest, InteroperatesWithAria2ThroughOpentracker) {
  const fs::path trackerDir = dir / "tracker";
  fs::create_directories(trackerDir);
  WriteText(trackerDir / "wl.txt", InfoHashHex(torrent) + "\n");
  const int trackerPort = FreePort();
  Child tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P",
                 std::to_string(trackerPort), "-d", trackerDir.string(), "-w", "wl.txt"},
                dir / "tracker.log");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(trackerPort); }, 10s));
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  auto aria = [&](const std::string& folder, const std::string& log, bool seed) {
    std::vector<std::string> argv = {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false", "--bt-tracker=" + announce,
                                     "--listen-port=" + std::to_string(FreePort()), "--interface=127.0.0.1",
                                     "--dir=" + folder, "--seed-ratio=0.0", "--bt-tracker-interval=1",
                                     "--console-log-level=warn", "--summary-interval=0", "--no-conf=true"};
    if (seed) argv.push_back("-V");
    argv.push_back(torrent.string());
    return std::make_unique<Child>(argv, dir / log);
  };
  auto seeder = aria((dir / "src").string(), "aria-seed.log", true);
  ASSERT_TRUE(WaitForSeedAtTracker(trackerPort, torrent, 60s)) << ReadText(dir / "aria-seed.log");

  DownloadNodes nodes;
  nodes.trackers = {announce};
  auto& d = NewDownload();
  ASSERT_TRUE(d.Start((dir / "save").c_str(), "", ""));
  AddSources(nodes, d, Target({}));
  ASSERT_TRUE(RunUntil(d, 2)) << d.GetPercentDone() << ReadText(dir / "aria-seed.log");
  EXPECT_EQ(TreeHashes(dir / "save" / "game"), SourceHashes());
  EXPECT_EQ(d.downloadLog.counters[2], 0u);  // nothing came from an HTTP seed
  seeder.reset();

  // The engine now seeds; aria2c fetches from it.
  auto leecher = aria((dir / "leech").string(), "aria-leech.log", false);
  ASSERT_TRUE(WaitFor([&] { return TreeHashes(dir / "leech" / "game") == SourceHashes(); }, 90s))
      << ReadText(dir / "aria-leech.log");
}

// Torrents from outside that must not start a download: refused whole, with
// nothing written outside the save folder.
TEST_F(KitTest, HostileTorrentsAreRefused) {
  auto bencoded = [&](const std::string& name, const std::string& body) {
    WriteText(dir / name, body);
    return (dir / name).string();
  };
  const std::string pieces20(20, 'x');
  auto multi = [&](const std::string& pathList) {
    return "d4:infod5:filesld6:lengthi10e4:path" + pathList + "ee4:name4:game12:piece lengthi16384e6:pieces20:" +
           pieces20 + "ee";
  };
  std::string deep(100000, 'l');
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a torrent at all"},
      {"deep", deep},
      {"truncated", multi("l3:abce").substr(0, 40)},
      {"symlink", "d4:infod5:filesld4:attr1:l6:lengthi0e4:pathl1:ae12:symlink pathl2:..5:etc00ee"
                  "d6:lengthi10e4:pathl1:bee"
                  "e4:name4:game12:piece lengthi16384e6:pieces20:" + pieces20 + "ee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitTorrentDownLoader d;
    d.sourcePath = bencoded(c.name + ".torrent", c.body);
    EXPECT_FALSE(IsTorrentFileValid(d.sourcePath));
    EXPECT_FALSE(d.Start((dir / "hostile").c_str(), "", ""));
  }
  // A huge file is not even read.
  {
    std::ofstream big(dir / "huge.torrent", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(bt::LibtorrentKit::kMaxTorrentBytes) + 1);
    big.put('e');
  }
  EXPECT_FALSE(IsTorrentFileValid((dir / "huge.torrent").string()));

  // Paths that climb out or are absolute, as the torrent gives them (the
  // parser would quietly rewrite them): refused whole, nothing written.
  struct Climb {
    std::string name, body;
  } climbs[] = {
      {"dots", multi("l2:..2:..4:evile")},
      {"absolute", multi("l4:/etc6:passwde")},
      {"backslashes", multi("l10:..\\..\\evile")},
      {"utf-8 path", "d4:infod5:filesld6:lengthi10e4:pathl1:ae10:path.utf-8l2:..4:evileee4:name4:game"
                     "12:piece lengthi16384e6:pieces20:" + pieces20 + "ee"},
      {"name", "d4:infod6:lengthi10e4:name7:../evil12:piece lengthi16384e6:pieces20:" + pieces20 + "ee"},
  };
  for (const auto& c : climbs) {
    SCOPED_TRACE(c.name);
    BitTorrentDownLoader d;
    d.sourcePath = bencoded("climb.torrent", c.body);
    EXPECT_FALSE(IsTorrentFileValid(d.sourcePath));
    EXPECT_FALSE(d.Start((dir / "jail" / "save").c_str(), "", ""));
  }
  // A name that only looks like one stays a name.
  BitTorrentDownLoader dotted;
  dotted.sourcePath = bencoded("dotted.torrent", multi("l6:..evile"));
  EXPECT_TRUE(IsTorrentFileValid(dotted.sourcePath));
  EXPECT_FALSE(fs::exists(dir / "jail" / "evil"));
  EXPECT_FALSE(fs::exists(dir / "evil"));
  // A root name must be one plain folder name.
  for (const char* root : {"../up", "a/b", "..", "."}) {
    BitTorrentDownLoader d;
    d.sourcePath = torrent.string();
    EXPECT_FALSE(d.Start((dir / "save").c_str(), "", root)) << root;
  }
}

// A status file that is garbage, of another torrent, or huge is ignored: the
// download starts from the files on disk.
TEST_F(KitTest, BadStatusFilesAreIgnored) {
  Nginx nginx(dir / "nginx", www);
  const fs::path other = dir / "other";
  WriteRandomFile(other / "x.bin", 100000, 9);
  MakeTorrent(other, dir / "other.torrent", 16384);
  {
    BitTorrentDownLoader o;
    o.sourcePath = (dir / "other.torrent").string();
    ASSERT_TRUE(o.Start(dir.c_str(), (dir / "other.status").c_str(), ""));
    ASSERT_TRUE(WaitFor([&] { o.Update(); return o.CheckState(false) == 2; }, 30s));
    o.Release(0);
  }
  ASSERT_TRUE(fs::exists(dir / "other.status"));
  const std::string huge(bt::LibtorrentKit::kMaxTorrentBytes + 1, 'd');
  for (const std::string& body : {std::string("garbage"), ReadText(dir / "other.status"), huge}) {
    WriteText(dir / "bad.status", body);
    auto& d = NewDownload();
    const fs::path save = dir / ("save" + std::to_string(downloads.size()));
    ASSERT_TRUE(d.Start(save.c_str(), (dir / "bad.status").c_str(), ""));
    AddSources({}, d, Target({nginx.Base()}));
    ASSERT_TRUE(RunUntil(d, 2));
    EXPECT_EQ(TreeHashes(save / "game"), SourceHashes());
    d.Release(2);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(save / "game" / "a.bin"); }, 10s));  // mode 2 deletes the files
  }
}

}  // namespace
