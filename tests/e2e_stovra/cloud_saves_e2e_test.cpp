// Cloud saves end to end through the built client core: two homes of the
// same user on two machines (host names of their own where the system lets
// a test have a UTS namespace), each with Ravo, Stovra beside it and a game
// installed in its library; one fake platform (login, the game's record,
// storage credentials, the cloud-save record), one fake object store and a
// fake user-interface listener per home.
//
// The game is a shell script made here: it starts a new save when its save
// folder is empty, otherwise it copies what it found at start to "seen"
// (outside the save folder), and plays for a second (several minutes of
// play under the deployment's time scale, so its end uploads) or for the
// seconds in the home's "play" file.

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/deployment.h"
#include "foundation/json.h"
#include "gameservices/app_data_backup.h"
#include "gameservices/folder_zip.h"
#include "platform/process.h"
#include "tests/fake_object_store/fake_object_store.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_platform/signature_check.h"
#include "tests/fake_ui/fake_ui.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/folder_snapshot.h"
#include "webapi/cipher.h"
#include "webapi/net_visit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;
using test_support::read_file;
using test_support::write_file;

constexpr auto kBound = 30s;  // never reached when things work
const std::string kKey = "savedata/1000123/4242/savedata.zip";

// A loopback port nobody holds now (the client core binds it a moment later).
int free_port() { return test_support::free_loopback_port(); }

// The words that start a program in a UTS namespace of its own, or nothing
// when this system does not give a test one.
std::vector<std::string> uts_namespace() {
  const std::vector<std::string> words = ::geteuid() == 0
                                             ? std::vector<std::string>{"unshare", "--uts"}
                                             : std::vector<std::string>{"unshare", "--user", "--map-root-user", "--uts"};
  std::vector<std::string> probe = words;
  probe.insert(probe.end(), {"/bin/sh", "-c", "hostname probe-host"});
  platform::spawn_options options;
  options.search_path = true;
  return platform::start_and_wait(probe, options, 20s) == 0 ? words : std::vector<std::string>{};
}

// One machine of the user: a client folder with Ravo and Stovra, the game
// in its library, a home, and the client core's output in "ravo.out".
struct Home {
  fs::path root, client, game, save;
  std::string host;
  int port = 0;
  int pid = -1;
  double time_scale = 0.005;  // a second of real play counts as minutes
  std::shared_future<int> ended;
  std::unique_ptr<testing_fakes::fake_ui> ui;

