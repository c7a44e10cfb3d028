// A small game made by another program (mktorrent: twelve files of a few
// bytes to a few KiB, all in one 256 KiB piece) through the whole task
// engine on the kit the program starts: created, fetched from an HTTPS nginx
// seed laid out by the seed paths whose certificate comes from the
// deployment's CA (as the platform's do), completed and installed, its
// percent reaching 100.

#include "download/libtorrent_kit.h"
#include "download/tests/peers.h"
#include "download/tests/task_fixture.h"
#include "foundation/deployment.h"
#include "tests/fake_platform/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace dltest;
using namespace std::chrono_literals;
namespace bus = Trel::bus;

TEST(TinyPackage, MktorrentGameOfTwelveTinyFilesDownloadsAndInstalls) {
  tasktest::TaskEnv env;
  ::setenv("XDG_CONFIG_HOME", (env.home / "config").c_str(), 1);
  fake::TestCa ca(env.home, "seed");
  const auto cert = ca.issue("seed", {"localhost"}, {"127.0.0.1"});
  WriteText(env.home / "ravo.json", R"({"CaBundle":")" + ca.ca_file().string() + R"(","BtListenInterface":"127.0.0.1"})");
  Trel::deployment::install(Trel::deployment::from_file(env.home / "ravo.json"));
  bt::install_kit(nullptr);  // the manager starts the program's own kit

  constexpr std::uint64_t kApp = 1000001;
  env.AddPackage(kApp, "StarHarbor", "Star Harbor");
  const PackageRecord package = env.packages[kApp];
  const fs::path source = env.home / "src" / "StarHarbor";
  for (int i = 1; i <= 12; ++i) {
    const fs::path file = source / "data" / ("part" + std::to_string(i) + ".pak");
    if (i % 4 == 0)
      WriteRandomFile(file, static_cast<unsigned>(i) * 500, static_cast<unsigned>(i));
    else
      WriteText(file, "game data " + std::to_string(i) + "\n");
  }
  const fs::path www = env.home / "www";
  const fs::path seedFolder =
      www / "apps" / std::to_string(kApp) / std::to_string(package.packageId) / "unpackaged";
  fs::create_directories(seedFolder);
  fs::copy(source, seedFolder / "StarHarbor", fs::copy_options::recursive);
  NginxOptions https;
  https.certFile = cert.cert_file;
  https.keyFile = cert.key_file;
  Nginx nginx(env.home / "nginx", www, https);
  // The torrent lies where the task's cache keeps it, so no fetch is needed.
  const fs::path torrent = env.library / "download/ceche" / std::to_string(kApp) / "StarHarbor.torrent";
  fs::create_directories(torrent.parent_path());
  ASSERT_EQ(std::system(("mktorrent -o " + torrent.string() + " " + source.string() + " >/dev/null 2>&1").c_str()), 0);

  {
    DownloadTaskManager manager;
    env.platform.seedUrl = nginx.Base() + "/";
    manager.Init(env.Parts());
    ASSERT_TRUE(bt::current_kit());
    manager.StartAfterLogin(false);
    ASSERT_EQ(bus::call<kCreateTask>(env.bus, static_cast<unsigned long long>(kApp), env.library.string(),
                                     std::string()),
              "0");
    auto task = manager.FindTask(kApp);
    ASSERT_TRUE(task);
    float lastPercent = -1;
    const bool installed = env.CycleUntil(manager, [&] {
      lastPercent = task->percent;
      std::lock_guard lock(env.mutex);
      return !env.installs.empty();
    });
    ASSERT_TRUE(installed) << "percent " << lastPercent << " status " << task->status.load() << " kit state "
                           << task->downloadLog.state << "\n"
                           << nginx.Log();
    EXPECT_FLOAT_EQ(task->percent, 100.0f);
    EXPECT_EQ(TreeHashes(env.library / "apps" / "StarHarbor"), TreeHashes(source));
    manager.Shutdown();
  }
  bt::current_kit()->Shutdown();
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

}  // namespace
