// An installed game brought to its next version by a patch, end to end: the
// built Ravo installs version 1.0.0.1 from the fake platform's loose files,
// the platform then publishes 1.0.0.2 as a patch from that package (a tvr
// difference, a new file and a deletion, packed with a password by 7-Zip),
// "/checkappupdate" finds it, "/updateapp" fetches and applies it, and the
// UI hears "/appUpdateFinish" "allSucceed" with the game at the new version;
// a re-check then finds it intact, and after damage finds and repairs it.
// Ravo killed during an update leaves one whole version after its restart.

#include "download/tests/peers.h"
#include "foundation/deployment.h"
#include "platform/process.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "webapi/net_visit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
using fake::Reply;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kApp = 10000777;
constexpr int kPackageA = 7101;
const std::string kPassword = "p\xc3\xa4ss word";
constexpr const char* kProject = "PatchGame";

bool Eventually(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PatchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/7zz", X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
    home_ = dltest::MakeTempDir("patch-e2e");
    for (const char* d : {"client", "home", "run", "library"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "run", fs::perms::owner_all);
    for (const auto& [name, value] : {std::pair{"HOME", "home"}, {"XDG_RUNTIME_DIR", "run"},
                                      {"XDG_DATA_HOME", "home/data"}, {"XDG_CONFIG_HOME", "home/config"}})
      ::setenv(name, (home_ / value).c_str(), 1);
    ::setenv("RAVO_CONFIG", (home_ / "ravo.json").c_str(), 1);
    Trel::deployment::install(Trel::deployment::from_json("{}"));
    // The client's folder: the program and its patch tool beside it.
    for (const auto& [from, to] : {std::pair{RAVO_PROGRAM, "Ravo"}, {TVR_PROGRAM, "tvr"}}) {
      std::error_code ec;
      fs::create_hard_link(from, home_ / "client" / to, ec);
      if (ec) fs::copy_file(from, home_ / "client" / to);
    }
    // The platform's API over HTTPS; its files and seeds over plain HTTP.
    auto platform_in = [&](const char* folder, bool https) {
      fake::Options o;
      o.folder = home_ / folder;
      o.https = https;
      return std::make_unique<fake::FakePlatform>(o);
    };
    api_ = platform_in("api", true);
    files_ = platform_in("files", false);
    api_->on("POST", "/Account/token",
             Reply::json(R"({"resultCode":1,"result":{"token":"tok","ravoId":4294967301,"nick":"N","avatar":"",)"
                         R"("userId":"u1","isdev":0}})"));
    api_->on("GET", "/api/MemberAPI/MemberInfo",
             Reply::json(R"({"resultCode":1,"data":{"memberstate":0,"expirestime":0}})"));
    api_->on("GET", "/Game/app", [this](const fake::Request&) {
      return Reply::json(R"({"resultCode":1,"result":)" + Package(published_) + "}");
    });
    api_->on("GET", "/Game/AppByVersion", [this](const fake::Request& r) {
      return Reply::json(R"({"resultCode":1,"result":)" +
                         Package(r.param("versionName") == "1.0.0.1" ? kPackageA : published_.load()) + "}");
    });
    api_->on("GET", "/Game/publishRecord", [this](const fake::Request&) {
      return Reply::json(R"({"resultCode":1,"result":[)" + Package(published_) + "]}");
    });
    api_->on("GET", "/InfoBox/downloadcontrol", [this](const fake::Request&) {
      return Reply::json(fmt::format(
          R"({{"resultCode":1,"result":{{"downloadSpeed":{{"maxDownloadSpeed":0}},)"
          R"("downloadSource":{{"trackers":[],"http_servers":[{{"name":"main","urls":["{}/"]}}]}}}}}})",
          files_->base_url()));
    });
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      exit_.wait_for(10s);
    }
    api_.reset();
    files_.reset();
    if (!HasFailure() && !home_.empty()) fs::remove_all(home_);
  }

  // The platform's record of version A, or of the patch published last.
  std::string Package(int id) const {
    const bool b = id != kPackageA;
    return fmt::format(
        R"({{"gameId":{},"packageId":{},"projectName":"{}","shortName":"Patch Game","torrentUrl":"{}.torrent",)"
        R"("patchTorrentUrl":"{}","fromPackageId":{},"appVersion":"1.0.0.{}","versionTime":{},)"
        R"("packageSizeMB":1,"installSizeMB":1,"isSelfUpdate":0,"password":"{}"}})",
        kApp, id, kProject, kProject, b ? fmt::format("from_{}_{}.torrent", kPackageA, id) : "", b ? kPackageA : 0,
        b ? 2 : 1, b ? 1700000100 : 1700000000, b ? recordPassword_ : "");
  }

  // Versions A and B of the game; A's loose files and torrent on the seed.
  void MakeVersions(std::uint64_t levelBytes = 2 << 20) {
    const fs::path a = home_ / "make/A" / kProject, b = home_ / "make/B" / kProject;
    dltest::WriteRandomFile(a / "data/level.bin", levelBytes, 7);
    dltest::WriteText(a / "game.sh", "#!/bin/sh\necho A\n");
    dltest::WriteText(a / "old.cfg", "only in A");
    fs::create_directories(b);
    fs::copy(a, b, fs::copy_options::recursive);
    std::string level = dltest::ReadText(b / "data/level.bin");
    for (std::size_t at = 4096; at < level.size(); at += 300'000) level[at] = static_cast<char>(level[at] ^ 0x77);
    dltest::WriteText(b / "data/level.bin", level);
    fs::remove(b / "old.cfg");
    dltest::WriteText(b / "data/extra.dat", "only in B");
    versionA_ = dltest::TreeHashes(a);
    versionB_ = dltest::TreeHashes(b);
    ServeLooseFiles(kPackageA, a);
  }

  void ServeLooseFiles(int id, const fs::path& content) {
    const fs::path seed = files_->files_folder() / "apps" / std::to_string(kApp) / std::to_string(id);
    fs::create_directories(seed / "unpackaged");
    fs::create_directories(seed / "torrent");
    fs::copy(content, seed / "unpackaged" / kProject, fs::copy_options::recursive);
    dltest::MakeTorrent(content, seed / "torrent" / (std::string(kProject) + ".torrent"), 64 * 1024);
  }

  // Publishes B as package `id`, a patch from A packed with `password`;
  // `spoil` may damage the archive before it is served.
  void PublishPatch(int id, const std::string& password,
                    const std::function<void(const fs::path&)>& spoil = nullptr) {
    const fs::path a = home_ / "make/A" / kProject, b = home_ / "make/B" / kProject;
    const std::string from = "from_" + std::to_string(kPackageA);
    const fs::path patch = home_ / "make/patch" / std::to_string(id) / from;
    const fs::path archive = patch / (std::to_string(id) + ".7z");
    // One difference, one unchanged file, one new file and one deletion.
    ASSERT_EQ(platform::start_and_wait({"/usr/bin/env", std::string("TVR=") + TVR_PROGRAM, "SEVEN_ZIP=/usr/bin/7zz",
                                        MAKE_PATCH_PACKAGE, a.string(), b.string(), archive.string(), password},
                                       {}, 60s),
              0);
    if (spoil) spoil(archive);
    const fs::path seed = files_->files_folder() / "apps" / std::to_string(kApp) / std::to_string(id);
    fs::create_directories(seed / "patch");
    fs::create_directories(seed / "torrent");
    fs::copy(patch, seed / "patch" / from, fs::copy_options::recursive);
    dltest::MakeTorrent(patch, seed / "torrent" / fmt::format("from_{}_{}.torrent", kPackageA, id), 64 * 1024);
    ServeLooseFiles(id, b);  // for the files a failed patch leaves behind
    published_ = id;
  }

  void Start() {
    port_ = dltest::FreePort();
    std::ofstream(home_ / "ravo.json") << fmt::format(
        R"({{"LogToStderr":true,"LocalApiPort":{},"TimeScale":0.1,"ApiBaseUrl":"{}/","FallbackApiBaseUrl":"{}/",)"
        R"("MemberServiceUrl":"{}","PackageDownloadUrl":"{}","CaBundle":"{}"}})",
        port_, api_->base_url(), api_->base_url(), api_->base_url(), files_->base_url(), api_->ca_file().string());
    const int out = ::open((home_ / "ravo.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    platform::spawn_options spawn;
    spawn.stdout_fd = out;
    spawn.stderr_to_stdout = true;
    auto ended = std::make_shared<std::promise<int>>();
    exit_ = ended->get_future().share();
    const auto r = platform::spawn({(home_ / "client/Ravo").string()}, spawn);
    ::close(out);
    ASSERT_GT(r.pid, 0);
    pid_ = r.pid;
    platform::child_watcher::instance().watch(r.pid, [ended](bool, int code) { ended->set_value(code); });
    ASSERT_TRUE(Eventually(15s, [&] {
      const std::string tasks = NetVisit().get(Url("/tasks"), "");
      return tasks.starts_with("{") && tasks.find("not available yet") == std::string::npos;
    })) << Log();
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui_.port()) + "}");
    Post("/applibs", fmt::format(R"({{"path":"{}"}})", (home_ / "library").string()));
    ASSERT_NE(Post("/login", R"({"username":"u","password":"p","otp":"","isRememberMe":false,"isAutoLogin":false})")
                  .find("\"resultCode\":1"),
              std::string::npos);
  }

  std::string Url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }
  std::string Post(const std::string& route) {
    std::string reply = Post(route, fmt::format(R"({{"appId":{}}})", kApp));
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }
  std::string Log() const { return dltest::ReadText(home_ / "ravo.err"); }
  fs::path Game() const { return home_ / "library/apps" / kProject; }
  std::string Manifest() const {
    return dltest::ReadText(home_ / "library/apps" / fmt::format("app_{}.manifest", kApp));
  }
  void Install() {
    ASSERT_EQ(Post("/task", fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", kApp,
                                        (home_ / "library").string())),
              "0\n")
        << Log();
    ASSERT_TRUE(Eventually(60s, [&] { return !Pushes("/installAppFinish").empty(); })) << Log();
    ASSERT_EQ(dltest::TreeHashes(Game()), versionA_);
  }
  // The status of the n-th "/recheckAppResult" push (bounded wait).
  int AwaitRecheck(std::size_t n) {
    std::vector<std::string> bodies;
    if (!Eventually(60s, [&] { return (bodies = Pushes("/recheckAppResult")).size() >= n; })) return -1;
    rapidjson::Document d;
    d.Parse(bodies[n - 1].c_str());
    return d.IsObject() && d.HasMember("statusRaw") && d["statusRaw"].IsInt() ? d["statusRaw"].GetInt() : -2;
  }
  // The result of the n-th "/appUpdateFinish" push (bounded wait).
  std::string AwaitUpdateFinish(std::size_t n) {
    std::vector<std::string> bodies;
    if (!Eventually(90s, [&] { return (bodies = Pushes("/appUpdateFinish")).size() >= n; })) return "(none)";
    rapidjson::Document d;
    d.Parse(bodies[n - 1].c_str());
    if (!d.IsObject() || !d["app"].IsObject() || d["app"]["id"].GetUint64() != kApp) return "(not this game)";
    return d["resultCode"].GetString();
  }
  // The bodies of the pushes to one route, in order.
  std::vector<std::string> Pushes(const std::string& route) const {
    std::vector<std::string> bodies;
    for (const auto& push : ui_.pushes())
      if (push.route == route) bodies.push_back(push.body);
    return bodies;
  }

  // Ravo and every process it started, with SIGKILL, as a crash takes them;
  // returns once none of them runs.
  void KillRavo() {
    std::vector<int> doomed{pid_};
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      for (const auto& thread : fs::directory_iterator(fmt::format("/proc/{}/task", doomed[i]), ec_)) {
        std::istringstream children(dltest::ReadText(thread.path() / "children"));
        for (int child; children >> child;) doomed.push_back(child);
      }
    }
    for (int p : doomed) ::kill(p, SIGKILL);
    exit_.wait_for(10s);
    pid_ = -1;
    auto gone = [](int p) {
      const std::string stat = dltest::ReadText(fmt::format("/proc/{}/stat", p));
      const auto state = stat.rfind(") ");
      return state == std::string::npos || stat[state + 2] == 'Z';
    };
    EXPECT_TRUE(Eventually(10s, [&] { return std::all_of(doomed.begin(), doomed.end(), gone); }));
  }

  fs::path home_;
  std::error_code ec_;
  int port_ = 0, pid_ = -1;
  std::shared_future<int> exit_;
  std::unique_ptr<fake::FakePlatform> api_, files_;
  testing_fakes::fake_ui ui_;
  std::atomic<int> published_{kPackageA};
  std::string recordPassword_ = "p\\u00e4ss word";  // as the JSON record spells it
  std::map<std::string, std::string> versionA_, versionB_;
};