  std::string Url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port) + route; }
  std::string Get(const std::string& route) const { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) const {
    return NetVisit().post(Url(route), body);
  }
  std::string Output() const { return read_file(root / "ravo.out"); }
  int Runs() const {
    const std::string runs = read_file(root / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::vector<std::string> Routes() const {
    std::vector<std::string> routes;
    for (const auto& p : ui->pushes()) routes.push_back(p.route);
    return routes;
  }
  std::size_t Count(const std::string& route) const {
    const auto routes = Routes();
    return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
  }
  bool WaitCount(const std::string& route, std::size_t n) const {
    return test_support::within(kBound, [&] { return Count(route) >= n; });
  }
  // The pushed "/remoteStorageTaskProcess" statuses, in order.
  std::vector<int> TransferStatuses() const {
    std::vector<int> statuses;
    for (const auto& p : ui->pushes()) {
      if (p.route != "/remoteStorageTaskProcess") continue;
      Trel::json_document doc(p.body);
      const rapidjson::Value* task = doc.find_member("task");
      statuses.push_back(task ? Trel::json::get_int(*task, "status") : -1);
    }
    return statuses;
  }
  // "/runapp"'s errorCode.
  int RunApp(int sync) const {
    Trel::json_document doc(Post("/runapp", R"({"id":1000123,"sync":)" + std::to_string(sync) + "}"));
    const rapidjson::Value* data = doc.find_member("data");
    return data ? Trel::json::get_int(*data, "errorCode") : -1;
  }
};

bool same_tree(const fs::path& a, const fs::path& b) {
  return platform::start_and_wait({"/usr/bin/diff", "-r", a.string(), b.string()}, {}, 60s) == 0;
}

class CloudSavesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ravo-cloud-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    Trel::deployment::install(Trel::deployment::from_json("{}"));
    store_ = std::make_unique<fake::FakeObjectStore>(root_ / "store");
    store_->serve(kKey);

    fake::Options options;
    options.folder = root_ / "platform";
    platform_ = std::make_unique<fake::FakePlatform>(options);
    platform_->on("GET", "/Game/app",
                  Reply::json(R"({"resultCode":1,"result":{"gameId":1000123,"shortName":"Saver","projectName":"Game",)"
                              R"("torrentUrl":"t","iconImage":"i","launcherImage":"b","hPoster":"h","vposter":"v",)"
                              R"("appVersion":"1.0.2","packageId":77,"packageSizeMB":1,"installSizeMB":1,)"
                              R"("cloudSavDataAuthority":1,"gameLauncherExePath":"bin\\game.sh",)"
                              R"("gameRealRunExePath":"bin\\game.sh","saveDataParentDirectory":5,)"
                              R"("saveDataSubDirectory":"Save Data\\"}})"));
    platform_->on("POST", "/Account/token",
                  Reply::json(R"({"resultCode":1,"result":{"token":"tok","ravoId":4242,"nick":"N",)"
                              R"("avatar":"","userId":"user-1","isdev":0}})"));
    platform_->on("GET", "/api/MemberAPI/MemberInfo",
                  Reply::json(R"({"resultCode":1,"data":{"memberstate":0,"expirestime":0}})"));
    platform_->on("POST", "/Box/launchapptime", Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
    platform_->on("PUT", "/Box/launchapptime", Reply::json(R"({"resultCode":1,"result":{"totaltime":5}})"));
    platform_->on("GET", "/Handler/identityCheck.ashx",
                  Reply::json(R"({"resultCode":1,"result":{"Age":30,"CurTimestamp":1797264000,)"
                              R"("CurDatetime":"2026-12-14 20:30:00","IsHoliday":true,"dailyLimitPlayTime":0}})"));
    platform_->on("GET", "/AliyunOss/GameSts", [this](const fake::Request&) {
      return Reply::json(R"({"resultCode":1,"result":{"accessKeyId":")" + store_->key_id() +
                         R"(","accessKeySecret":")" + store_->secret() + R"(","ossEndpoint":")" + store_->endpoint() +
                         R"(","bucketName":")" + store_->bucket() + R"(","securityToken":")" +
                         Trel::json::escape(store_->token()) + "\"}}");
    });
    // The cloud-save record: what the last "RemoteStorageV1" said.
    platform_->on("POST", "/Box/RemoteStorageV1", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      record_ = fake::envelope_data(r.body);
      ++records_;
      return Reply::json(R"({"resultCode":1,"result":{}})");
    });
    platform_->on("GET", "/Box/RemoteStorage", [this](const fake::Request&) {
      std::lock_guard lock(mutex_);
      if (record_.empty()) return Reply::json(R"({"resultCode":0,"result":null})");
      Trel::json_document doc(record_);
      const auto text = [&](const char* name) { return Trel::json::get_string(doc.root(), name); };
      return Reply::json(R"({"resultCode":1,"result":{"appId":1000123,"fileType":"save","checksum":")" +
                         text("checksum") + R"(","timestamp":1797264000,"fileModifyTime":)" +
                         std::to_string(Trel::json::get_int64(doc.root(), "fileModifyTime")) +
                         R"(,"uploader":")" + text("uploader") + "\"}}");
    });
    namespace_ = uts_namespace();
  }

  void TearDown() override {
    for (auto* home : {&a_, &b_}) {
      if (home->pid > 0 && home->ended.wait_for(0s) != std::future_status::ready) ::kill(home->pid, SIGKILL);
      if (home->pid > 0) home->ended.wait_for(kBound);
    }
    platform_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // A machine with the game installed and a payload the game's first play saves.
  void MakeHome(Home& h, const std::string& name) {
    h.root = root_ / name;
    h.client = h.root / "client";
    h.game = h.client / "RavoAppLibrary/apps/Game";
    h.save = h.game / "Save Data";
    h.host = "machine-" + name;
    for (const char* folder : {"home", "run"}) fs::create_directories(h.root / folder);
    fs::permissions(h.root / "run", fs::perms::owner_all);
    fs::create_directories(h.game / "bin");
    for (const auto& [from, to] : {std::pair{RAVO_PROGRAM, "Ravo"}, std::pair{STOVRA_PROGRAM, "Stovra"}}) {
      std::error_code ec;
      fs::create_hard_link(from, h.client / to, ec);
      if (ec) fs::copy_file(from, h.client / to);
    }
    for (int i = 0; i < 11; ++i) write_file(h.game / "data" / ("f" + std::to_string(i)), "1234");
    write_file(h.client / "RavoAppLibrary/apps/app_1000123.manifest",
               R"({"appid":1000123,"name":"Saver","version":"1.0","user_custom_config":{"cloud_storage":1}})");
    // The first play's save: nested folders, an empty one, a dot-file, random bytes.
    std::mt19937 random(7);
    std::string bytes(400000, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    write_file(h.root / "payload/slot1.sav", bytes);
    write_file(h.root / "payload/profiles/p1.json", R"({"level":12})");
    write_file(h.root / "payload/.hidden", "");
    fs::create_directories(h.root / "payload/empty");
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    write_file(h.game / "bin/game.sh",
               "#!/bin/sh\n"
               "save=" + quoted(h.save) + "\n"
               "if [ -n \"$(ls -A \"$save\" 2>/dev/null)\" ]; then\n"
               "  rm -rf " + quoted(h.root / "seen") + "; cp -rp \"$save\" " + quoted(h.root / "seen") + "\n"
               "else\n"
               "  mkdir -p \"$save\" && cp -rp " + quoted(h.root / "payload") + "/. \"$save\"/\n"
               "fi\n"
               "echo run >> " + quoted(h.root / "runs") + "\n"
               "sleep \"$(cat " + quoted(h.root / "play") + " 2>/dev/null || echo 1)\"\n");
    fs::permissions(h.game / "bin/game.sh", fs::perms::owner_all);
  }

  // Starts the home's Ravo (in its own host name when it can) and signs in.
  void Start(Home& h) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t before = h.Output().size();
      const auto lost_port = [&] { return h.Output().find("bind socket failed", before) != std::string::npos; };
      Spawn(h);
      ASSERT_TRUE(test_support::within(kBound, [&] {
        return h.ended.wait_for(0s) == std::future_status::ready || !h.Get("/version").empty() || lost_port();
      })) << h.Output();
      if (!lost_port()) break;
      // Another test took the port between its choice and the bind: another one.
      ::kill(h.pid, SIGKILL);
      h.ended.wait_for(kBound);
    }
    ASSERT_NE(h.ended.wait_for(0s), std::future_status::ready) << h.Output();
    h.ui = std::make_unique<testing_fakes::fake_ui>();
    h.Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(h.ui->port()) + "}");
    h.Post("/login", R"({"username":"player","password":"secret","otp":"","isRememberMe":false,"isAutoLogin":false})");
    ASSERT_TRUE(test_support::within(kBound, [&] {
      return h.Output().find("installed app(s) found") != std::string::npos;
    })) << h.Output();
  }

  void Spawn(Home& h) {
    h.port = free_port();
    write_file(h.root / "ravo.json",
               R"({"LogToStderr":true,"LocalApiPort":)" + std::to_string(h.port) + R"(,"TimeScale":)" + std::to_string(h.time_scale) +
                   R"(,"ObjectStoreAllowHttp":1,)" +
                   R"("ApiBaseUrl":")" + platform_->base_url() + R"(/","FallbackApiBaseUrl":")" +
                   platform_->base_url() + R"(/","MemberServiceUrl":")" + platform_->base_url() +
                   R"(","AccountServiceUrl":")" + platform_->base_url() + R"(","DocumentServiceUrl":")" +
                   platform_->base_url() + R"(","CaBundle":")" +
                   platform_->ca_file().string() + "\"}");
    const fs::path home = h.root / "home";
    std::string script = namespace_.empty() ? "" : "hostname '" + h.host + "' || exit 97\n";
    script += "export HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (h.root / "run").string() +
              "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
              "' RAVO_CONFIG='" + (h.root / "ravo.json").string() + "'\nexec '" + (h.client / "Ravo").string() + "'\n";
    write_file(h.root / "start.sh", script);
    std::vector<std::string> argv = namespace_;
    argv.insert(argv.end(), {"/bin/sh", (h.root / "start.sh").string()});
    platform::spawn_options options;
    options.search_path = true;
    options.stderr_to_stdout = true;
    options.stdout_fd = ::open((h.root / "ravo.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const auto started = platform::spawn(argv, options);
    ::close(options.stdout_fd);
    ASSERT_GT(started.pid, 0);
    h.pid = started.pid;
    auto code = std::make_shared<std::promise<int>>();
    h.ended = code->get_future().share();
    platform::child_watcher::instance().watch(h.pid, [code](bool, int exit_code) { code->set_value(exit_code); });
  }

  int Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::string Record(const char* member) {
    std::lock_guard lock(mutex_);
    Trel::json_document doc(record_);
    return Trel::json::get_string(doc.root(), member);
  }
  // The game's play ended and its end was accounted (the n-th "/appQuit").
  void PlayEnds(const Home& h, std::size_t n) { ASSERT_TRUE(h.WaitCount("/appQuit", n)) << h.Output(); }

  fs::path root_;
  std::unique_ptr<fake::FakeObjectStore> store_;
  std::unique_ptr<fake::FakePlatform> platform_;
  std::vector<std::string> namespace_;
  std::mutex mutex_;
  std::string record_;  // guarded by mutex_
  int records_ = 0;     // guarded by mutex_
  Home a_, b_;
};

