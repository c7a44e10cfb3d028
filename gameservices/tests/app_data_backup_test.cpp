/*
 * Drives the app-data backup handlers through the bus against a fake document service and checks
 * the status each task reports. The fixture builds two apps whose save folders sit under a
 * temporary folder. It registers the wrapper's handlers on bus_ and subscribes to
 * kCloudArchiveTaskResult, storing each result as "app status" under mutex_ so that result(n) can
 * wait for the n-th one. Tests stub the upload and list replies, start tasks with Trel::bus::call,
 * and read results in the order the tasks ended. A cloud restore keeps the replaced save, which
 * kRestoreFromLocal can bring back.
 */
#include "gameservices/app_data_backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fmt/format.h>

#include "foundation/deployment.h"
#include "gameservices/folder_zip.h"
#include "library/app_information.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_folder.h"
#include "webapi/cipher.h"

namespace fs = std::filesystem;
using fake::Reply;
using test_support::read_file;
using test_support::snapshot;
using test_support::write_file;

namespace {

// Two apps, so the tests can check that one app's state is not reported for the other.
constexpr std::uint64_t kApp = 1024, kOtherApp = 2048;

class AppDataBackupTest : public ::testing::Test {
 protected:
  // The library knows the apps of apps_; the user is "u%2B7".
  class Games final : public BackupParts::Games {
   public:
    explicit Games(AppDataBackupTest& t) : t_(t) {}
    std::shared_ptr<AppInformation> FindApp(std::uint64_t id) override {
      // count is checked before operator[] so that asking for an unknown id returns nullptr
      // without inserting an empty entry into apps_.
      return t_.apps_.count(id) ? t_.apps_[id] : nullptr;
    }

   private:
    AppDataBackupTest& t_;
  };
  class User final : public BackupParts::User {
   public:
    // The expected list query further down carries this id with its percent sign encoded once
    // more.
    std::string EncodeId() const override { return "u%2B7"; }
  };

  void SetUp() override {
    fake::Options o;
    o.https = false;
    o.folder = tmp_ / "docs";
    docs_ = std::make_unique<fake::FakePlatform>(o);
    // The document service address points at the fake platform, so every backup request in these
    // tests reaches docs_.
    Trel::deployment::install(Trel::deployment::from_json(
        fmt::format(R"({{"DocumentServiceUrl":"{}","TimeScale":0.05}})", docs_->base_url())));
    for (auto id : {kApp, kOtherApp}) {
      auto app = std::make_shared<AppInformation>();
      app->appId = id;
      app->rootDirectory = 5;
      app->savedataSubDirectory = "save";
      app->cloudArchiveAuthority = 1;
      // Each app is installed under tmp_/game<id>/; with savedataSubDirectory "save", app 1024's
      // save folder is save_.
      app->SetInstallFolder((tmp_ / ("game" + std::to_string(id))).string() + "/");
      apps_[id] = app;
    }
    save_ = tmp_ / "game1024/save";
    BackupParts parts;
    parts.games = &games_;
    parts.user = &user_;
    parts.cacheFolder = (tmp_ / "cache").string() + "/";
    // The wrapper takes games_ and user_ by pointer, so both must outlive wrapper_; they are
    // members declared before it.
    wrapper_ = std::make_unique<AppDataBackupWrapper>(parts, bus_);
    wrapper_->RegisterHandlers();
    // Subscribed after the handlers are registered and before any test body runs, so no task
    // result can be missed.
    Trel::bus::subscribe<kCloudArchiveTaskResult>(
        bus_,
        [this](unsigned long long app, std::string status) {
          // The bus delivers results off the test thread, so results_ is only touched under mutex_
          // and each change wakes result().
          std::lock_guard lock(mutex_);
          results_.push_back(std::to_string(app) + " " + status);
          changed_.notify_all();
        },
        "test");
  }
  void TearDown() override {
    // Stalled replies are released first so that a task still waiting on one can end before the
    // wrapper is destroyed.
    docs_->release_stalled();
    wrapper_.reset();
  }