TEST_F(PatchEndToEnd, APublishedPatchBringsTheInstalledGameToTheNewVersion) {
  MakeVersions();
  Start();
  Install();
  rapidjson::Document check;
  check.Parse(Post("/checkappupdate").c_str());
  ASSERT_TRUE(check.IsObject()) << Log();
  EXPECT_FALSE(check["hasUpdate"].GetBool()) << "nothing newer is published yet";

  PublishPatch(7102, kPassword);
  check.Parse(Post("/checkappupdate").c_str());
  ASSERT_TRUE(check.IsObject());
  EXPECT_TRUE(check["hasUpdate"].GetBool()) << Log();
  EXPECT_EQ(check["updateCheckResult"].GetInt(), 1);

  ASSERT_EQ(Post("/updateapp"), "0") << Log();
  EXPECT_EQ(AwaitUpdateFinish(1), "allSucceed") << Log();
  EXPECT_EQ(dltest::TreeHashes(Game()), versionB_);
  EXPECT_FALSE(fs::exists(home_ / "library/update/temp" / kProject)) << "the unpacked patch is gone";
  EXPECT_TRUE(Eventually(10s, [&] { return Manifest().find("1.0.0.2") != std::string::npos; }))
      << "the manifest names the new version";
  EXPECT_EQ(Post("/updateapp"), "0") << "up to date: nothing to do";
  check.Parse(Post("/checkappupdate").c_str());
  EXPECT_FALSE(check["hasUpdate"].GetBool());

  // Re-checked against the new version's torrent: intact.
  ASSERT_EQ(Post("/recheckapp"), "0") << Log();
  EXPECT_EQ(AwaitRecheck(1), 7) << Log();
  // One byte changed in one file, another file deleted: found, then repaired.
  std::string level = dltest::ReadText(Game() / "data/level.bin");
  level[level.size() / 2] = static_cast<char>(level[level.size() / 2] ^ 1);
  dltest::WriteText(Game() / "data/level.bin", level);
  fs::remove(Game() / "game.sh");
  ASSERT_EQ(Post("/recheckapp"), "0") << Log();
  EXPECT_EQ(AwaitRecheck(2), 8) << Log();
  ASSERT_EQ(Post("/repairapp"), "0") << Log();
  EXPECT_EQ(AwaitUpdateFinish(2), "allSucceed") << Log();
  EXPECT_EQ(dltest::TreeHashes(Game()), versionB_);
  EXPECT_EQ(Post("/repairapp"), "9") << "nothing left to repair";
}