TEST_F(CloudSavesEndToEnd, ASavePlayedOnOneMachineIsThereBeforeTheGameStartsOnAnother) {
  MakeHome(a_, "a");
  MakeHome(b_, "b");

  // Home A: the first play makes a save; its end uploads it (no record yet).
  Start(a_);
  ASSERT_EQ(a_.RunApp(0), 10) << a_.Output();
  PlayEnds(a_, 1);
  ASSERT_TRUE(test_support::within(kBound, [&] { return Records() == 1; })) << a_.Output();
  ASSERT_TRUE(a_.WaitCount("/remoteStorageTaskProcess", 1));
  EXPECT_EQ(a_.TransferStatuses(), std::vector<int>{8});
  const auto object = store_->object(kKey);
  ASSERT_TRUE(object);
  write_file(root_ / "object.zip", *object);
  EXPECT_EQ(Record("checksum"), Md5HexOfFile((root_ / "object.zip").string()));
  if (!namespace_.empty()) {
    EXPECT_EQ(DesDecryptFromHex(Record("uploader")), a_.host);
  }
  EXPECT_EQ(store_->refused_signatures(), 0);

  // Home B, same user, no save: the download comes first, then the game.
  Start(b_);
  ASSERT_EQ(b_.RunApp(1), 1) << b_.Output();
  ASSERT_TRUE(test_support::within(kBound, [&] { return b_.Runs() == 1; })) << b_.Output();
  PlayEnds(b_, 1);
  EXPECT_TRUE(same_tree(a_.save, b_.root / "seen"));  // what the game found at its start
  EXPECT_TRUE(same_tree(a_.save, b_.save));
  EXPECT_EQ(b_.TransferStatuses(), std::vector<int>{12});
  EXPECT_EQ(Records(), 1);  // the same save does not go up again

  // A newer local save than the cloud's ("conflict" row with sync 3): the
  // game starts on it at once and its end uploads it.
  write_file(b_.save / "slot2.sav", "made on b");
  ASSERT_EQ(b_.RunApp(3), 10) << b_.Output();
  PlayEnds(b_, 2);
  ASSERT_TRUE(test_support::within(kBound, [&] { return Records() == 2; })) << b_.Output();
  EXPECT_EQ(read_file(b_.save / "slot2.sav"), "made on b");
  if (!namespace_.empty()) {
    EXPECT_EQ(DesDecryptFromHex(Record("uploader")), b_.host);
  }

  // Back on A, whose save is now older: downloads that fail start nothing
  // and leave A's save as it was.
  const auto a_before = test_support::snapshot(a_.save);
  struct Failure {
    const char* what;
    std::function<void()> script;
    int status;
  } failures[] = {
      {"download cut", [&] { store_->next("GET", kKey, Reply::cut(std::string(1 << 20, 'z'))); }, 14},
      {"storage refuses", [&] { store_->next("GET", kKey, Reply::text("<Error><Code>AccessDenied</Code></Error>", 403)); }, 14},
      {"not the recorded archive", [&] { store_->next("GET", kKey, Reply::text(*object, 200, "application/zip")); }, 15},
  };
  std::size_t abnormal = a_.Count("/appExitsAbnormally");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    f.script();
    const std::size_t reports = a_.TransferStatuses().size();
    ASSERT_EQ(a_.RunApp(0), 1) << a_.Output();
    ASSERT_TRUE(a_.WaitCount("/appExitsAbnormally", ++abnormal)) << a_.Output();
    ASSERT_TRUE(a_.WaitCount("/remoteStorageTaskProcess", reports + 1));
    EXPECT_EQ(a_.TransferStatuses().back(), f.status);
    EXPECT_EQ(a_.Runs(), 1);
    EXPECT_EQ(test_support::snapshot(a_.save), a_before);
  }

  // And one that arrives: A plays on B's save, its old one kept beside.
  ASSERT_EQ(a_.RunApp(0), 1) << a_.Output();
  ASSERT_TRUE(test_support::within(kBound, [&] { return a_.Runs() == 2; })) << a_.Output();
  EXPECT_TRUE(same_tree(b_.save, a_.root / "seen"));
  EXPECT_EQ(test_support::snapshot(a_.save.string() + ".bak"), a_before);
  PlayEnds(a_, 2);
}

}  // namespace

