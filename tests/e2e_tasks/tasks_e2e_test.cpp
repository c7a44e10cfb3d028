// Download tasks end to end: the built Ravo logs in against the fake
// platform, downloads loose-file packages from an HTTP seed through "/task",
// survives kill -9, queues, pauses, resumes and deletes through the routes,
// and ends with installed games.

#include "tests/e2e_tasks/ravo_session.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/small_volume.h"

#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <random>
#include <sqlite3.h>

using namespace std::chrono_literals;
using fake::Reply;
namespace fs = std::filesystem;
using ravo_session::Parse;
using ravo_session::slurp;
using ravo_session::within;

namespace {

struct Package {
  std::uint64_t appId;
  int packageId;
  std::string project;
  std::string name;
  std::map<std::string, std::string> hashes;  // relative path -> SHA-256
  std::string setup;                          // the platform's "setupExePath": an installer package
};

class TasksEndToEnd : public ravo_session::RavoSession {
 protected:
  // A loose-file package: its files under the seed path, its torrent where
  // the platform's record points.
  Package AddPackage(std::uint64_t appId, const std::string& project, std::size_t bytes,
                     const std::string& name = "Demo Spiel ä") {
    Package p{appId, static_cast<int>(appId % 100000), project, name, {}, {}};
    const fs::path content = root_ / "make" / std::to_string(appId) / project;
    fs::create_directories(content / "data");
    dltest::WriteRandomFile(content / "data/level.bin", bytes, static_cast<unsigned>(appId));
    dltest::WriteText(content / "game.sh", "#!/bin/sh\necho " + project + "\n");
    p.hashes = dltest::TreeHashes(content);
    const fs::path base = files_->files_folder() / fmt::format("apps/{}/{}", appId, p.packageId);
    fs::create_directories(base / "unpackaged");
    fs::create_directories(base / "torrent");
    fs::copy(content, base / "unpackaged" / project, fs::copy_options::recursive);
    dltest::MakeTorrent(content, base / "torrent" / (project + ".torrent"), 64 * 1024);
    std::lock_guard lock(mutex_);
    packages_[appId] = p;
    return p;
  }

  Reply AppReply(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = packages_.find(std::strtoull(id.c_str(), nullptr, 10));
    if (it == packages_.end()) return Reply::json(R"({"resultCode":0,"result":null})");
    const Package& p = it->second;
    return Reply::json(fmt::format(
        R"({{"resultCode":1,"result":{{"gameId":{},"packageId":{},"projectName":"{}","shortName":"{}",)"
        R"("torrentUrl":"{}.torrent","appVersion":"1.0.{}","versionTime":1700000000,"packageSizeMB":1,)"
        R"("installSizeMB":1,"isSelfUpdate":0,"password":"","setupExePath":"{}"}}}})",
        p.appId, p.packageId, p.project, p.name, p.project, p.packageId, p.setup));
  }

  std::string App(const char* route, std::uint64_t appId) {
    return Line(Post(route, fmt::format(R"({{"appId":{}}})", appId)));
  }

  // The app's entry of "/tasks" ("" when it is not listed).
  std::string Status(std::uint64_t appId) {
    auto doc = Parse(Get("/tasks"));
    if (!doc.IsObject() || !doc.HasMember("downloadTasks")) return "?";
    for (const auto& t : doc["downloadTasks"].GetArray())
      if (t["id"].GetUint64() == appId) return t["status"].GetString();
    return "";
  }

  bool Installed(const Package& p, const fs::path& library) {
    const fs::path folder = library / "apps" / p.project;
    return fs::exists(folder) && dltest::TreeHashes(folder) == p.hashes;
  }
  bool Installed(const Package& p) { return Installed(p, Library()); }

  // The same package published again under another app id and folder name:
  // the same torrent (one info hash) and the same files on the seed.
  Package Republish(const Package& original, std::uint64_t appId, const std::string& project) {
    Package p = original;
    p.appId = appId;
    p.packageId = static_cast<int>(appId % 100000);
    p.project = project;
    const fs::path from = files_->files_folder() / fmt::format("apps/{}/{}", original.appId, original.packageId);
    const fs::path to = files_->files_folder() / fmt::format("apps/{}/{}", appId, p.packageId);
    fs::create_directories(to / "torrent");
    fs::copy(from / "unpackaged", to / "unpackaged", fs::copy_options::recursive);
    fs::copy_file(from / "torrent" / (original.project + ".torrent"), to / "torrent" / (project + ".torrent"));
    std::lock_guard lock(mutex_);
    packages_[appId] = p;
    return p;
  }

