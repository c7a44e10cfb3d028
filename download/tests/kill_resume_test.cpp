// kill -9 of a BitTorrent download in the middle, twice, then a start on the
// same status file: it goes on from the pieces on disk, the status file is
// whole after every kill, and the seed serves little more than the package.

#include "download/tests/peers.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace dltest;
using namespace std::chrono_literals;

double LastProgress(const std::string& log) {
  auto at = log.rfind("progress ");
  return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 9);
}

TEST(KillResume, BitTorrentDownloadGoesOnFromThePiecesOnDisk) {
  TempDir tmp("kill");
  const fs::path content = tmp.path / "src" / "game";
  const std::uint64_t package = 24 * 1048576 + 5;
  WriteRandomFile(content / "big.bin", 20 * 1048576, 11);
  WriteRandomFile(content / "sub" / "more.bin", 4 * 1048576 + 5, 12);
  const fs::path www = tmp.path / "www";
  fs::create_directories(www / "seed");
  fs::copy(content, www / "seed" / "game", fs::copy_options::recursive);
  MakeTorrent(content, tmp.path / "game.torrent", 512 * 1024);
  NginxOptions slow;
  slow.extra = "limit_rate 3m;";
  Nginx nginx(tmp.path / "nginx", www, slow);

  const fs::path save = tmp.path / "save", status = tmp.path / "st" / "123.status";
  auto run = [&](const std::string& log) {
    return std::make_unique<Child>(std::vector<std::string>{DriverPath().string(), "bt",
                                                            (tmp.path / "game.torrent").string(), save.string(),
                                                            status.string(), "--seed", nginx.Base() + "/seed/"},
                                   tmp.path / log);
  };
  double progress = 0;
  for (int round = 0; round < 2; ++round) {
    const std::string log = "driver" + std::to_string(round) + ".log";
    auto driver = run(log);
    const double target = 25.0 * (round + 1);
    ASSERT_TRUE(WaitFor([&] { return LastProgress(ReadText(tmp.path / log)) > target && fs::exists(status); }, 60s))
        << ReadText(tmp.path / log);
    driver->Kill(SIGKILL);
    // The status file is whole: libtorrent reads it back.
    auto bytes = ReadText(status);
    lt::error_code ec;
    auto atp = lt::read_resume_data(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(atp.have_pieces.empty() && atp.verified_pieces.empty() && atp.unfinished_pieces.empty());
    progress = LastProgress(ReadText(tmp.path / log));
  }
  ASSERT_GT(progress, 50.0);
  // nginx logs a cut transfer once it notices the peer is gone: let the
  // killed run's requests reach the log before counting.
  std::string seen;
  WaitFor([&] { std::this_thread::sleep_for(1s); auto now = nginx.Log(); return std::exchange(seen, now) == now; }, 15s);
  const std::uint64_t sentBefore = nginx.BytesSent();
  auto driver = run("driver-last.log");
  ASSERT_EQ(driver->Wait(), 0) << ReadText(tmp.path / "driver-last.log");
  // It did not start from nothing: well over a third came from disk.
  EXPECT_LT(nginx.BytesSent() - sentBefore, package * 2 / 3) << nginx.Log();
  EXPECT_EQ(TreeHashes(save / "game"), TreeHashes(content));
  EXPECT_LT(nginx.BytesSent(), package + 64 * 1048576);
  EXPECT_LT(nginx.BytesSent(), package + package / 2) << "the seed served the package again";
}

}  // namespace
