// The task record: status names, progress, the JSON forms and the read-back.

#include "download/download_task_info.h"
#include "download/fake_kit.h"
#include "download/tests/task_fixture.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>

namespace {

// Returns the top-level member names in the order they appear in the text, so a test can check
// order as well as presence; anything that does not parse to a JSON object gives an empty list.
std::vector<std::string> Keys(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  std::vector<std::string> keys;
  if (!doc.IsObject()) return keys;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
  return keys;
}

// The display form's exact member sequence; the display test compares it whole, so adding,
// dropping or reordering a member in the display JSON must be mirrored here.
const std::vector<std::string> kDisplayKeys = {
    "id", "type", "projectName", "name", "downloadTorrentURL", "torrentFilePath", "downloadToFolder",
    "completedTime", "setupExePath", "packageSizeMB", "installDiskSpaceMB", "startTime", "version",
    "lastUpdatedTime", "packageId", "installToFolder", "iconUrl", "hCoverUrl", "vCoverUrl", "percent",
    "speedKB", "downloadedKB", "remainingTime", "password", "statusRaw", "status"};

class TaskRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    home = tasktest::MakeTempFolder();
    // The sealed password's key lives in the config home.
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path home;
};

TEST(TaskStatusName, TableAndBounds) {
  struct Case { int status; const char* name; };
  // Names exist for 0 through 25; 26, a negative status and a large one all yield an empty name
  // rather than a lookup outside the table.
  for (const Case& c : {Case{0, "preDownloading"}, Case{2, "taskDownloading"}, Case{3, "taskWaiting"},
                        Case{21, "taskSaveDateDownloading"}, Case{25, "taskDownloadHasError"}, Case{26, ""},
                        Case{-1, ""}, Case{1000, ""}}) {
    EXPECT_EQ(TaskStatusName(c.status), c.name) << c.status;
  }
}

TEST(TaskStatusGroups, InProgressAndUpdatePhase) {
  DownloadTaskInfo t;
  for (int s = 0; s < 26; ++s) {
    t.status = s;
    // The expected groups, written out case by case: in progress is 0 to 3, 14 and 21; the update
    // phase is 2, 5 to 12, 15 to 19 and 23, so status 2 belongs to both.
    const bool progress = s <= 3 || s == 14 || s == 21;
    const bool update = s == 2 || (s >= 5 && s <= 12) || (s >= 15 && s <= 19) || s == 23;
    EXPECT_EQ(IsTaskInProgress(t), progress) << s;
    EXPECT_EQ(IsTaskInUpdatePhase(t), update) << s;
  }
}

TEST_F(TaskRecordTest, DisplayFormHasTheMembersInOrderNamesEncodedAndNoPassword) {
  DownloadTaskInfo t;
  // 3000000000 does not fit a signed 32-bit int, so the id must be written and read as an unsigned
  // 64-bit number.
  t.appId = 3000000000ULL;
  t.projectName = "My Game";
  t.name = "Spiel für alle";
  t.password = "secret";
  t.status = taskWaiting;
  t.packageSizeMB = 10;
  const std::string display = TaskInfoToDisplayJson(t);
  EXPECT_EQ(Keys(display), kDisplayKeys);
  rapidjson::Document doc;
  doc.Parse(display.c_str());
  // Names are URL-encoded with '+' for a space and each UTF-8 byte percent-escaped: "ü" becomes
  // %C3%BC.
  EXPECT_STREQ(doc["projectName"].GetString(), "My+Game");
  EXPECT_STREQ(doc["name"].GetString(), "Spiel+f%C3%BCr+alle");
  // The password member is kept but always blank, and the check below makes sure the plain text
  // appears nowhere in the output.
  EXPECT_STREQ(doc["password"].GetString(), "");
  EXPECT_EQ(doc["id"].GetUint64(), 3000000000ULL);
  EXPECT_EQ(doc["statusRaw"].GetInt(), 3);
  EXPECT_STREQ(doc["status"].GetString(), "taskWaiting");
  EXPECT_EQ(doc["remainingTime"].GetInt64(), 0);  // no speed samples yet
  EXPECT_EQ(display.find("secret"), std::string::npos);
}

TEST_F(TaskRecordTest, StoredFormRoundTrips) {
  DownloadTaskInfo t;
  // 4294967301 is 2^32 + 5, so a read that kept only 32 bits would give 5 back.
  t.appId = 4294967301ULL;
  t.type = kTask7z;
  t.projectName = "My Game";
  t.name = "Spiel";
  t.packageId = 42;
  t.packageSizeMB = 10;
  t.installDiskSpaceMB = 5;
  t.startTime = 17000000000000000LL;
  t.password = "p@ss";
  t.postfix = "x64";
  t.autoUpdateBehavior = 2;
  t.downloadedKB = 777;
  t.paused = true;
  t.status = taskDownloading;
  const std::string stored = TaskInfoToJson(t);
  EXPECT_EQ(stored.find("p@ss"), std::string::npos) << "the password is sealed at rest";
  // Unlike the display form, the stored form keeps the project name plain, not URL-encoded.
  EXPECT_NE(stored.find("\"projectName\":\"My Game\""), std::string::npos);
  auto back = TaskInfoFromJson(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->appId, t.appId);
  EXPECT_EQ(back->type, kTask7z);
  EXPECT_EQ(back->projectName, "My Game");
  EXPECT_EQ(back->password, "p@ss");
  EXPECT_EQ(back->postfix, "x64");
  EXPECT_EQ(back->autoUpdateBehavior, 2);
  EXPECT_EQ(back->downloadedKB, 777);
  EXPECT_EQ(back->startTime, t.startTime);
  // The stored 5 is below 1.25 × 10 = 12.5, so it is raised to that figure and truncated to 12.
  EXPECT_EQ(back->installDiskSpaceMB, 12) << "raised to 1.25 times the package";
  EXPECT_TRUE(back->paused);
  EXPECT_EQ(back->status, taskWaiting) << "a download comes back waiting";
}