// Patches that cannot be applied: the game stays whole at version A; a game
// file the patch cannot apply to is fetched at version B afterwards.
TEST_F(PatchEndToEnd, FailedPatchesLeaveOneWholeVersion) {
  MakeVersions();
  Start();
  Install();
  struct Case {
    const char* name;
    std::string password;
    std::function<void(const fs::path&)> spoil;
    const char* result;
  };
  const Case cases[] = {
      {"a corrupt archive", kPassword,
       [](const fs::path& archive) {
         std::string bytes = dltest::ReadText(archive);
         for (std::size_t at = 64; at < bytes.size(); at += 97) bytes[at] = static_cast<char>(bytes[at] ^ 0x3c);
         dltest::WriteText(archive, bytes);
       },
       "unzipFailed"},
      {"the wrong password", "not the password", nullptr, "unzipFailed"},
  };
  std::size_t pushes = 0;
  int id = 7200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishPatch(++id, c.password, c.spoil);
    ASSERT_EQ(Post("/updateapp"), "0") << Log();
    EXPECT_EQ(AwaitUpdateFinish(++pushes), c.result) << Log();
    EXPECT_EQ(dltest::TreeHashes(Game()), versionA_);
    EXPECT_NE(Manifest().find("1.0.0.1"), std::string::npos);
    // The failed update is gone from the list: the next one may start.
    EXPECT_TRUE(Eventually(10s, [&] {
      rapidjson::Document tasks;
      tasks.Parse(NetVisit().get(Url("/tasks"), "").c_str());
      return tasks.IsObject() && tasks["updateTasks"].Empty();
    }));
  }
  EXPECT_NE(dltest::ReadText(home_ / "home/data/Ravo/userdata/update.log").find("Unzip Error, exec:1"), std::string::npos);

  // A game file gone: its difference fails, the rest applies, and the file
  // is fetched at the new version.
  fs::remove(Game() / "data/level.bin");
  PublishPatch(++id, kPassword);
  ASSERT_EQ(Post("/updateapp"), "0") << Log();
  EXPECT_EQ(AwaitUpdateFinish(++pushes), "hasFileFailed") << Log();
  EXPECT_FALSE(fs::exists(home_ / "library/update/temp" / kProject)) << "the unpacked patch is gone";
  EXPECT_EQ(AwaitUpdateFinish(++pushes), "allSucceed") << Log();
  EXPECT_EQ(dltest::TreeHashes(Game()), versionB_);
  EXPECT_TRUE(Eventually(10s, [&] { return Manifest().find("1.0.0.2") != std::string::npos; }));
}