  // Waits (bounded) for the n-th task result and returns it.
  std::string result(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Bounded at 30 seconds; on timeout "none" is returned, so a missing result fails the
    // expectation instead of hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= n; });
    return results_.size() >= n ? results_[n - 1] : "none";
  }
  // Each tuple is (upload address, AddTimes, FileMd5); two entries become two JSON objects joined
  // by one comma inside the Data array.
  void list_reply(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    std::string data;
    for (auto& [url, time, md5] : entries)
      data += fmt::format(R"({}{{"UpFileAddress":"{}","AddTimes":"{}","FileMd5":"{}"}})", data.empty() ? "" : ",", url,
                          time, md5);
    docs_->on("GET", "/download.aspx", Reply::json(R"({"Code":"1","Data":[)" + data + "]}"));
  }

  // Declared first so it is destroyed last, after everything that reads or writes inside the
  // temporary folder.
  test_support::temp_folder tmp_;
  std::unique_ptr<fake::FakePlatform> docs_;
  Trel::bus::ravo_bus bus_{2};
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps_;
  fs::path save_;
  // Bound to *this, so FindApp sees apps_ as SetUp fills it.
  Games games_{*this};
  const User user_{};
  std::unique_ptr<AppDataBackupWrapper> wrapper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> results_;
};

TEST_F(AppDataBackupTest, BackupUploadsAndReportsItsEnd) {
  // The upload and the list reply are stubbed before the call, because the task runs on its own
  // and may reach them at once.
  docs_->on("POST", "/upload.aspx", Reply::json(R"({"Code":"1"})"));
  list_reply({});
  write_file(save_ / "slot.sav", "progress");
  // The call returning true only means the task started; its outcome comes later through result().
  ASSERT_TRUE(Trel::bus::call<kUploadCloudArchive>(bus_, kApp));
  EXPECT_EQ(result(1), "1024 BackupCompleted");
  const auto uploads = docs_->requests();
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads.front().path, "/upload.aspx");
  EXPECT_NE(uploads.front().header("content-type").find("multipart/form-data"), std::string::npos);
  // The list is asked for with the user and the app.
  EXPECT_NE(uploads.back().query.find("%22u%22%3A%22u%252B7%22"), std::string::npos) << uploads.back().query;
  // The zip built for the upload stays in the cache folder under the app id after the upload.
  const std::string local = (tmp_ / "cache/backup/1024.zip").string();
  EXPECT_TRUE(fs::is_regular_file(local));

  // With app 2048's install folder gone there is no save to archive, so the task ends without any
  // upload.
  fs::remove_all(tmp_ / "game2048");
  ASSERT_TRUE(Trel::bus::call<kUploadCloudArchive>(bus_, kOtherApp));
  EXPECT_EQ(result(2), "2048 SavedataNotFoundOrEmpty");
  // A reply whose Code is "0" but whose Msg text contains a success code; the result must still be
  // BackupFailed.
  docs_->on("POST", "/upload.aspx", Reply::json(R"({"Code":"0","Msg":"\"Code\":\"1\""})"));
  ASSERT_TRUE(Trel::bus::call<kUploadCloudArchive>(bus_, kApp));
  EXPECT_EQ(result(3), "1024 BackupFailed");  // a refusal that quotes success is still one
}

TEST_F(AppDataBackupTest, OversizedArchiveIsNotSent) {
  const fs::path big = tmp_ / "big.zip";
  write_file(big, "");
  // A sparse 300 MiB file: no data is written, but its size is what ToCloud sees.
  ASSERT_EQ(::truncate(big.c_str(), 300LL * 1024 * 1024), 0);
  // Built directly with empty parts; ToCloud must refuse before any request, so docs_ records
  // none.
  AppDataBackup backup(kApp, {}, bus_);
  EXPECT_FALSE(backup.ToCloud(big.string()));
  EXPECT_EQ(backup.status(), CloudArchiveStatus::BackupFailed);
  EXPECT_EQ(docs_->request_count(), 0u);
}

