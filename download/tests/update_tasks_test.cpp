// Update tasks on the task engine: the update check and the choice of a
// patch, a patch package made at test time (tvr, then 7-Zip) applied to an
// installed game through the update step, its failures, the queue of
// updates, and the repair of a re-checked game. The kit is the fake one;
// the unpacker and the patch tool are the real programs.

#include "download/patch_job.h"
#include "download/tests/peers.h"
#include "download/tests/task_fixture.h"
#include "download/update_tasks.h"
#include "foundation/ravo_message.h"
#include "platform/process.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <tuple>

namespace {

namespace fs = std::filesystem;
namespace bus = Trel::bus;
using tasktest::TaskEnv;
using namespace dltest;

// ---------------------------------------------------------------- decisions

TEST(UpdateDecision, VersionsCompareNumberByNumber) {
  struct Case {
    const char* installed;
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.4.0", true},   {"1.3.0.0", "1.2.9.9", false}, {"1.0.0.9", "1.0.0.10", true},
      {"1,0,0,1", "1.0.0.2", true},   {"1.0.0.1", "1.0.0.1", false}, {"1.2.3", "1.2.3.1", false},
      {"1.2.3.4.5", "2.0.0.0", false}, {"", "1.0.0.0", false},       {"1.0.0.1b", "1.0.0.2rc", true},
      {"99999999999999999999.0.0.0", "1.0.0.0", false},
  };
  // The streamed pair names the failing row in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(download::HasNewerVersion(c.installed, c.offered), c.newer) << c.installed << " -> " << c.offered;
}

// Builds a record patching package `from` into `to`. The torrent URL must be non-empty, because
// ChooseUpdateMethod falls back to the full package when it is cleared.
std::shared_ptr<PackageRecord> Record(std::int64_t from, std::int64_t to) {
  auto r = std::make_shared<PackageRecord>();
  r->fromPackageId = from;
  r->packageId = to;
  r->patchTorrentUrl = "http://127.0.0.1:9/patch/from_" + std::to_string(from) + ".torrent";
  return r;
}

TEST(UpdateDecision, PatchChainStartsAtTheInstalledPackage) {
  // Unrelated and older records come first: the chain still starts where
  // the installed package is patched.
  const download::PublishRecords records = {Record(90, 91), Record(5, 6), Record(1, 2), Record(2, 3)};
  // Records (1,2) and (2,3) make the chain from 1 to 3 wherever they sit in the list.
  const auto chain = download::FindPatchChain(records, 1, 3);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.front()->fromPackageId, 1);
  EXPECT_EQ(chain.back()->packageId, 3);

  PackageRecord latest = *Record(2, 3);
  // From 1, two links are needed, so kPatchChain; from 2 one link, so kDirectPatch; from 7 no
  // record starts, so kFullPackage.
  EXPECT_EQ(download::ChooseUpdateMethod(records, 1, latest), download::kPatchChain);
  EXPECT_EQ(download::ChooseUpdateMethod(records, 2, latest), download::kDirectPatch);
  EXPECT_EQ(download::ChooseUpdateMethod(records, 7, latest), download::kFullPackage) << "no patch from 7";
  latest.patchTorrentUrl.clear();
  EXPECT_EQ(download::ChooseUpdateMethod(records, 2, latest), download::kFullPackage) << "no patch torrent";

  download::PublishRecords six;
  for (int i = 1; i <= 6; ++i) six.push_back(Record(i, i + 1));
  // Six links from 1 to 7 give no chain, while five links from 2 to 7 are accepted, so a chain has
  // at most five links.
  EXPECT_TRUE(download::FindPatchChain(six, 1, 7).empty()) << "six links are too many";
  EXPECT_EQ(download::FindPatchChain(six, 2, 7).size(), 5u);
  const download::PublishRecords loop = {Record(1, 2), Record(2, 1)};
  // 1→2→1 never reaches 9; the search returns empty instead of going round.
  EXPECT_TRUE(download::FindPatchChain(loop, 1, 9).empty()) << "a loop ends";
}

// ------------------------------------------------------------ patch updates