  // Codes of the app's "/installAppFinish" pushes so far.
  std::vector<int> FinishCodes(std::uint64_t appId) {
    std::vector<int> codes;
    for (const auto& push : ui_.pushes()) {
      if (push.route != "/installAppFinish") continue;
      auto doc = Parse(push.body);
      if (doc.IsObject() && doc["app"].IsObject() && doc["app"]["id"].GetUint64() == appId)
        codes.push_back(doc["error_code"].GetInt());
    }
    return codes;
  }

  // The app's "/installAppFinish" pushes: each code with whether the app
  // JSON said "installed".
  std::vector<std::pair<int, bool>> Finishes(std::uint64_t appId) {
    std::vector<std::pair<int, bool>> out;
    for (const auto& push : ui_.pushes()) {
      if (push.route != "/installAppFinish") continue;
      auto doc = Parse(push.body);
      if (!doc.IsObject() || !doc["app"].IsObject() || doc["app"]["id"].GetUint64() != appId) continue;
      const auto& app = doc["app"];
      const bool installed = app.HasMember("status") && app["status"].IsString() &&
                             std::string(app["status"].GetString()) == "installed";
      out.emplace_back(doc["error_code"].GetInt(), installed);
    }
    return out;
  }

  int InstallPushes(std::uint64_t appId) {
    int n = 0;
    for (const auto& push : ui_.pushes()) {
      if (push.route != "/installAppFinish") continue;
      auto doc = Parse(push.body);
      if (doc.IsObject() && doc["app"].IsObject() && doc["app"]["id"].GetUint64() == appId &&
          doc["error_code"].GetInt() == 0 && doc["notifyType"].GetInt() == 100)
        ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Package> packages_;
};

TEST_F(TasksEndToEnd, ALooseFilePackageDownloadsSurvivesAKillAndEndsInstalled) {
  const auto p = AddPackage(10000123, "DemoGame", 3 << 20);
  maxSpeedKB_ = 512;  // seconds long: time to look at it and to kill it
  Start();
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << slurp(root_ / "ravo.err");

  // The task as the user interface sees it: 26 members in order, names encoded.
  auto doc = Parse(Get("/tasks"));
  ASSERT_TRUE(doc.IsObject()) << Get("/tasks");
  const auto& task = doc["downloadTasks"][0];
  std::vector<std::string> keys;
  for (auto it = task.MemberBegin(); it != task.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
  EXPECT_EQ(keys.size(), 26u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "status");
  EXPECT_STREQ(task["name"].GetString(), "Demo+Spiel+%C3%A4");
  EXPECT_EQ(task["id"].GetUint64(), p.appId);
  EXPECT_EQ(Parse(Get(fmt::format("/appstatus?id={}", p.appId)))["id"].GetUint64(), p.appId);

  // Some of it arrives, then the process dies without a word.
  ASSERT_TRUE(within(30s, [&] {
    auto d = Parse(Get(fmt::format("/appstatus?id={}", p.appId)));
    return d.IsObject() && d.HasMember("percent") && d["percent"].GetDouble() > 5;
  }));
  Kill();
  const auto stored = slurp(root_ / "home/data/Ravo/userdata/tasks_v2.dat");
  EXPECT_FALSE(stored.empty());

  maxSpeedKB_ = 0;
  Start();
  ASSERT_TRUE(within(60s, [&] { return InstallPushes(p.appId) == 1; })) << slurp(root_ / "ravo.err");
  EXPECT_TRUE(Installed(p));
  EXPECT_TRUE(fs::exists(Library() / "apps" / fmt::format("app_{}.manifest", p.appId)));
  EXPECT_EQ(Status(p.appId), "") << "a finished task leaves the list";
}

// A hang-up (the terminal closed, the user logged out) quits as SIGTERM does:
// the quit routine saves the task and its pieces, the process ends with 0,
// and the next start goes on from there, asking the seed only for the rest.
TEST_F(TasksEndToEnd, AHangUpQuitsCleanlyAndTheNextStartGoesOnWithTheDownload) {
  const auto p = AddPackage(10000701, "HangUp", 3 << 20);
  maxSpeedKB_ = 512;  // seconds long: time to hang up in the middle
  Start();
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(30s, [&] {
    auto d = Parse(Get(fmt::format("/appstatus?id={}", p.appId)));
    return d.IsObject() && d.HasMember("percent") && d["percent"].GetDouble() > 5;
  }));

  ::kill(pid_, SIGHUP);
  ASSERT_EQ(exit_.wait_for(30s), std::future_status::ready) << Log();
  EXPECT_EQ(exit_.get(), 0) << Log();
  const std::string log = Log();
  for (const char* line : {"core: quitting\n", "download: stopping: saving the tasks", "download: stopped\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(slurp(root_ / "home/data/Ravo/userdata/tasks_v2.dat").find("HangUp"), std::string::npos);
  bool statusFile = false;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    statusFile = statusFile || e.path().filename() == fmt::format("{}.status", p.appId);
  EXPECT_TRUE(statusFile) << "the pieces downloaded so far are recorded";

  files_->clear_requests();
  maxSpeedKB_ = 0;
  Start();
  ASSERT_TRUE(within(60s, [&] { return InstallPushes(p.appId) == 1; })) << Log();
  EXPECT_TRUE(Installed(p));
  // What the seed served after the restart: ranges of the one big file, less than all of it.
  std::uint64_t asked = 0;
  for (const auto& r : files_->requests()) {
    if (r.path.find("level.bin") == std::string::npos) continue;
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r.header("range").c_str(), "bytes=%llu-%llu", &first, &last), 2) << r.header("range");
    asked += last - first + 1;
  }
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked, std::uint64_t{3} << 20);
}

TEST_F(TasksEndToEnd, OneDownloadsAtATimePauseHoldsResumeAndDeleteWork) {
  const auto a = AddPackage(10000201, "GameA", 512 << 10);
  const auto b = AddPackage(10000202, "GameB", 512 << 10);
  const auto c = AddPackage(10000203, "GameC", 512 << 10);
  maxSpeedKB_ = 256;
  Start();
  for (const auto* p : {&a, &b, &c}) ASSERT_EQ(Task(p->appId, Library().string()), "0");
  EXPECT_EQ(Status(a.appId), "taskDownloading");
  EXPECT_EQ(Status(b.appId), "taskWaiting");
  EXPECT_EQ(Status(c.appId), "taskWaiting");

  // Paused: waiting, and nothing more arrives.
  EXPECT_EQ(App("/pausetask", b.appId), "1");
  EXPECT_EQ(App("/pausetask", a.appId), "1");
  EXPECT_EQ(Status(a.appId), "taskWaiting");
  const auto downloaded = [&] {
    return Parse(Get(fmt::format("/appstatus?id={}", a.appId)))["downloadedKB"].GetInt64();
  };
  const auto before = downloaded();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(downloaded(), before);

  // Resumed, it completes; the next one not paused follows.
  EXPECT_EQ(App("/resumetask", a.appId), "1");
  ASSERT_TRUE(within(60s, [&] { return InstallPushes(a.appId) == 1; })) << slurp(root_ / "ravo.err");
  ASSERT_TRUE(within(60s, [&] { return InstallPushes(c.appId) == 1; })) << slurp(root_ / "ravo.err");
  EXPECT_TRUE(Installed(a));
  EXPECT_TRUE(Installed(c));
  EXPECT_EQ(Status(b.appId), "taskWaiting") << "a paused task stays paused when another install ends";

  // Deleted: gone from the list, the other games untouched.
  EXPECT_EQ(App("/deltask", b.appId), "1");
  EXPECT_EQ(Status(b.appId), "");
  EXPECT_FALSE(fs::exists(Library() / "apps" / b.project / "data/level.bin"));
  EXPECT_TRUE(Installed(a));
  EXPECT_TRUE(Installed(c));
}

TEST_F(TasksEndToEnd, CreationCodesAndHostileInputs) {
  const auto p = AddPackage(10000301, "Codes", 64 << 10);
  AddPackage(10000302, "NoTorrent", 64 << 10);
  fs::remove_all(files_->files_folder() / "apps/10000302");
  maxSpeedKB_ = 1;  // the created tasks stay downloading
  Start();
  const fs::path plain = root_ / "plain-file";
  dltest::WriteText(plain, "x");
  struct Case { std::uint64_t app; std::string library; std::string code; };
  for (const Case& c : {Case{p.appId, "", "16"}, Case{p.appId, (plain / "lib").string(), "17"},
                        Case{10000999, Library().string(), "1"}, Case{10000302, Library().string(), "4"}}) {
    EXPECT_EQ(Task(c.app, c.library), c.code) << c.app << " " << c.library;
  }
  EXPECT_EQ(App("/reinstall", 10000999), "1") << "a game the library does not know";
  // The per-day limit: four creations, the fifth refused, a reset lifts it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Task(p.appId, Library().string()), "0");
    EXPECT_EQ(App("/deltask", p.appId), "1");
  }
  EXPECT_EQ(Task(p.appId, Library().string()), "18");
  EXPECT_EQ(Line(Post("/resetdownloadcount", "{}")), "1");
  EXPECT_EQ(Task(p.appId, Library().string()), "0");
  EXPECT_EQ(App("/deltask", p.appId), "1");
  EXPECT_EQ(App("/bantask", p.appId), "1");
  EXPECT_EQ(Task(p.appId, Library().string()), "18");
  EXPECT_EQ(App("/resetappdownloadcount", p.appId), "1");
  EXPECT_EQ(Task(p.appId, Library().string()), "0");