// Ravo killed (with the tools it runs) at a point of an update by patch,
// then started again: once it settles by itself, the game and its manifest
// are all version A or all version B, never a mix. (Kills while the renames
// are committed, too short a time to aim at from here, are the patch job's
// own test.)
struct KillPoint {
  const char* name;
  const char* reached;  // a status "/tasks" shows
  std::chrono::milliseconds after;
};
const KillPoint kKillPoints[] = {
    {"unpacking", "taskPatchUnziping", 0ms},
    {"applying", "taskPatchInstalling", 0ms},
    {"applying_later", "taskPatchInstalling", 60ms},
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class PatchKillEndToEnd : public PatchEndToEnd, public testing::WithParamInterface<KillPoint> {};

TEST_P(PatchKillEndToEnd, AKilledUpdateLeavesOneWholeVersion) {
  const KillPoint& point = GetParam();
  MakeVersions(24 << 20);  // a difference that takes tvr a while to apply
  Start();
  Install();
  PublishPatch(7102, kPassword);
  auto reached = [&] {
    if (!Pushes("/appUpdateFinish").empty()) {
      std::cout << "the update ended before the point was seen\n";
      return true;
    }
    return NetVisit().get(Url("/tasks"), "").find(point.reached) != std::string::npos;
  };
  ASSERT_EQ(Post("/updateapp"), "0") << Log();
  // Looked at often: the patch's steps take milliseconds.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!reached() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(point.after);
  KillRavo();

  Start();
  const auto settled = [&] {
    const auto tree = dltest::TreeHashes(Game());
    return !fs::exists(home_ / "library/apps" / (std::string(".") + kProject + ".patching")) &&
           (tree == versionA_ || tree == versionB_);
  };
  ASSERT_TRUE(Eventually(30s, settled)) << "a mix of versions\n" << Log();
  const bool atB = dltest::TreeHashes(Game()) == versionB_;
  std::cout << "killed at " << point.name << ": the game is at version " << (atB ? "B" : "A") << "\n";
  EXPECT_TRUE(Eventually(10s, [&] { return Manifest().find(atB ? "1.0.0.2" : "1.0.0.1") != std::string::npos; }))
      << "the manifest names the version the files are at";
}

INSTANTIATE_TEST_SUITE_P(Points, PatchKillEndToEnd, testing::ValuesIn(kKillPoints),
                         [](const testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