namespace {

void set_times(const fs::path& folder, std::time_t t) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// The launch's save comparison through "/runapp" with the real record and
// save folder, one row per sync value and state; then "/remotestorageup".
TEST_F(CloudSavesEndToEnd, TheSaveComparisonDecidesBetweenStartingAndDownloadingFirst) {
  MakeHome(a_, "a");
  // No upload at the game's end: a play of two minutes or more uploads a newer
  // local save, and at real time even a slow run on a loaded machine is far shorter.
  a_.time_scale = 1.0;
  write_file(a_.root / "play", "0");
  // The cloud's save, made elsewhere at time R.
  const std::time_t R = 1797000000;
  write_file(root_ / "cloud/Save Data/slot1.sav", "from the cloud");
  set_times(root_ / "cloud/Save Data", R);
  ASSERT_TRUE(FolderZip::ZipFolder((root_ / "cloud/Save Data").string(), (root_ / "cloud.zip").string()));
  store_->put_object(kKey, read_file(root_ / "cloud.zip"));
  const std::string record = R"({"checksum":")" + Md5HexOfFile((root_ / "cloud.zip").string()) +
                             R"(","fileModifyTime":)" + std::to_string(R) + R"(,"uploader":")" +
                             DesEncryptToHexWithKey(Trel::cipher::RequestCipherKey(), "elsewhere") + "\"}";
  Start(a_);

  enum State { kLocalNewer, kCloudNewer, kNoRecord };
  struct Row {
    int sync;
    State state;
    int code;  // 10 started at once, 1 downloaded first
  };
  const Row rows[] = {
      {0, kLocalNewer, 10}, {1, kLocalNewer, 10}, {3, kLocalNewer, 10},
      {0, kCloudNewer, 1},  {1, kCloudNewer, 1},  {3, kCloudNewer, 1},
      {0, kNoRecord, 10},   {1, kNoRecord, 10},   {3, kNoRecord, 10},
  };
  std::size_t quits = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "sync " << row.sync << ", state " << row.state);
    fs::remove_all(a_.save);
    fs::remove_all(a_.save.string() + ".bak");
    write_file(a_.save / "slot1.sav", "played here");
    set_times(a_.save, row.state == kLocalNewer ? R + 100 : R - 100);
    {
      std::lock_guard lock(mutex_);
      record_ = row.state == kNoRecord ? "" : record;
    }
    const std::size_t transfers = a_.TransferStatuses().size();
    ASSERT_EQ(a_.RunApp(row.sync), row.code) << a_.Output();
    PlayEnds(a_, ++quits);
    EXPECT_EQ(read_file(a_.save / "slot1.sav"), row.code == 1 ? "from the cloud" : "played here");
    EXPECT_EQ(read_file(a_.root / "seen/slot1.sav"), row.code == 1 ? "from the cloud" : "played here");
    EXPECT_EQ(a_.TransferStatuses().size(), transfers + (row.code == 1 ? 1 : 0));
    if (row.code == 1) {
      EXPECT_EQ(a_.TransferStatuses().back(), 12);
      EXPECT_EQ(read_file(a_.save.string() + ".bak/slot1.sav"), "played here");
    }
  }
  EXPECT_EQ(Records(), 0);

  // "/remotestorageup": equal times stay, a newer local save goes up.
  {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  const std::size_t transfers = a_.TransferStatuses().size();
  set_times(a_.save, R);
  EXPECT_EQ(a_.Post("/remotestorageup", R"({"appId":1000123})"), R"({"result":0,"data":""})" "\n");
  set_times(a_.save, R + 10);
  EXPECT_EQ(a_.Post("/remotestorageup", R"({"appId":1000123})"), R"({"result":1,"data":""})" "\n");
  ASSERT_TRUE(test_support::within(kBound, [&] { return Records() == 1; })) << a_.Output();
  EXPECT_EQ(Record("fileModifyTime"), std::to_string(R + 10));  // the save's time as packed
  // The record is written before the report reaches the user interface.
  ASSERT_TRUE(a_.WaitCount("/remoteStorageTaskProcess", transfers + 1));
  EXPECT_EQ(a_.TransferStatuses().size(), transfers + 1);
  EXPECT_EQ(a_.TransferStatuses().back(), 8);
}

}  // namespace