  // Hostile inputs: the process answers them all and keeps its task.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"/task", "not json"},
      {"/task", deep},
      {"/task", R"({"appId":"18446744073709551616","libraryFolder":"/","version":""})"},
      {"/task", R"({"appId":-1,"libraryFolder":"../../etc","version":"../x"})"},
      {"/task", "{\"appId\":10000301,\"libraryFolder\":\"" + std::string(200000, 'a') + "\"}"},
      {"/deltask", R"({"appId":{"a":[1,2,3]}})"},
      {"/pausetask", "[]"},
      {"/resumetask", R"({"appId":null})"},
      {"/clearappdownloadfiles", R"({"appId":10000999})"},
      {"/installappfromlocal", R"({"appId":10000999,"srcDirectory":"/","libraryDirectory":"/"})"},
      {"/redownload", R"({"appId":0})"},
      {"/reinstall", R"({"appId":10000301})"},
  };
  for (const auto& [route, body] : hostile) Post(route, body);
  for (int i = 0; i < 50; ++i) Get("/appstatus?id=" + std::string(5000, '9'));
  EXPECT_EQ(Status(p.appId), "taskDownloading");
  EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "still running";
}

// Killed at random moments while many packages download: the store stays
// whole, and every accepted task ends installed exactly once. The short form
// runs here; RAVO_KILL_PACKAGES, RAVO_KILL_ROUNDS and RAVO_KILL_SEED make the
// long one (for example 20 packages, 10 rounds).
TEST_F(TasksEndToEnd, RandomKillsLoseNothing) {
  const auto setting = [](const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
  };
  const unsigned count = setting("RAVO_KILL_PACKAGES", 4);
  const unsigned rounds = setting("RAVO_KILL_ROUNDS", 3);
  const unsigned seed = setting("RAVO_KILL_SEED", std::random_device{}());
  std::cout << "kill test seed " << seed << "\n";
  std::mt19937 random(seed);
  std::vector<Package> packages;
  for (unsigned i = 0; i < count; ++i)
    packages.push_back(AddPackage(10000400 + i, "Kill" + std::to_string(i), 384 << 10));
  maxSpeedKB_ = 512;
  Start();
  for (const auto& p : packages) ASSERT_EQ(Task(p.appId, Library().string()), "0");

  const fs::path store = root_ / "home/data/Ravo/userdata/tasks_v2.dat";
  const auto integrity = [&] {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      }, &result, nullptr);
    }
    sqlite3_close(db);
    return result;
  };
  const auto installed = [&] {
    unsigned n = 0;
    for (const auto& p : packages) n += InstallPushes(p.appId) > 0 || Installed(p);
    return n;
  };
  for (unsigned round = 0; round < rounds && installed() < count; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
    Kill();
    EXPECT_EQ(integrity(), "ok") << "after kill " << round << ", seed " << seed;
    Start();
  }
  ASSERT_TRUE(within(120s, [&] {
    auto doc = Parse(Get("/tasks"));
    return doc.IsObject() && doc["downloadTasks"].Empty() && installed() == count;
  })) << "seed " << seed << "\n" << Get("/tasks");
  for (const auto& p : packages) {
    EXPECT_TRUE(Installed(p)) << p.project << ", seed " << seed;
    EXPECT_LE(InstallPushes(p.appId), 1) << p.project;
  }
}