TEST(TaskInfoFromJson, StatusesAndBadInput) {
  struct Case { std::string text; bool parses; int status; };
  // statusRaw 4 is kept; 2 (downloading) and 14 both come back as 3 (taskWaiting), and so does a
  // record with no status at all.
  for (const Case& c : {Case{R"({"statusRaw":4})", true, 4}, Case{R"({"statusRaw":2})", true, 3},
                        Case{R"({"statusRaw":14})", true, 3}, Case{R"({})", true, 3},
                        Case{"not json", false, 0}, Case{"", false, 0}, Case{"[1,2]", false, 0},
                        Case{std::string(100000, '['), false, 0},
                        Case{R"({"id":"x","packageSizeMB":{"a":1},"name":7})", true, 3}}) {
    auto t = TaskInfoFromJson(c.text);
    // Non-objects and empty text must yield null, and 100000 nested brackets must be refused
    // without crashing; members of the wrong type are skipped and the record still parses as
    // waiting.
    EXPECT_EQ(t != nullptr, c.parses) << c.text.substr(0, 40);
    if (t) {
      EXPECT_EQ(t->status, c.status) << c.text;
    }
  }
}

TEST(TaskInfoFromJson, PlainPasswordOfOlderStoresIsRead) {
  // A record whose password is plain text rather than sealed is read as is.
  auto t = TaskInfoFromJson(R"({"id":5,"password":"plain","statusRaw":3})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->password, "plain");
}

TEST(SpeedHistory, AverageOverTheLastSixty) {
  SpeedHistory h;
  EXPECT_EQ(h.Average(), 0u);
  h.Add(10);
  h.Add(21);
  // (10 + 21) / 2 = 15.5, truncated to 15.
  EXPECT_EQ(h.Average(), 15u);
  // Sixty samples of 100 push both earlier samples out of the window, so only 100s remain.
  for (int i = 0; i < 60; ++i) h.Add(100);
  EXPECT_EQ(h.Average(), 100u);
}

TEST(TaskProgress, KitStatesShownInPlaceOfDownloading) {
  auto kit = std::make_shared<bt::FakeKit>();
  auto previous = bt::install_kit(kit);
  // 3 << 20 bytes is 3 MiB, which Start reports as a packageSizeMB of 3.
  kit->AddTorrent("/t/g.torrent", {.name = "g", .totalSize = 3 << 20, .pieceCount = 3, .files = {{"g/a", 3 << 20}}});
  DownloadTaskInfo t;
  t.sourcePath = "/t/g.torrent";
  ASSERT_TRUE(t.Start("/tmp/ravo-task-progress", "", "g"));
  EXPECT_EQ(t.packageSizeMB, 3) << "the torrent's own size";
  t.status = taskDownloading;
  struct Case { bt::KitState kit; const char* shown; };
  for (const Case& c : {Case{bt::KitState::Checking, "taskDownloadCheckingFiles"},
                        Case{bt::KitState::Error, "taskDownloadHasError"},
                        Case{bt::KitState::Downloading, "taskDownloading"}}) {
    // Only the kit's state changes here: statusRaw stays 2 while the shown status is derived from
    // the kit.
    kit->At(t.GetHandle()).state = c.kit;
    rapidjson::Document doc;
    doc.Parse(TaskInfoToDisplayJson(t).c_str());
    EXPECT_STREQ(doc["status"].GetString(), c.shown);
    EXPECT_EQ(doc["statusRaw"].GetInt(), 2);
  }
  t.status = taskCompleted;
  float percent = 5;
  std::int32_t shown = 0;
  percent = 0;
  // A completed task reports no progress: the call returns false, sets percent to 0 and shows
  // taskCompleted.
  EXPECT_FALSE(GetTaskProgress(t, percent, shown));
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(shown, taskCompleted);
  // The task's handle is released while the fake kit is still installed, before the previous kit
  // comes back.
  t.Release(kReleaseSaveStatus);
  bt::install_kit(previous);
}

TEST(TaskProgress, UpdatePhaseFigures) {
  DownloadTaskInfo t;
  t.percent = 80;
  t.unzipPercent = 33;
  struct Case { int status; float percent; };
  // With percent 80 and unzipPercent 33: the two pieces phases report 60, unzipping and installing
  // report unzipPercent, and taskAppHasUpdate reports percent as it is.
  for (const Case& c : {Case{taskPiecesDownloading, 60}, Case{taskInReplacePiecesProcess, 60},
                        Case{taskPatchUnziping, 33}, Case{taskInstalling, 33}, Case{taskAppHasUpdate, 80}}) {
    t.status = c.status;
    float percent = 0;
    std::int32_t shown = 0;
    EXPECT_TRUE(GetTaskProgress(t, percent, shown));
    EXPECT_FLOAT_EQ(percent, c.percent) << c.status;
  }
}

}  // namespace
