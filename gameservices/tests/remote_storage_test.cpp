/*
 * Tests RemoteStorage against a fake platform. SetUp installs a deployment pointing at it and
 * signs in a session. It also gives the library one app whose save folder lies in a temp folder,
 * and writes a script file at the client program's path. The Games and Programs doubles hand back
 * that app and record each program start (arguments, standard input, exit callback) instead of
 * running it, so a test decides when a run ends. The cases cover when uploads start against the
 * cloud record's time, what refuses to start, how the token and run tickets travel, and how
 * progress reports become posted records.
 */
#include "gameservices/remote_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/deployment.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "library/app_information.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_folder.h"
#include "webapi/cipher.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"
#include "webapi/storage_tickets.h"

namespace fs = std::filesystem;
using fake::Reply;

namespace {

constexpr std::uint64_t kApp = 4294967296ULL;
constexpr std::uint64_t kUser = 8589934593ULL;

// Sets both access and modification time to t; the upload cases compare this modification time
// with the record's fileModifyTime.
void set_mtime(const fs::path& p, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class RemoteStorageTest : public ::testing::Test {
 protected:
  // The library knows app_ only; started programs are recorded, never run.
  class Games final : public RemoteStorage::Games {
   public:
    explicit Games(RemoteStorageTest& t) : t_(t) {}
    // Any other id gives nullptr, which is what makes kApp + 1 an unknown app.
    std::shared_ptr<AppInformation> FindApp(std::uint64_t id) override { return id == kApp ? t_.app_ : nullptr; }

   private:
    RemoteStorageTest& t_;
  };
  class Programs final : public RemoteStorage::Programs {
   public:
    explicit Programs(RemoteStorageTest& t) : t_(t) {}
    bool Start(const std::vector<std::string>& argv, const std::string& input,
               RemoteStorage::exit_callback done) override {
      t_.started_.push_back(argv);
      t_.inputs_.push_back(input);
      t_.ends_.push_back(std::move(done));
      // Always reports success; the exit callback is kept in ends_ so a test can end a run by
      // calling it.
      return true;
    }

   private:
    RemoteStorageTest& t_;
  };

  void SetUp() override {
    fake::Options options;
    options.folder = tmp_ / "api";
    options.keys.system_token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
    options.keys.cipher_key = "Tk3y-Des";
    options.keys.cipher_iv = "1v-T3st!";
    api_ = std::make_unique<fake::FakePlatform>(options);
    Trel::deployment::install(Trel::deployment::from_json(fmt::format(
        R"({{"ApiBaseUrl":"{0}/","CaBundle":"{1}","TimeScale":0.05,"SystemToken":"{2}","RequestCipherKey":"{3}","RequestCipherIv":"{4}"}})",
        api_->base_url(), api_->ca_file().string(), options.keys.system_token, options.keys.cipher_key,
        options.keys.cipher_iv)));
    ClientRequest::SetApiBaseUrl("");
    // The token holds a double quote; later tests expect it verbatim on standard input and in
    // signed requests, and never among the arguments.
    ClientRequest::SetCurrentSession(kUser, "tok\"en");

    app_ = std::make_shared<AppInformation>();
    app_->appId = kApp;
    app_->rootDirectory = 5;  // under the install folder
    app_->savedataSubDirectory = "Save Data";
    app_->cloudArchiveAuthority = 1;
    app_->SetInstallFolder((tmp_ / "game").string() + "/");
    // Install folder plus savedataSubDirectory; its space appears percent-encoded in the expected
    // --targetPath.
    save_ = tmp_ / "game/Save Data";
    // RemoteStorage refuses to start a run once this file is removed.
    test_support::write_file(tmp_ / "client/Stovra", "#!/bin/sh\n");

    RemoteStorage::Parts parts;
    parts.games = &games_;
    parts.programs = &programs_;
    parts.clientFolder = (tmp_ / "client").string() + "/";
    storage_ = std::make_unique<RemoteStorage>(parts, bus_);
    storage_->Init();
  }

  void cloud_record(std::int64_t modified, const std::string& uploader) {
    // An empty uploader yields an empty uploader field, which the "record without uploader" case
    // uses.
    const std::string hex = uploader.empty() ? "" : DesEncryptToHexWithKey("Tk3y-Des", uploader);
    api_->on("GET", "/Box/RemoteStorage",
             Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"appId":{},"fileType":"save","checksum":"AB12",)"
                                     R"("timestamp":1700000000,"fileModifyTime":{},"uploader":"{}"}}}})",
                                     kApp, modified, hex)));
  }

  test_support::temp_folder tmp_;
  std::unique_ptr<fake::FakePlatform> api_;
  Trel::bus::ravo_bus bus_{2};
  std::shared_ptr<AppInformation> app_;
  fs::path save_;
  std::vector<std::vector<std::string>> started_;
  std::vector<std::string> inputs_;
  std::vector<RemoteStorage::exit_callback> ends_;
  // Declared before storage_, which is therefore destroyed first while the doubles it points to
  // still exist.
  Games games_{*this};
  Programs programs_{*this};
  std::unique_ptr<RemoteStorage> storage_;
};