// One package, one info hash, in several places: each task downloads its
// files from the seed into its own folder and is reported installed only
// with them whole, whether an earlier task of the same torrent is finished,
// uninstalled, deleted by hand or still downloading.
TEST_F(TasksEndToEnd, EveryTaskOfOneTorrentDownloadsIntoItsOwnFolder) {
  dltest::Nginx nginx(root_ / "nginx", files_->files_folder());
  seedBase_ = nginx.Base();
  // Library folders the settings accept: letters and digits only in the path.
  struct PlainFolder {
    PlainFolder() {
      char name[] = "/tmp/ravolibXXXXXX";
      path = ::mkdtemp(name) ? fs::path(name) : fs::path();
    }
    ~PlainFolder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  } libraryA, libraryB;
  ASSERT_FALSE(libraryA.path.empty() || libraryB.path.empty());
  const fs::path a = libraryA.path, b = libraryB.path;
  enum class Act { install, installTogether, deleteFolder, uninstall };
  struct Step {
    Act act;
    std::size_t game;  // index into the row's games
    fs::path library;
  };
  struct Row {
    std::string name;
    std::vector<std::string> projects;  // the first is published, the others republish it
    std::vector<Step> steps;
  };
  const std::vector<Row> rows = {
      {"a second app id of the same package, the first folder deleted", {"SameA", "SameB"},
       {{Act::install, 0, a}, {Act::deleteFolder, 0, a}, {Act::install, 1, b}}},
      {"the same package under a second app id while the first stays", {"KeepA", "KeepB"},
       {{Act::install, 0, a}, {Act::install, 1, b}}},
      {"uninstalled, then installed into another library", {"Moved"},
       {{Act::install, 0, a}, {Act::uninstall, 0, a}, {Act::install, 0, b}}},
      {"files deleted by hand, then installed again into the same library", {"Deleted"},
       {{Act::install, 0, a}, {Act::deleteFolder, 0, a}, {Act::install, 0, a}}},
      {"two tasks of one info hash at once into two libraries", {"TogetherA", "TogetherB"},
       {{Act::installTogether, 0, a}, {Act::installTogether, 1, b}}},
  };
  std::vector<std::vector<Package>> games;
  std::uint64_t next = 10000900;
  for (const auto& row : rows) {
    std::vector<Package> g = {AddPackage(next++, row.projects[0], 768 << 10)};
    for (std::size_t i = 1; i < row.projects.size(); ++i) g.push_back(Republish(g[0], next++, row.projects[i]));
    games.push_back(g);
  }
  const std::uint64_t size = 768 << 10;
  Start();
  for (const fs::path& library : {a, b}) {
    const std::string added = Post("/applibs", fmt::format(R"({{"path":"{}"}})", library.string()));
    ASSERT_NE(added.find("\"result\":1"), std::string::npos) << added;
  }
  // Bytes the seed sent for one app's files.
  const auto seedBytes = [&](const Package& p) { return nginx.BytesSent(fmt::format("/apps/{}/", p.appId)); };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    const auto& g = games[r];
    std::vector<const Step*> waiting;  // installs posted, their end not yet seen
    std::map<std::uint64_t, std::size_t> pushesBefore;
    std::map<std::uint64_t, std::uint64_t> bytesBefore;
    const auto post = [&](const Step& step) {
      const Package& p = g[step.game];
      pushesBefore[p.appId] = Finishes(p.appId).size();
      bytesBefore[p.appId] = seedBytes(p);
      ASSERT_EQ(Task(p.appId, step.library.string()), "0") << Log();
      waiting.push_back(&step);
    };
    const auto settle = [&] {
      for (const Step* step : waiting) {
        const Package& p = g[step->game];
        ASSERT_TRUE(within(90s, [&] { return Finishes(p.appId).size() > pushesBefore[p.appId]; }))
            << p.project << "\n" << Log();
        const auto end = Finishes(p.appId)[pushesBefore[p.appId]];
        EXPECT_EQ(end.first, 0) << p.project;
        EXPECT_TRUE(end.second) << p.project << " not reported installed";
        EXPECT_TRUE(Installed(p, step->library)) << p.project << " in " << step->library;
        EXPECT_GE(seedBytes(p) - bytesBefore[p.appId], size) << p.project << ": its files came from the seed";
      }
      waiting.clear();
    };
    for (const Step& step : rows[r].steps) {
      const Package& p = g[step.game];
      switch (step.act) {
        case Act::install:
          post(step);
          settle();
          break;
        case Act::installTogether:
          post(step);
          break;
        case Act::deleteFolder:
          fs::remove_all(step.library / "apps" / p.project);
          break;
        case Act::uninstall:
          Post("/uninstallapp", fmt::format(R"({{"appId":{}}})", p.appId));
          ASSERT_TRUE(within(30s, [&] { return !fs::exists(step.library / "apps" / p.project); })) << Log();
          break;
      }
      if (HasFatalFailure()) return;
    }
    settle();
  }
}