namespace {

// The statuses pushed as "/cloudArchiveTaskResult", in order.
std::vector<std::string> BackupStatuses(const Home& h) {
  std::vector<std::string> statuses;
  for (const auto& p : h.ui->pushes()) {
    if (p.route != "/cloudArchiveTaskResult") continue;
    Trel::json_document doc(p.body);
    std::string status;
    doc.get_string("status", status);
    statuses.push_back(status);
  }
  return statuses;
}

// The older backup to the document service through the client core's
// routes: the form goes up, the list names the archive with its MD5, and a restore from the cloud and one from the local
// backup bring back each save in turn.
TEST_F(CloudSavesEndToEnd, SaveBackupGoesToTheDocumentServiceAndComesBack) {
  MakeHome(a_, "a");
  write_file(a_.save / "slot1.sav", "first");
  std::string form_type;
  int uploads = 0;
  platform_->on("POST", "/upload.aspx", [&](const fake::Request& r) {
    std::lock_guard lock(mutex_);
    form_type = r.header("content-type");
    ++uploads;
    return Reply::text(R"({"Code":"1","Msg":"ok"})");
  });
  Start(a_);
  const auto wait_status = [&](std::size_t n) {
    return test_support::within(kBound, [&] { return BackupStatuses(a_).size() >= n; });
  };

  EXPECT_EQ(a_.Post("/upcloudarchive", R"({"appId":1000123})"), R"({"result":1,"data":""})" "\n");
  ASSERT_TRUE(wait_status(1)) << a_.Output();
  EXPECT_EQ(BackupStatuses(a_).back(), "BackupCompleted");
  fs::path local;
  for (const auto& e : fs::recursive_directory_iterator(a_.root / "home"))
    if (e.path().filename() == "1000123.zip") local = e.path();
  ASSERT_FALSE(local.empty());
  const std::string md5 = FileMd5Hex(local.string());
  {
    // The form's fields and their order are checked where the raw request
    // can be seen (the file transfer's own test); here: a form, once.
    std::lock_guard lock(mutex_);
    EXPECT_NE(form_type.find("multipart/form-data"), std::string::npos) << form_type;
    EXPECT_EQ(uploads, 1);
  }

  // The document service lists it; the save changes; the cloud's comes back.
  fs::create_directories(platform_->files_folder());
  fs::copy_file(local, platform_->files_folder() / "b.zip");
  platform_->on("GET", "/download.aspx",
                Reply::json(R"({"Code":"1","Data":[{"UpFileAddress":")" + platform_->base_url() +
                            R"(/b.zip","AddTimes":"2026-12-14 20:00:00","FileMd5":")" + md5 + "\"}]}"));
  const std::string listed = a_.Get("/cloudarchive?appId=1000123");
  EXPECT_NE(listed.find(R"("isCloudEmpty":false)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(md5), std::string::npos) << listed;
  write_file(a_.save / "slot1.sav", "second");
  EXPECT_EQ(a_.Post("/downcloudarchive", R"({"appId":1000123})"), R"({"result":1,"data":""})" "\n");
  ASSERT_TRUE(wait_status(2)) << a_.Output();
  EXPECT_EQ(BackupStatuses(a_).back(), "RestoreCompleted");
  EXPECT_EQ(read_file(a_.save / "slot1.sav"), "first");

  // The save the cloud's replaced is the local backup now.
  EXPECT_EQ(a_.Post("/restorefromlocal", R"({"appId":1000123})"), R"({"result":1,"data":""})" "\n");
  ASSERT_TRUE(wait_status(3)) << a_.Output();
  EXPECT_EQ(BackupStatuses(a_).back(), "RestoreFromLocalCompleted");
  EXPECT_EQ(read_file(a_.save / "slot1.sav"), "second");
}

}  // namespace