TEST_F(RemoteStorageTest, UploadStartsOnlyForANewerOrFirstLocalSave) {
  const std::time_t local = 1700001000;
  // The local save time is 1700001000. A record at 1700000990 starts an upload, and an equal or
  // newer one does not. A missing record, or one without an uploader, starts one regardless of
  // time.
  struct Case {
    const char* what;
    std::function<void()> cloud;
    bool starts;
  } cases[] = {
      {"cloud older", [&] { cloud_record(local - 10, "host-a"); }, true},
      {"equal times", [&] { cloud_record(local, "host-a"); }, false},
      {"cloud newer", [&] { cloud_record(local + 10, "host-a"); }, false},
      {"no record yet", [&] { api_->on("GET", "/Box/RemoteStorage", Reply::json(R"({"resultCode":0})")); }, true},
      {"record without uploader", [&] { cloud_record(local + 10, ""); }, true},
  };
  test_support::write_file(save_ / "slot.sav", "x");
  set_mtime(save_ / "slot.sav", local);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    started_.clear();
    // Each case installs its own record reply before the bus call, and started_ was just cleared
    // so only this case's start counts.
    c.cloud();
    EXPECT_EQ(Trel::bus::call<kRemoteStorageUp>(bus_, kApp), c.starts);
    EXPECT_EQ(started_.size(), c.starts ? 1u : 0u);
  }
  cloud_record(local - 10, "host-a");
  started_.clear();
  ASSERT_TRUE(storage_->UploadSaveData(kApp));
  ASSERT_EQ(started_.size(), 1u);
  // The token argument is only "-" while the real token arrives on standard input; targetType 1
  // marks an upload, where a restore ends with 2.
  const std::vector<std::string> expected{
      fs::absolute(tmp_ / "client/Stovra").string(), "--appId=4294967296", "--ravoId=8589934593", "--token=-",
      "--targetPath=" + Trel::url_encode(save_.string()), "--targetType=1"};
  EXPECT_EQ(started_.front(), expected);
}

TEST_F(RemoteStorageTest, NothingStartsWithoutAuthorityFolderOrProgram) {
  cloud_record(1, "host-a");
  EXPECT_FALSE(storage_->UploadSaveData(kApp));  // no save folder
  fs::create_directories(save_);
  EXPECT_FALSE(storage_->UploadSaveData(kApp));  // empty save folder
  test_support::write_file(save_ / "slot.sav", "x");
  // A file now exists, so this refusal comes from the authority of 0 alone.
  app_->cloudArchiveAuthority = 0;
  EXPECT_FALSE(storage_->UploadSaveData(kApp));
  EXPECT_FALSE(storage_->UploadSaveData(kApp + 1));  // unknown app
  EXPECT_FALSE(storage_->RestoreSaveData(kApp + 1));
  fs::remove(tmp_ / "client/Stovra");
  // The authority is still 0 here, and the program file is gone too.
  EXPECT_FALSE(storage_->RestoreSaveData(kApp));
  bool called = false;
  // The callback still runs, with started false, when nothing can start.
  EXPECT_FALSE(storage_->DownloadSaveData(kApp, [&](bool started, int) { called = !started; }));
  EXPECT_TRUE(called);
  EXPECT_TRUE(started_.empty());
}

TEST_F(RemoteStorageTest, RestoreStartsADownloadEvenWithoutARecord) {
  // resultCode 0 means no record; the restore still starts, only without a checksum line.
  api_->on("GET", "/Box/RemoteStorage", Reply::json(R"({"resultCode":0})"));
  EXPECT_TRUE(Trel::bus::call<kRemoteStorageDown>(bus_, kApp));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_.front().back(), "--targetType=2");
  EXPECT_EQ(inputs_.front().find("checksum="), std::string::npos);  // nothing to match
}