// The library on a small file system that the download fills: the download
// fails with the failure push and a log line naming the cause, nothing is
// reported installed and the client keeps serving; with room again, the
// game's new task goes on from what is on disk and installs.
TEST_F(TasksEndToEnd, AFullDiskFailsTheDownloadAndWithRoomAgainItInstalls) {
  if (!test_support::small_volumes_allowed()) GTEST_SKIP() << "unshare -Urm with a tmpfs mount is not allowed here";
  const auto p = AddPackage(10000951, "FullDisk", 36 << 20);
  const fs::path apps = Library() / "apps";
  fs::create_directories(apps);
  // 40 MiB with 20 MiB taken: the 36 MiB package fills it half-way. Both
  // live in Ravo's own mount namespace.
  Start("", test_support::on_small_volume(apps, 40, 20));
  // The library as Ravo sees it.
  const fs::path seen = fs::path("/proc") / std::to_string(pid_) / "root" / Library().relative_path();
  ASSERT_TRUE(fs::exists(seen / "apps/filler"));
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(120s, [&] { return !Finishes(p.appId).empty(); })) << Log();
  EXPECT_EQ(Finishes(p.appId), (std::vector<std::pair<int, bool>>{{2, false}}));
  EXPECT_NE(Log().find("failed: No space left on device"), std::string::npos) << Log();
  EXPECT_EQ(Status(p.appId), "") << "the failed task leaves the list";
  EXPECT_FALSE(Installed(p, seen));
  const auto app = Parse(Get(fmt::format("/app?id={}", p.appId)));
  ASSERT_TRUE(app.IsObject() && app.HasMember("status") && app["status"].IsString()) << "the client keeps serving";
  EXPECT_STRNE(app["status"].GetString(), "installed");

  fs::remove(seen / "apps/filler");
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(120s, [&] { return Finishes(p.appId).size() == 2; })) << Log();
  EXPECT_EQ(Finishes(p.appId).back(), std::make_pair(0, true)) << Log();
  EXPECT_TRUE(Installed(p, seen));
  EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "still running";
}