constexpr std::uint64_t kApp = 501;
constexpr std::uint64_t kOtherApp = 502;
constexpr std::int64_t kPackageA = 4100;
constexpr std::int64_t kPackageB = 4200;
// The password holds non-ASCII letters and a space, and it goes through the 7zz command line and
// the update's own unpacking.
constexpr const char* kPassword = "pw-Ünï 1";

// One kAppUpdateFinish message as the fixture's listener records it.
struct Finish {
  std::uint64_t appId;
  std::string result;
};

class UpdateTasks : public testing::Test {
 public:
  void SetUp() override {
    if (::access("/usr/bin/7zz", X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
    apps = env.library / "apps";
    game = apps / "Game";
    oldBig = RandomText(300'000, 1);
    newBig = oldBig;
    // The new big.pak differs in the 64 bytes from offset 70,000 and is 4 bytes longer: 300,004
    // bytes.
    newBig.replace(70'000, 64, RandomText(64, 2));
    newBig += "tail";
    WriteText(game / "big.pak", oldBig);
    WriteText(game / "same.txt", "same");
    WriteText(game / "old.cfg", "gone soon");
    // Both apps are offered a patch, but only kApp has files on disk, under "Game".
    for (auto app : {kApp, kOtherApp}) AddGame(app, app == kApp ? "Game" : "Other");

    env.games.libraryRoot = env.library.string() + "/";
    env.games.installed = std::make_shared<PackageRecord>();
    env.games.installed->version = "1.0.0.1";
    env.games.installed->packageId = kPackageA;
    env.platform.publishesCurrent = true;
    parts_ = env.Parts();
    parts_.patchTool = Tvr();
    fs::create_directories(env.data);
    manager = std::make_unique<DownloadTaskManager>();
    manager->Init(parts_);
    manager->StartAfterLogin(false);
    // The listener stores appId and result under finishMutex and wakes AwaitFinish.
    bus::subscribe<kAppUpdateFinish>(
        env.bus,
        [this](unsigned long long appId, std::string result, std::string, std::shared_ptr<DownloadTaskInfo>) {
          std::lock_guard lock(finishMutex);
          finishes.push_back({appId, result});
          finishSignal.notify_all();
        },
        "update-test");
    bus::subscribe<kRecheckAppResult>(
        env.bus, [this](std::shared_ptr<DownloadTaskInfo>) { ++recheckResults; }, "update-test");
  }
  void TearDown() override {
    if (manager) manager->Shutdown();
  }

  // The tvr path comes from RAVO_TEST_BINARY_DIR.
  static std::string Tvr() { return std::string(std::getenv("RAVO_TEST_BINARY_DIR")) + "/bin/tvr"; }
  // A 32-bit xorshift (shifts 13, 17, 5) whose state starts from the seed; each byte is the
  // state's low 8 bits. The same seed gives the same text, so oldBig is identical on every run.
  static std::string RandomText(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  // The platform offers 1.0.0.2 (package B) as a patch from A; the patch
  // torrent and the loose-file torrent lie in the game's cache folder.
  void AddGame(std::uint64_t appId, const std::string& project) {
    PackageRecord p = tasktest::Package(appId, project);
    p.version = "1.0.0.2";
    p.packageId = kPackageB;
    p.fromPackageId = kPackageA;
    p.patchTorrentUrl = "http://127.0.0.1:9/patch/" + std::to_string(appId) + "/from_" + std::to_string(kPackageA) + ".torrent";
    p.password = kPassword;
    {
      std::lock_guard lock(env.mutex);
      env.packages[appId] = p;
    }
    env.RegisterTorrent(appId, project);
    // The fake patch torrent is 1 MiB in four pieces, holding the single file from_4100/4200.7z.
    // That 1 MiB is the patch size the free-space test counts twice.
    const fs::path cache = env.library / "download/ceche" / std::to_string(appId);
    const std::string root = "from_" + std::to_string(kPackageA);
    env.kit->AddTorrent((cache / (root + ".torrent")).string(),
                        {.name = root, .totalSize = 1 << 20, .pieceCount = 4,
                         .files = {{root + "/" + std::to_string(kPackageB) + ".7z", 1 << 20}}});
  }

  // The patch package: its list, the difference made by tvr, a new file;
  // packed by 7-Zip with the password where the patch download puts it.
  fs::path MakePatchPackage(const std::string& list, const std::string& password = kPassword) {
    // The work folder is cleared first, so files from an earlier case (such as an app.patch
    // removed later) do not carry over.
    const fs::path work = env.home / "package";
    fs::remove_all(work);
    WriteText(work / "B/big.pak", newBig);
    WriteText(work / "diff/new/extra.dat", "brand new");
    WriteText(work / "diff/app.patch", list);
    // tvr makes the difference from the installed big.pak to the new one in 64k segments, so the
    // package must be made while the game file is still intact.
    EXPECT_EQ(platform::start_and_wait({Tvr(), "--make", "--segment-size=64k", (game / "big.pak").string(),
                                        (work / "B/big.pak").string(), (work / "diff/big.pak.dif").string()},
                                       {}, std::chrono::seconds(60)),
              0);
    // The archive goes to update/from_4100/4200.7z. It is removed first because 7zz "a" adds to an
    // archive that already exists.
    const fs::path archive = env.library / "update" / ("from_" + std::to_string(kPackageA)) /
                             (std::to_string(kPackageB) + ".7z");
    fs::create_directories(archive.parent_path());
    fs::remove(archive);
    platform::spawn_options o;
    o.working_folder = work;
    // -p sets the password and -mhe=on encrypts the headers too; -bso0 and -bsp0 silence output
    // and progress.
    EXPECT_EQ(platform::start_and_wait({"/usr/bin/7zz", "a", "-bso0", "-bsp0", "-p" + password, "-mhe=on",
                                        archive.string(), "diff"},
                                       o, std::chrono::seconds(60)),
              0);
    return archive;
  }
  // Each line is action, path in the game, path in the package. The test accepts a leading slash
  // on /big.pak and a backslash on \old.cfg: "dif" patches, "sam" keeps, "new" copies to
  // sub/extra.dat, "del" removes.
  static constexpr const char* kList = "dif,/big.pak,big.pak.dif\nsam,same.txt,same.txt\nnew,sub/extra.dat,new/extra.dat\n"
                                       "del,\\old.cfg,old.cfg\n";

  std::string CheckUpdate() { return bus::call<kCheckAppUpdate>(env.bus, static_cast<unsigned long long>(kApp)); }
  std::string Update(std::uint64_t appId = kApp) {
    return bus::call<kUpdateApp>(env.bus, static_cast<unsigned long long>(appId));
  }
  // The update must already be started, or there is no kit handle to look up.
  bt::FakeKit::Downloader& KitOfUpdate(std::uint64_t appId = kApp) {
    auto task = manager->FindUpdateTask(appId);
    EXPECT_TRUE(task && task->IsStarted());
    return env.kit->At(task->GetHandle());
  }

  // Runs the worker until the app's update-finished message (bounded).
  std::string AwaitFinish(std::uint64_t appId = kApp, std::size_t nth = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      manager->RunWorkerCycle();
      std::unique_lock lock(finishMutex);
      std::size_t seen = 0;
      for (const auto& f : finishes)
        if (f.appId == appId && ++seen == nth) return f.result;
      finishSignal.wait_for(lock, std::chrono::milliseconds(20));
    }
    return "(none)";
  }
  // The manager's own listener has acted on the last finish message.
  template <class F>
  bool Settle(F&& done) {
    return WaitFor([&] {
      manager->RunWorkerCycle();
      return done();
    }, std::chrono::seconds(30));
  }
  // Where the game's patch packages are unpacked for the patch job.
  fs::path UnpackedPackages() const { return env.library / "update/temp/Game"; }
  // Counts install records written for the app, that is, manifests at a new version.
  std::size_t InstallsOf(std::uint64_t appId) {
    std::lock_guard lock(env.mutex);
    return std::count_if(env.installs.begin(), env.installs.end(), [&](const auto& i) { return i.first == appId; });
  }

  TaskEnv env;
  DownloadTaskManager::Parts parts_;
  fs::path apps, game;
  std::string oldBig, newBig;
  std::unique_ptr<DownloadTaskManager> manager;
  std::atomic<int> recheckResults{0};
  std::mutex finishMutex;
  std::condition_variable finishSignal;
  std::vector<Finish> finishes;
};

TEST_F(UpdateTasks, APatchBringsTheGameToTheNewVersion) {
  rapidjson::Document check;
  // The check answers in JSON: an update exists, updateCheckResult is 1, and the app is described.
  check.Parse(CheckUpdate().c_str());
  ASSERT_TRUE(check.IsObject());
  EXPECT_TRUE(check["hasUpdate"].GetBool());
  EXPECT_EQ(check["updateCheckResult"].GetInt(), 1);
  EXPECT_TRUE(check["app"].IsObject());

  MakePatchPackage(kList);
  // "0" is the accepted answer; the repeated request must not start a second task.
  EXPECT_EQ(Update(), "0");
  EXPECT_EQ(Update(), "0") << "a second request leaves the running update alone";
  auto task = manager->FindUpdateTask(kApp);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status.load(), taskDownloadDiffPack);
  EXPECT_EQ(task->type, kTaskPatch);
  EXPECT_NE(manager->GetTasksJson().find("taskDownloadDiffPack"), std::string::npos);

  // Marking the fake download finished lets the worker go on to unpack and apply the package.
  KitOfUpdate().state = bt::KitState::Finished;
  EXPECT_EQ(AwaitFinish(), "allSucceed");
  EXPECT_FALSE(fs::exists(UnpackedPackages())) << "the unpacked package goes before the end is told";
  EXPECT_EQ(ReadText(game / "big.pak"), newBig);
  EXPECT_EQ(ReadText(game / "same.txt"), "same");
  EXPECT_EQ(ReadText(game / "sub/extra.dat"), "brand new");
  EXPECT_FALSE(fs::exists(game / "old.cfg"));
  // The manifest and the removal of the task come from the manager's listener after the finish
  // message, so they are awaited with Settle.
  EXPECT_TRUE(Settle([&] { return InstallsOf(kApp) == 1 && !manager->FindUpdateTask(kApp); }))
      << "the manifest is written at the new version and the task leaves the list";
  // updatetask.json is the on-disk record of a patch in progress; after success it is gone.
  EXPECT_FALSE(fs::exists(env.data / "updatetask.json"));
  EXPECT_FALSE(fs::exists(env.library / "update" / ("from_" + std::to_string(kPackageA))))
      << "the downloaded package goes once unpacked";
  EXPECT_FALSE(manager->IsUpdateBusy());
}

TEST_F(UpdateTasks, FailedPatchesLeaveTheGameAsItWas) {
  struct Case {
    const char* name;
    std::function<void(UpdateTasks&, const fs::path& archive)> spoil;
    const char* list;
    const char* result;
  };
  // Each case spoils the freshly made package or its list and names the expected result. Corrupt:
  // every 7th byte from offset 40 is XORed with 0x5a. Truncated: cut to half. Wrong password:
  // repacked with another one. Missing: deleted. "../../evil": a list entry leading out of the
  // game folder. nullptr: no list at all.
  const Case cases[] = {
      {"corrupt package",
       [](UpdateTasks&, const fs::path& a) {
         std::string bytes = ReadText(a);
         for (std::size_t i = 40; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         WriteText(a, bytes);
       },
       kList, "unzipFailed"},
      {"truncated package", [](UpdateTasks&, const fs::path& a) { fs::resize_file(a, fs::file_size(a) / 2); }, kList,
       "unzipFailed"},
      {"wrong password", [](UpdateTasks& t, const fs::path&) { t.MakePatchPackage(kList, "not it"); }, kList,
       "unzipFailed"},
      {"package missing", [](UpdateTasks&, const fs::path& a) { fs::remove(a); }, kList, "unzipFailed"},
      {"entry climbing out", [](UpdateTasks&, const fs::path&) {}, "new,../../evil,new/extra.dat\n",
       "patchListFileInvalid"},
      {"list missing", [](UpdateTasks&, const fs::path&) {}, nullptr, "patchListFileNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared so AwaitFinish's first match is this case's message, not the previous one.
      std::lock_guard lock(finishMutex);
      finishes.clear();
    }
    // The game tree's hashes before the attempt; a failure must leave them unchanged.
    const auto before = TreeHashes(game);
    const fs::path archive = MakePatchPackage(c.list ? c.list : "");
    // MakePatchPackage wrote an empty list; the archive is rebuilt from the work folder with
    // app.patch removed (headers not encrypted this time).
    if (!c.list) {
      // A package without its list.
      fs::remove(archive);
      platform::spawn_options o;
      o.working_folder = env.home / "package";
      fs::remove(env.home / "package/diff/app.patch");
      ASSERT_EQ(platform::start_and_wait({"/usr/bin/7zz", "a", "-bso0", "-bsp0", "-p" + std::string(kPassword),
                                          archive.string(), "diff"},
                                         o, std::chrono::seconds(60)),
                0);
    }
    c.spoil(*this, archive);
    ASSERT_EQ(Update(), "0");
    KitOfUpdate().state = bt::KitState::Finished;
    EXPECT_EQ(AwaitFinish(), c.result);
    EXPECT_FALSE(fs::exists(UnpackedPackages())) << "nothing unpacked stays";
    EXPECT_TRUE(Settle([&] { return !manager->FindUpdateTask(kApp); })) << "never stuck in the list";
    EXPECT_EQ(TreeHashes(game), before);
    EXPECT_FALSE(fs::exists(env.home / "evil"));
    EXPECT_FALSE(fs::exists(env.data / "updatetask.json"));
    EXPECT_EQ(InstallsOf(kApp), 0u) << "the manifest keeps the old version";
  }
  // The log gathers every case: one line must show the version, package and base followed by an
  // unzip error, and one the "no package" unzip error.
  const std::string log = ReadText(env.data / "update.log");
  EXPECT_NE(log.find("v1.0.0.2, pid:4200, base:4100\nUnzip Error, exec:1, return:"), std::string::npos) << log;
  EXPECT_NE(log.find("Unzip Error, exec:0, return:-1, msg:no package"), std::string::npos) << log;
}

TEST_F(UpdateTasks, AFailedEntryFetchesThatFileAgain) {
  // A damaged game file: its difference does not apply; the others do.
  MakePatchPackage(kList);
  WriteText(game / "big.pak", oldBig.substr(0, 1000));
  ASSERT_EQ(Update(), "0");
  KitOfUpdate().state = bt::KitState::Finished;
  EXPECT_EQ(AwaitFinish(), "hasFileFailed");
  EXPECT_FALSE(fs::exists(UnpackedPackages())) << "the missing file comes from the full package, not from it";
  EXPECT_EQ(ReadText(game / "big.pak"), oldBig.substr(0, 1000)) << "the damaged file is left as it was";
  EXPECT_EQ(ReadText(game / "sub/extra.dat"), "brand new");
  // The listener starts the download of just that file into the game.
  DownloadTaskPtr missing;
  // After hasFileFailed the listener replaces the update task with a kTaskMissingFiles task for
  // that app.
  ASSERT_TRUE(Settle([&] { return (missing = manager->FindUpdateTask(kApp)) && missing->type == kTaskMissingFiles; }));
  EXPECT_EQ(missing->status.load(), taskSpecifiedFilesDownloading);
  // The missing file downloads into the apps folder, the parent of the game folder.
  EXPECT_EQ(missing->installToFolder, apps.string() + "/");
  EXPECT_EQ(InstallsOf(kApp), 0u);
  KitOfUpdate().state = bt::KitState::Finished;
  // The second finish for kApp, since the first was hasFileFailed.
  EXPECT_EQ(AwaitFinish(kApp, 2), "allSucceed");
  EXPECT_TRUE(Settle([&] { return InstallsOf(kApp) == 1 && !manager->FindUpdateTask(kApp); }));
}

TEST_F(UpdateTasks, NoSpaceIsReportedAndNothingStarts) {
  // Collects the kCreateUpdateTask messages the manager pushes.
  std::vector<std::pair<int, std::string>> pushes;
  std::mutex m;
  bus::subscribe<kCreateUpdateTask>(
      env.bus,
      [&](unsigned long long, int code, std::string text) {
        std::lock_guard lock(m);
        pushes.emplace_back(code, text);
      },
      "update-test");
  // 5 MiB of free space is refused with "20"; 11 MiB fits the package and twice the 1 MiB patch.
  env.freeBytes = 5ull << 20;  // below the package's 10 MB
  EXPECT_EQ(Update(), "20");
  env.freeBytes = 11ull << 20;  // the package fits, twice the patch (1 MB) too
  EXPECT_EQ(Update(), "0");
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(m);
    return !pushes.empty();
  }, std::chrono::seconds(10)));
  std::lock_guard lock(m);
  // The first push carries the refusal: code 20 with text "1".
  EXPECT_EQ(pushes.front(), (std::pair<int, std::string>{20, "1"}));
}

TEST_F(UpdateTasks, OneUpdateAtATime) {
  MakePatchPackage(kList);
  ASSERT_EQ(Update(kApp), "0");
  ASSERT_EQ(Update(kOtherApp), "0");
  auto other = manager->FindUpdateTask(kOtherApp);
  ASSERT_TRUE(other);
  // Only one update runs: the second game's task exists but stays taskWaiting and unstarted until
  // the first ends.
  EXPECT_EQ(other->status.load(), taskWaiting) << "another game's update waits";
  EXPECT_FALSE(other->IsStarted());
  KitOfUpdate(kApp).state = bt::KitState::Finished;
  EXPECT_EQ(AwaitFinish(kApp), "allSucceed");
  EXPECT_TRUE(Settle([&] { return other->status.load() == taskDownloadDiffPack; }))
      << "the waiting update starts when the first one ends";
}

// Builds the record a process leaves when killed after the commit mark: commit true and staged
// file 0 in .Game.patching. Two process entries follow, which the checks after restart show ending
// as sub/b.txt from that staged file and old.cfg removed. The patch folder "/gone/" does not
// exist, so the finish can use only the staging folder and the record.
TEST_F(UpdateTasks, AStartAfterAKillDuringTheRenamesFinishesThePatch) {
  // What a process killed after the commit mark, before the manifest, leaves.
  DownloadTaskInfo patched(env.packages[kApp]);
  patched.appId = kApp;
  patched.installToFolder = apps.string() + "/";
  WriteText(apps / ".Game.patching/0", "new in B");
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("appId"), w.Uint64(kApp), w.Key("package"), w.Uint64(kPackageB);
  w.Key("installTo"), w.String((apps.string() + "/").c_str()), w.Key("patchFolder"), w.String("/gone/");
  w.Key("project"), w.String("Game"), w.Key("commit"), w.Bool(true);
  w.Key("note"), w.String(TaskInfoToJson(patched).c_str());
  w.Key("process"), w.StartArray();
  for (const auto& [index, action, path] : {std::tuple{0, 2, "sub/b.txt"}, std::tuple{1, 3, "old.cfg"}}) {
    w.StartObject();
    w.Key("index"), w.Int(index), w.Key("action"), w.Int(action), w.Key("applyToRelativePath"), w.String(path);
    w.Key("patchRelativePath"), w.String("x"), w.Key("resultCode"), w.Int(0), w.Key("isApply"), w.Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  WriteText(env.data / "updatetask.json", buffer.GetString());

  // A new manager reads the record during Init and StartAfterLogin; the checks follow with no
  // worker cycle, so the patch is finished by then.
  manager->Shutdown();
  manager = std::make_unique<DownloadTaskManager>();
  manager->Init(parts_);
  manager->StartAfterLogin(false);
  EXPECT_EQ(ReadText(game / "sub/b.txt"), "new in B");
  EXPECT_FALSE(fs::exists(game / "old.cfg"));
  EXPECT_FALSE(fs::exists(apps / ".Game.patching"));
  EXPECT_EQ(InstallsOf(kApp), 1u) << "the new version is recorded";
  EXPECT_FALSE(fs::exists(env.data / "updatetask.json"));
}

// ----------------------------------------------------------------- repairs

class RepairTasks : public UpdateTasks {
 protected:
  // A re-check that found `missing` of ten pieces.
  DownloadTaskPtr Rechecked(std::vector<std::uint8_t> pieces) {
    EXPECT_EQ(bus::call<kRecheckApp>(env.bus, static_cast<unsigned long long>(kApp)), "0");
    auto& kit = KitOfUpdate();
    kit.pieces = pieces;
    kit.state = bt::KitState::Finished;
    EXPECT_TRUE(Settle([&] { return recheckResults.load() == 1; }));
    return manager->FindUpdateTask(kApp);
  }
  std::string Repair() { return bus::call<kRepairApp>(env.bus, static_cast<unsigned long long>(kApp)); }
};

TEST_F(RepairTasks, OnlyTheMissingPiecesAreFetchedAndWritten) {
  // Pieces 2 and 7 of ten are missing.
  auto task = Rechecked({1, 1, 0, 1, 1, 1, 1, 0, 1, 1});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status.load(), taskAppCheckingFilesFinishHasLostFiles);
  // A finished re-check holds up no other game's update.
  EXPECT_EQ(Update(kOtherApp), "0");
  EXPECT_EQ(manager->FindUpdateTask(kOtherApp)->status.load(), taskDownloadDiffPack);

  env.games.running = true;
  EXPECT_EQ(Repair(), "0");
  EXPECT_EQ(task->status.load(), taskPiecesDownloading);
  auto& download = KitOfUpdate();
  // The download's piece mask is the re-check's map unchanged.
  EXPECT_EQ(download.params.pieceMask, (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 1, 1, 0, 1, 1}));
  download.state = bt::KitState::Finished;
  EXPECT_TRUE(Settle([&] { return task->status.load() == taskDownloadWaitReplace; })) << "the game runs: it waits";
  EXPECT_TRUE(download.replacedPieces.empty());
  env.games.running = false;
  EXPECT_TRUE(Settle([&] { return task->status.load() == taskInReplacePiecesProcess; }));
  EXPECT_EQ(download.replacedPieces, (std::vector<int>{2, 7}));
  EXPECT_EQ(download.replaceFolder, apps.string() + "/");
  // While pieces are written the manager reports itself busy.
  EXPECT_TRUE(manager->IsUpdateBusy()) << "quitting now would leave the files half written";
  download.replaceResult = bt::ReplaceResult::Done;
  EXPECT_EQ(AwaitFinish(), "allSucceed");
  EXPECT_TRUE(Settle([&] { return !manager->FindUpdateTask(kApp) && InstallsOf(kApp) == 1; }));
}