// The token and the run's ticket go on standard input, never on the command
// line; a download also gets the record's checksum. The ticket lets exactly
// one report of that app through, and is gone once the run has ended.
TEST_F(RemoteStorageTest, SecretsGoOnStandardInputAndTheTicketLivesWithTheRun) {
  cloud_record(1700000000, "host-a");
  test_support::write_file(save_ / "slot.sav", "x");
  ASSERT_TRUE(storage_->RestoreSaveData(kApp));
  // Two restores of the same app each start a run with its own ticket.
  ASSERT_TRUE(storage_->RestoreSaveData(kApp));
  ASSERT_EQ(started_.size(), 2u);
  for (const auto& arg : started_.front()) EXPECT_EQ(arg.find("tok\"en"), std::string::npos) << arg;
  const auto nonce_of = [](const std::string& input) {
    const auto at = input.find("nonce=");
    // Takes the text after "nonce=" up to the next newline, or an empty string when there is none.
    return at == std::string::npos ? std::string() : input.substr(at + 6, input.find('\n', at) - at - 6);
  };
  const std::string first = nonce_of(inputs_[0]), second = nonce_of(inputs_[1]);
  // The input is three lines in this order: token, nonce, then the record's checksum.
  EXPECT_EQ(inputs_[0], "token=tok\"en\nnonce=" + first + "\nchecksum=AB12\n");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  auto& tickets = ClientRequest::StorageRunTickets::instance();
  // A ticket redeems only for its own app, and only once.
  EXPECT_FALSE(tickets.Redeem(kApp + 1, first));  // another app's report
  EXPECT_FALSE(tickets.Redeem(kApp, std::string(32, '0')));
  EXPECT_TRUE(tickets.Redeem(kApp, first));
  EXPECT_FALSE(tickets.Redeem(kApp, first));  // good once
  // Running the second run's stored exit callback drops its ticket, which was never redeemed.
  ends_[1](true, 0);                          // the second run ended without reporting
  EXPECT_FALSE(tickets.Redeem(kApp, second));

  // A session token that would add a line of its own starts nothing.
  ClientRequest::SetCurrentSession(kUser, "tok\nchecksum=00");
  EXPECT_FALSE(storage_->RestoreSaveData(kApp));
  // The count stays at two, so no run was started for the rejected token.
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(RemoteStorageTest, RecordReadsWithTheUploaderDeciphered) {
  cloud_record(1700000500, "my-host");
  // The bus reply carries the record, with the deciphered uploader under hostname.
  const std::string json = Trel::bus::call<kGetRemoteStorage>(bus_, kApp);
  Trel::json_document doc(json);
  std::string hostname, checksum;
  doc.get_string("hostname", hostname);
  doc.get_string("checksum", checksum);
  EXPECT_EQ(hostname, "my-host");
  EXPECT_EQ(checksum, "AB12");
  EXPECT_EQ(json.rfind(R"({"appId":4294967296,"fileType":"save","checksum":"AB12","timestamp":")", 0), 0u) << json;
  const auto seen = api_->requests().back();
  // The query begins with appId and fileType and carries a user signature that check_user_query
  // verifies for this session.
  EXPECT_EQ(seen.query.rfind("appId=4294967296&fileType=save&", 0), 0u) << seen.query;
  EXPECT_TRUE(fake::check_user_query(seen.query, api_->keys(), kUser, "tok\"en"));
}

TEST_F(RemoteStorageTest, UploadReportWritesTheCloudRecord) {
  test_support::write_file(save_ / "slot.sav", "x");
  set_mtime(save_ / "slot.sav", 1700002000);
  api_->on("POST", "/Box/RemoteStorageV1", Reply::json(R"({"resultCode":1,"result":{}})"));
  // Neither a status 13 report nor text that is not JSON posts anything; the status 8 report below
  // posts once.
  storage_->OnProgressReport(kApp, R"({"ravoId":8589934593,"appId":4294967296,"status":13,"checksum":"X"})");
  storage_->OnProgressReport(kApp, "not json");
  EXPECT_EQ(api_->request_count(), 0u);
  storage_->OnProgressReport(kApp, R"({"ravoId":8589934593,"appId":4294967296,"status":8,"checksum":"0123456789ABCDEF0123456789ABCDEF"})");
  ASSERT_EQ(api_->request_count(), 1u);
  const auto posted = api_->requests().front();
  EXPECT_TRUE(fake::check_user_envelope(posted.body, api_->keys(), kUser, "tok\"en"));
  const std::string data = fake::envelope_data(posted.body);
  Trel::json_document doc(data);
  std::string uploader;
  doc.get_string("uploader", uploader);
  char host[256] = {};
  // One byte less than the buffer so the zero-filled last byte keeps the name terminated.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(DesDecryptFromHex(uploader), host);
  // The uploader hex is expected in lower case.
  EXPECT_EQ(uploader, Trel::to_lower(uploader));
  // With no fileModifyTime in the report, the record takes the save file's time set above, and
  // timestamp is 0.
  EXPECT_EQ(data.rfind(R"({"appId":4294967296,"fileType":"save","checksum":"0123456789ABCDEF0123456789ABCDEF","timestamp":0,"fileModifyTime":1700002000,"uploader":")", 0), 0u) << data;
  // The time Stovra packed wins over the folder's time now.
  storage_->OnProgressReport(kApp, R"({"appId":4294967296,"status":8,"checksum":"C","fileModifyTime":1700001500})");
  ASSERT_EQ(api_->request_count(), 2u);
  EXPECT_NE(fake::envelope_data(api_->requests().back().body).find(R"("fileModifyTime":1700001500,)"), std::string::npos);
}

}  // namespace