// A correct torrent whose only seed answers 404 (the package is missing on
// the server): the failing seed is logged once with its answer, and once no
// source has sent anything for the quiet time the download fails with the
// failure push, as a full disk does; with the package on the seed again the
// game's next task installs it.
TEST_F(TasksEndToEnd, ADownloadWhoseSeedAnswers404FailsAndTheNextTaskInstalls) {
  const auto p = AddPackage(10000952, "NoSeed", 256 << 10);
  const fs::path seeded = files_->files_folder() / fmt::format("apps/{}/{}/unpackaged", p.appId, p.packageId);
  const fs::path aside = root_ / "aside";
  fs::rename(seeded, aside);
  Start();
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(60s, [&] { return !Finishes(p.appId).empty(); })) << Log();
  EXPECT_EQ(Finishes(p.appId), (std::vector<std::pair<int, bool>>{{2, false}}));
  EXPECT_EQ(Status(p.appId), "") << "the failed task leaves the list";
  const std::string log = Log();
  const std::string told = fmt::format("download: app {}: the source ", p.appId);
  const auto at = log.find(told);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(fmt::format("/apps/{}/{}/unpackaged/ answered 404", p.appId, p.packageId)), std::string::npos)
      << line;
  EXPECT_EQ(log.find(told, at + 1), std::string::npos) << "one line for the failing source\n" << log;
  EXPECT_NE(log.find(fmt::format("the download of app {} failed: no source has sent any data for", p.appId)),
            std::string::npos)
      << log;

  fs::rename(aside, seeded);
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(60s, [&] { return Finishes(p.appId).size() == 2; })) << Log();
  EXPECT_EQ(Finishes(p.appId).back(), std::make_pair(0, true));
  EXPECT_TRUE(Installed(p));
}