TEST_F(RepairTasks, RepairEndsOnEveryPath) {
  // Nothing missing: it ends at once, no download.
  auto task = Rechecked(std::vector<std::uint8_t>(10, 1));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status.load(), taskAppCheckingFilesFinish);
  const int created = env.kit->createCalls;
  EXPECT_EQ(Repair(), "0");
  EXPECT_EQ(AwaitFinish(), "allSucceed");
  EXPECT_EQ(env.kit->createCalls, created);
  EXPECT_FALSE(manager->FindUpdateTask(kApp));
  // With the task gone, a new repair is refused with "9".
  EXPECT_EQ(Repair(), "9") << "no re-check to repair";

  // The kit cannot write the pieces: the user hears of it.
  recheckResults = 0;
  Rechecked({0, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(Repair(), "0");
  auto& download = KitOfUpdate();
  download.state = bt::KitState::Finished;
  auto task2 = manager->FindUpdateTask(kApp);
  ASSERT_TRUE(Settle([&] { return task2->status.load() == taskInReplacePiecesProcess; }));
  download.replaceResult = bt::ReplaceResult::Failed;
  // The second finish for kApp (the first was allSucceed above); a failed write ends as
  // hasFileFailed and records no install.
  EXPECT_EQ(AwaitFinish(kApp, 2), "hasFileFailed");
  EXPECT_TRUE(Settle([&] { return !manager->FindUpdateTask(kApp); }));
  EXPECT_EQ(InstallsOf(kApp), 0u);
}

}  // namespace