TEST_F(AppDataBackupTest, ABusyTaskRefusesEveryOtherStart) {
  // The upload reply stalls for 20 seconds, keeping the first task busy while the other calls are
  // tried.
  docs_->on("POST", "/upload.aspx", Reply::stall(std::chrono::seconds(20)));
  list_reply({});
  write_file(save_ / "slot.sav", "x");
  ASSERT_TRUE(Trel::bus::call<kUploadCloudArchive>(bus_, kApp));
  // Waiting for the first request ensures the task is really in flight before the refused calls.
  ASSERT_TRUE(docs_->wait_for_requests(1));
  // A refused start still posts a result, the busy state, under the app that asked.
  EXPECT_FALSE(Trel::bus::call<kUploadCloudArchive>(bus_, kApp));
  EXPECT_EQ(result(1), "1024 Processing");
  EXPECT_FALSE(Trel::bus::call<kRestoreFromLocal>(bus_, kOtherApp));
  EXPECT_EQ(result(2), "2048 Processing");
  // Another app is not answered with the busy app's state.
  EXPECT_EQ(Trel::bus::call<kGetCloudArchiveProgress>(bus_, kOtherApp), R"({"percent":0.00,"status":"Processing"})");
  // No archive information is given for the app that is not running a task.
  EXPECT_EQ(Trel::bus::call<kGetCloudArchive>(bus_, kOtherApp), "{}");
  docs_->release_stalled();
  // Only the prefix is checked: once released, the stalled upload may end as either completed or
  // failed.
  EXPECT_EQ(result(3).rfind("1024 Backup", 0), 0u);
}

TEST_F(AppDataBackupTest, RestoreFromCloudChecksTheArchiveAndKeepsTheOldSave) {
  write_file(tmp_ / "src/save/slot.sav", "cloud save");
  // A real archive of a folder named "save" is placed in the fake's files folder, served at
  // base_url()/a.zip.
  ASSERT_TRUE(FolderZip::ZipFolder((tmp_ / "src/save").string(), (docs_->files_folder() / "a.zip").string()));
  const std::string md5 = FileMd5Hex((docs_->files_folder() / "a.zip").string());
  write_file(save_ / "slot.sav", "local save");

  // No list reply has been stubbed yet, so the task fails at the list stage and reports
  // IndexError.
  EXPECT_FALSE(Trel::bus::call<kDownloadCloudArchive>(bus_, kApp));  // nothing listed yet
  EXPECT_EQ(result(1), "1024 IndexError");

  const std::string url = docs_->base_url() + "/a.zip";
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, std::string>> list;
    const char* status;
  } cases[] = {
      {"missing archive", {{docs_->base_url() + "/missing.zip", "2026-01-01 10:00:00", md5}}, "RestoreDownloadFailed"},
      {"wrong checksum", {{url, "2026-01-01 10:00:00", std::string(32, '0')}}, "RestoreChecksumFailed"},
      {"newest entry is good",
       {{docs_->base_url() + "/old.zip", "2025-01-01 10:00:00", md5}, {url, "2026-01-01 10:00:00", md5}},
       "RestoreCompleted"},
  };
  // Starts at 1 because the IndexError result above already took the first slot.
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    list_reply(c.list);
    // Each listed entry makes the cloud non-empty, even when its archive is missing or its
    // checksum is wrong.
    const std::string info = Trel::bus::call<kGetCloudArchive>(bus_, kApp);
    EXPECT_NE(info.find(R"("isCloudEmpty":false)"), std::string::npos) << info;
    ASSERT_TRUE(Trel::bus::call<kDownloadCloudArchive>(bus_, kApp));
    EXPECT_EQ(result(++n), std::string("1024 ") + c.status);
  }
  // Only the last case completed, so the save now holds the archived content.
  EXPECT_EQ(read_file(save_ / "slot.sav"), "cloud save");
  // The replaced save is the local backup now, and restores back.
  ASSERT_TRUE(Trel::bus::call<kRestoreFromLocal>(bus_, kApp));
  EXPECT_EQ(result(++n), "1024 RestoreFromLocalCompleted");
  EXPECT_EQ(read_file(save_ / "slot.sav"), "local save");
}

// No restore has replaced this save, so there is no local archive to restore from, and the save
// must stay as it was.
TEST_F(AppDataBackupTest, RestoreFromLocalWithoutAnArchiveFails) {
  write_file(save_ / "slot.sav", "x");
  ASSERT_TRUE(Trel::bus::call<kRestoreFromLocal>(bus_, kApp));
  EXPECT_EQ(result(1), "1024 RestoreFromLocalFailed");
  EXPECT_EQ(read_file(save_ / "slot.sav"), "x");
  EXPECT_EQ(Trel::bus::call<kGetCloudArchiveProgress>(bus_, kApp), R"({"percent":0.00,"status":"RestoreFromLocalFailed"})");
  // Both 21 and -1 give "DoNotAllow".
  EXPECT_STREQ(CloudArchiveStatusName(21), "DoNotAllow");
  EXPECT_STREQ(CloudArchiveStatusName(-1), "DoNotAllow");
}

}  // namespace