// What the log tells of a download that cannot get its torrent or its data:
// a torrent server answering a redirect (not followed) is named with its
// status; each web seed failing below HTTP (a reset, silence, bytes that are
// not HTTP) is named once per download with the kit's error; and a torrent
// that is no torrent, for a task queued behind another download, is refused
// once its turn comes, in one line. Each ends with the failure push.
TEST_F(TasksEndToEnd, TheLogNamesWhatFailedEachOnce) {
  test_support::http_script resets, saysNothing, speaksNoHttp;
  resets.reset = true;               // reads the request, then resets the connection
  saysNothing.read_request = false;  // accepts, never reads, never answers
  speaksNoHttp.head = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
  test_support::scripted_http_server reset(resets), silent(saysNothing), notHttp(speaksNoHttp);
  api_->on("GET", "/InfoBox/downloadcontrol", [&](const fake::Request&) {
    return Reply::json(fmt::format(
        R"({{"resultCode":1,"result":{{"downloadSpeed":{{"maxDownloadSpeed":0}},"downloadSource":{{"trackers":[],)"
        R"("http_servers":[{{"name":"main","urls":["{}/","{}/","{}/"]}}]}}}}}})",
        reset.base_url(), silent.base_url(), notHttp.base_url()));
  });
  const auto moved = AddPackage(10000971, "Moved", 64 << 10);
  const auto unserved = AddPackage(10000972, "Unserved", 256 << 10);
  const auto queued = AddPackage(10000973, "Queued", 64 << 10);
  Reply redirect = Reply::text("<a href=\"/elsewhere\">moved</a>", 302, "text/html");
  redirect.headers["Location"] = "/elsewhere/Moved.torrent";
  files_->on("GET", fmt::format("/apps/{}/{}/torrent/Moved.torrent", moved.appId, moved.packageId), redirect);
  dltest::WriteText(files_->files_folder() / fmt::format("apps/{}/{}/torrent/Queued.torrent", queued.appId,
                                                         queued.packageId),
                    "this is no torrent\n");
  const auto seed = [&](const test_support::scripted_http_server& server) {
    return fmt::format("{}/apps/{}/{}/unpackaged/", server.base_url(), unserved.appId, unserved.packageId);
  };
  // Each entry of `once` is the parts of one text: exactly one line of the
  // log holds them all.
  struct Row {
    const char* what;
    std::uint64_t app;
    std::string code;  // the reply of "/task"
    std::vector<std::vector<std::string>> once;
  };
  const std::vector<Row> rows = {
      {"a torrent server answering 302, nothing else downloading", moved.appId, "9",
       {{fmt::format("download of {}/apps/{}/{}/torrent/Moved.torrent answered 302 Found", files_->base_url(),
                     moved.appId, moved.packageId)},
        {"Moved.torrent", " refused: "}}},
      {"web seeds that fail below HTTP", unserved.appId, "0",
       {{fmt::format("download: app {}: the source {} failed: Connection reset by peer", unserved.appId, seed(reset))},
        {fmt::format("download: app {}: the source {} failed: timed out", unserved.appId, seed(silent))},
        {fmt::format("download: app {}: the source {} failed: Invalid HTTP header", unserved.appId, seed(notHttp))},
        {fmt::format("the download of app {} failed: no source has sent any data for", unserved.appId)}}},
      {"no torrent, queued behind the download above", queued.appId, "0", {{"Queued.torrent", " refused: "}}},
  };
  Start();
  for (const Row& row : rows) EXPECT_EQ(Task(row.app, Library().string()), row.code) << row.what << "\n" << Log();
  EXPECT_EQ(Status(queued.appId), "taskWaiting") << "the bad torrent waits for its turn";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(within(90s, [&] { return !Finishes(row.app).empty(); })) << Log();
    EXPECT_EQ(Finishes(row.app), (std::vector<std::pair<int, bool>>{{2, false}}));
    EXPECT_EQ(Status(row.app), "") << "the failed task leaves the list";
  }
  const std::string log = Log();
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const Row& row : rows) {
    for (const auto& parts : row.once) {
      const auto holds = [&](const std::string& line) {
        return std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return line.find(p) != std::string::npos; });
      };
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), holds), 1) << row.what << ": " << parts.front() << "\n" << log;
    }
  }
  EXPECT_EQ(log.find(" answered 0 "), std::string::npos) << "bytes that are not HTTP are no status\n" << log;
}

// "/prequit" tells a user interface about to quit what the quit would
// leave undone: "2" while any task of the download list is in progress
// (downloading, paused, queued) or the update list holds a task, "0" once
// nothing is left; a running cloud-save transfer program ("1") comes first.
TEST_F(TasksEndToEnd, PreQuitAnswersTwoWhileATaskWaitsAndZeroWhenNothingIsLeft) {
  const auto a = AddPackage(10000961, "QuitA", 2 << 20);
  const auto b = AddPackage(10000962, "QuitB", 2 << 20);
  const auto g = AddPackage(10000963, "QuitG", 64 << 10);
  Start();
  ASSERT_EQ(Task(g.appId, Library().string()), "0") << Log();
  ASSERT_TRUE(within(60s, [&] { return InstallPushes(g.appId) == 1; })) << Log();

  // A transfer program of this test: a copy of sleep under its name.
  const fs::path transfer = root_ / "Stovra";
  fs::copy_file("/bin/sleep", transfer);
  pid_t transferPid = -1;
  const auto endTransfer = [&] {
    if (transferPid <= 0) return;
    ::kill(transferPid, SIGKILL);
    ::waitpid(transferPid, nullptr, 0);
    transferPid = -1;
  };
  struct Row {
    const char* state;
    std::function<void()> act;
    const char* answer;
  };
  const std::vector<Row> rows = {
      {"nothing but an installed game", [] {}, "0"},
      {"downloading",
       [&] {
         maxSpeedKB_ = 1;  // the tasks stay downloading
         ASSERT_EQ(Task(a.appId, Library().string()), "0");
         EXPECT_EQ(Status(a.appId), "taskDownloading");
       },
       "2"},
      {"paused",
       [&] {
         EXPECT_EQ(App("/pausetask", a.appId), "1");
         EXPECT_EQ(Status(a.appId), "taskWaiting");
       },
       "2"},
      {"queued behind another download",
       [&] {
         ASSERT_EQ(Task(b.appId, Library().string()), "0");
         EXPECT_EQ(App("/resumetask", a.appId), "1");
         EXPECT_EQ(Status(b.appId), "taskDownloading");
         EXPECT_EQ(Status(a.appId), "taskWaiting");
       },
       "2"},
      {"a cloud-save transfer running beside the downloads",
       [&] {
         char* const argv[] = {const_cast<char*>(transfer.c_str()), const_cast<char*>("30"), nullptr};
         ASSERT_EQ(::posix_spawn(&transferPid, transfer.c_str(), nullptr, nullptr, argv, environ), 0);
       },
       "1"},
      {"every task deleted",
       [&] {
         endTransfer();
         EXPECT_EQ(App("/deltask", a.appId), "1");
         EXPECT_EQ(App("/deltask", b.appId), "1");
       },
       "0"},
      {"a re-check in the update list", [&] { EXPECT_EQ(App("/recheckapp", g.appId), "0"); }, "2"},
      {"the re-check deleted", [&] { EXPECT_EQ(App("/deltask", g.appId), "1"); }, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    row.act();
    if (HasFatalFailure()) break;
    // Another test's transfer program on the machine answers "1" for a
    // moment: the answer is waited for.
    std::string answer;
    EXPECT_TRUE(within(20s, [&] { return (answer = Line(Get("/prequit"))) == row.answer; }))
        << "answered " << answer << "\n" << Get("/tasks");
  }
  endTransfer();
}

// An installer package: after its download the platform's installer runs
// from the client folder with its one argument, in the setup program's
// folder, while the task shows as installing; its failure is the install's.
TEST_F(TasksEndToEnd, AnInstallerPackageRunsThePlatformInstallerAndEndsWithItsResult) {
  auto p = AddPackage(10000601, "Setup1", 64 << 10);
  {
    std::lock_guard lock(mutex_);
    packages_[p.appId].setup = R"(bin\\setup.exe)";  // JSON text of bin\setup.exe
  }
  const fs::path record = root_ / "installer.args";
  const fs::path installer = root_ / "client/Morvane";
  dltest::WriteText(installer, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > '" + record.string() +
                                   "'\nsleep 1\nexit 5\n");
  fs::permissions(installer, fs::perms::owner_all);
  const fs::path files = files_->files_folder() / fmt::format("apps/{}/{}", p.appId, p.packageId);
  dltest::WriteText(files / "unpackaged/Setup1/bin/setup.exe", "MZ");
  fs::remove(files / "torrent/Setup1.torrent");
  dltest::MakeTorrent(files / "unpackaged/Setup1", files / "torrent/Setup1.torrent", 64 * 1024);
  // An installer package's seeds are the servers' own addresses.
  fs::copy(files / "unpackaged/Setup1", files_->files_folder() / "Setup1", fs::copy_options::recursive);
  Start();
  ASSERT_EQ(Task(p.appId, Library().string()), "0") << slurp(root_ / "ravo.err");
  ASSERT_TRUE(within(60s, [&] { return fs::exists(record); })) << slurp(root_ / "ravo.err");
  EXPECT_TRUE(FinishCodes(p.appId).empty()) << "no result while the installer runs";
  ASSERT_TRUE(within(30s, [&] { return !FinishCodes(p.appId).empty(); })) << slurp(root_ / "ravo.err");
  EXPECT_EQ(FinishCodes(p.appId), std::vector<int>{3});
  const std::string folder = (Library() / "apps/Setup1/bin").string();
  EXPECT_EQ(slurp(record), folder + "\n[\"" + folder + "/setup.exe\"#\"" + (Library() / "apps").string() +
                               "/Games/Setup1/\"#\"" + p.name + "\"#" + std::to_string(p.appId) + "#\" \"]\n");
}

}  // namespace
