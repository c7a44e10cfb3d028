/*
 * Tests UserSettingsManager, which keeps the user settings in memory and saves them as
 * setting.json under the user data folder. FakeVolumes stands in for the disks and FakePasswordBox
 * for password protection. The tests cover the exact default file, reload round trips and the
 * clamping of bad values on load. They also cover library folder rules and result codes, and
 * replies that follow the file for values the user never set. On the file side they check writes
 * that go through a temporary file and a hook, saves that leave an unchanged file alone,
 * concurrent updates, and a whole file after a forked child is killed in the middle of saving.
 */
#include "core/user_settings_manager.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Volume entries read as {root, system flag, fit-for-games flag, size}, as the cases in
// DefaultLibraryFolderByVolumes use them. FreeBytes is always 5 MiB, shown as freeSpace 5 in the
// library replies.
class FakeVolumes : public LibraryVolumes {
 public:
  std::vector<Volume> volumes;
  std::string systemRoot;
  std::string smallFileSystem;  // paths below it cannot hold game files
  std::vector<Volume> FixedVolumes() override { return volumes; }
  std::string SystemRoot() override { return systemRoot; }
  bool HoldsLargeFiles(const std::string& path) override {
    // An empty smallFileSystem lets every path hold large files; otherwise only paths outside that
    // prefix can.
    return smallFileSystem.empty() || !path.starts_with(smallFileSystem);
  }
  std::uint64_t FreeBytes(const std::string&) override { return 5ull << 20; }
};

class FakePasswordBox : public PasswordBox {
 public:
  bool Protect(const std::string& clear, std::string& stored) override {
    // The stored form is "box:" plus the clear text reversed: "pw" becomes "box:wp".
    stored = "box:" + std::string(clear.rbegin(), clear.rend());
    return true;
  }
  bool IsProtected(const std::string& stored) override { return stored.starts_with("box:"); }
  bool Unprotect(const std::string& stored, std::string& clear) override {
    if (stored == "box:!broken") return false;
    // Reversing all but the first four characters undoes Protect and drops the "box:" prefix:
    // "box:wp" gives "pw". "box:!broken" stands for a value that cannot be opened.
    clear.assign(stored.rbegin(), stored.rend() - 4);
    return true;
  }
};

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  // home and client end in '/', matching how the manager writes folder paths. The one volume is
  // the system one, fits games and is rooted at home.
  void SetUp() override {
    home = root + "/home/";
    client = root + "/client/";
    fs::create_directories(home);
    fs::create_directories(client);
    fs::create_directories(root + "/data");
    volumes->systemRoot = home;
    volumes->volumes = {{home, true, true, 100}};
  }

  // Each call builds a fresh manager on the same folders, so a second Make reads what the first
  // one saved.
  std::unique_ptr<UserSettingsManager> Make() {
    return std::make_unique<UserSettingsManager>(UserSettingsManager::Places{root + "/userdata", client},
                                                 volumes, std::make_shared<FakePasswordBox>());
  }
  fs::path File() const { return fs::path(root) / "userdata" / "setting.json"; }

  test_support::temp_folder temp;
  const std::string root = temp.path().string();
  std::string home, client;
  std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
};

TEST_F(SettingsTest, FirstRunWritesTheDefaultsInTheirOrder) {
  auto settings = Make();
  settings->Init();
  // The default library lies under home, and the temporary download and screenshot folders lie
  // inside it.
  const std::string library = home + "RavoLibrary/";
  // The file is checked character by character: four-space indent, fixed key order, and
  // "isRemeberMe" spelled as the code writes it.
  EXPECT_EQ(Read(File()),
            "{\n"
            "    \"account\": {\n"
            "        \"isAutoLogin\": false,\n"
            "        \"userName\": \"\",\n"
            "        \"passWord\": \"\",\n"
            "        \"isRemeberMe\": false\n"
            "    },\n"
            "    \"basic\": {\n"
            "        \"onClickCloseButton\": 2,\n"
            "        \"onRunApp\": 1,\n"
            "        \"isAutoRun\": false,\n"
            "        \"isRemindMeQuit\": false\n"
            "    },\n"
            "    \"download\": {\n"
            "        \"downloadPath\": [\n"
            "            \"" + library + "\"\n"
            "        ],\n"
            "        \"isSpeedLimit\": true,\n"
            "        \"isUploadLimit\": false,\n"
            "        \"speedLimit\": 8192,\n"
            "        \"uploadLimit\": 0,\n"
            "        \"defaultPathIndex\": 0,\n"
            "        \"customTempDownloadPath\": false,\n"
            "        \"tempDownloadPath\": \"" + library + "download/\"\n"
            "    },\n"
            "    \"international\": {\n"
            "        \"language\": \"\",\n"
            "        \"region\": \"\"\n"
            "    },\n"
            "    \"inApp\": {\n"
            "        \"capturehotkey\": \"1\",\n"
            "        \"startrechotkey\": \"2\",\n"
            "        \"stoprechotkey\": \"3\",\n"
            "        \"screenshotpath\": \"" + library + "RavoScreenShot/\"\n"
            "    },\n"
            "    \"window\": {\n"
            "        \"width\": 0,\n"
            "        \"height\": 0\n"
            "    },\n"
            "    \"update\": {\n"
            "        \"behavior\": 0,\n"
            "        \"skip\": \"\"\n"
            "    },\n"
            "    \"startupType\": 0\n"
            "}");
  // Init also makes the default screenshot folder on disk.
  EXPECT_TRUE(fs::is_directory(library + "RavoScreenShot"));
}

// A new user has no library and no screenshot folder of their own: the reply
// names the first library the file holds, as it is after each save or load.
TEST_F(SettingsTest, ANewUsersReplyFollowsTheLibraryTheFileNames) {
  auto settings = Make();
  settings->Init();
  auto screenshots = [](const std::string& reply) {
    rapidjson::Document doc;
    doc.Parse(reply.c_str());
    return std::string(doc["inApp"]["screenshotpath"].GetString());
  };
  const std::string first = settings->ToJson();
  EXPECT_EQ(screenshots(first), home + "RavoLibrary/RavoScreenShot/");
  // Asking twice with no change gives identical text.
  EXPECT_EQ(settings->ToJson(), first);
  settings->Update([](UserSettings& s) { s.width = 640; });
  EXPECT_NE(settings->ToJson().find("\"width\": 640"), std::string::npos);

  const std::string games = root + "/data/games/";
  // Only downloadPath is set, so the screenshot folder follows the new library and is created
  // inside it.
  const std::string reply = settings->SetSettings(R"({"download":{"downloadPath":[")" + games + R"("]}})");
  EXPECT_EQ(screenshots(reply), games + "RavoScreenShot/");
  EXPECT_EQ(settings->ToJson(), reply);
  EXPECT_TRUE(fs::is_directory(games + "RavoScreenShot"));

  const std::string other = root + "/data/other/";
  fs::create_directories(other);
  // The file is replaced behind the manager, and Load makes the reply follow its first library.
  Write(File(), R"({"download":{"downloadPath":[")" + other + R"("]}})");
  settings->Load();
  EXPECT_EQ(screenshots(settings->ToJson()), other + "RavoScreenShot/");
}

// Another program may write setting.json while the client runs: where the
// settings have no value of their own (a new user's library and screenshot
// folder), each reply names what the file names now, without a load.
TEST_F(SettingsTest, ANewUsersReplyFollowsTheFileAnotherProgramWrites) {
  auto settings = Make();
  settings->Init();
  auto member = [](const std::string& reply, const char* section, const char* key) {
    rapidjson::Document doc;
    doc.Parse(reply.c_str());
    const auto& v = doc[section][key];
    return std::string(v.IsArray() ? v[0].GetString() : v.GetString());
  };
  // Truncating in place keeps the same file, so a change can be seen only through its content and
  // times, not through a new file.
  auto writeBehind = [&](const std::string& library) {
    // In place, as an editor may: the same file, only its content changes.
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << R"({"download":{"downloadPath":[")" << library
                                                              << R"("]}})";
  };
  // aa and bb have the same length, so switching between them leaves the file size unchanged.
  const std::string aa = root + "/data/aa/", bb = root + "/data/bb/";
  const struct Case {
    const char* what;
    std::function<void()> change;
    std::string library;  // named by the next reply
  } cases[] = {
      {"written behind the client", [&] { writeBehind(aa); }, aa},
      {"the same length again", [&] { writeBehind(bb); }, bb},
      {"its screenshot folder removed", [&] { fs::remove_all(bb + "RavoScreenShot"); }, bb},
      {"replaced by a file naming no library", [&] { Write(File(), "{}"); }, home + "RavoLibrary/"},
      {"gone", [&] { fs::remove(File()); }, home + "RavoLibrary/"},
      {"back, naming an integer", [&] { Write(File(), R"({"download":{"downloadPath":["",12]}})"); }, "12/"},
  };
  for (const Case& c : cases) {
    c.change();
    const std::string reply = settings->ToJson();
    EXPECT_EQ(member(reply, "download", "downloadPath"), c.library) << c.what;
    EXPECT_EQ(member(reply, "inApp", "screenshotpath"), c.library + "RavoScreenShot/") << c.what;
    // A relative path names no folder to make.
    EXPECT_EQ(fs::is_directory(c.library + "RavoScreenShot"), c.library.starts_with("/")) << c.what;
  }

  // A file that has not changed for a while is not read again for each
  // reply, yet a change in place of the same length, the moment after, is seen.
  writeBehind(aa);
  // The 2.1 s wait makes aa an old, settled file, and bb is then written at once with the same
  // length and must still be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(member(settings->ToJson(), "download", "downloadPath"), aa);
  writeBehind(bb);
  EXPECT_EQ(member(settings->ToJson(), "download", "downloadPath"), bb);

  // Values of the user's own are answered from memory, whatever the file says.
  const std::string games = root + "/data/games/", shots = root + "/data/shots/";
  // Once the user sets both values, later writes to the file no longer change the reply.
  settings->SetSettings(R"({"download":{"downloadPath":[")" + games + R"("]},"inApp":{"screenshotpath":")" + shots +
                        R"("}})");
  writeBehind(aa);
  const std::string reply = settings->ToJson();
  EXPECT_EQ(member(reply, "download", "downloadPath"), games);
  EXPECT_EQ(member(reply, "inApp", "screenshotpath"), shots);
}

TEST_F(SettingsTest, SettingsSurviveAReloadAndThePasswordIsStoredProtected) {
  fs::create_directories(root + "/data/games");
  auto settings = Make();
  settings->Init();
  ASSERT_TRUE(settings->Update([&](UserSettings& s) {
    // The quote and the non-ASCII text check escaping in both the file and the reply.
    s.userName = "玩家\"1";
    s.passWord = "s3cret\"pw";
    s.isRemeberMe = s.isAutoLogin = true;
    s.onClickCloseButton = 0;
    s.onRunApp = 0;
    s.isAutoRun = s.isRemindMeQuit = true;
    s.libraryFolders = {root + "/data/games/", root + "/data/more/"};
    s.speedLimit = 100;
    s.uploadLimit = 50;
    s.isSpeedLimit = false;
    s.isUploadLimit = true;
    s.defaultPathIndex = 1;
    s.customTempDownloadPath = true;
    s.tempDownloadPath = root + "/data/tmp/";
    s.screenshotpath = root + "/data/shots/";
    s.capturehotkey = "F1";
    s.startrechotkey = "F2";
    s.stoprechotkey = "F3";
    s.width = 1280;
    s.height = 720;
    s.behavior = 3;
    s.skip = "2.1.0";
    s.language = "en";
    s.region = "CN";
    s.startupType = 1;
  }));
  const std::string file = Read(File());
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  // "s3cret\"pw" reversed is wp"terc3s, and its quote is escaped in the JSON.
  EXPECT_NE(file.find("\"passWord\": \"box:wp\\\"terc3s\""), std::string::npos) << file;
  EXPECT_NE(settings->ToJson().find("\"passWord\": \"s3cret\\\"pw\""), std::string::npos);

  UserSettings before = settings->Get();
  before.libraryFolders = {root + "/data/games/", root + "/data/more/"};  // created on load
  auto reloaded = Make();
  reloaded->Init();
  UserSettings after = reloaded->Get();
  EXPECT_EQ(after.userName, before.userName);
  EXPECT_EQ(after.passWord, "s3cret\"pw");
  EXPECT_EQ(after.libraryFolders, before.libraryFolders);
  EXPECT_EQ(reloaded->ToJson(), settings->ToJson());
  // The reloaded manager saved the same content again: the file keeps its size.
  EXPECT_EQ(Read(File()).size(), file.size());
}

TEST_F(SettingsTest, LoadingClampsAndConvertsValues) {
  fs::create_directories(File().parent_path());
  // Every value here has a wrong type or range, to show what loading makes of it.
  Write(File(), R"({"account":{"userName":"u","passWord":"clear-old","isAutoLogin":1},
    "basic":{"onClickCloseButton":5,"onRunApp":3,"isAutoRun":"true"},
    "download":{"downloadPath":[")" + root + R"(/data/a",")" + root + R"(/data/b/",7,"relative/x"],
      "defaultPathIndex":2,"speedLimit":8192,"uploadLimit":"12abc","tempDownloadPath":""},
    "update":{"behavior":7,"skip":"1.0"},"window":5,"startupType":"12abc"})");
  auto settings = Make();
  settings->Init();
  UserSettings s = settings->Get();
  EXPECT_EQ(s.userName, "u");
  EXPECT_EQ(s.passWord, "clear-old");
  EXPECT_TRUE(s.isAutoLogin);
  // Out-of-range choices fall back: 5 becomes 2 and 3 becomes 0. The number 1 reads as true for
  // isAutoLogin, while the string "true" does not.
  EXPECT_EQ(s.onClickCloseButton, 2);
  EXPECT_EQ(s.onRunApp, 0);
  EXPECT_FALSE(s.isAutoRun);
  // "/data/a" gains a trailing '/', while 7 and "relative/x" are dropped from the loaded list.
  EXPECT_EQ(s.libraryFolders, (std::vector<std::string>{root + "/data/a/", root + "/data/b/"}));
  EXPECT_TRUE(fs::is_directory(root + "/data/a"));
  // Index 2 points past the two folders kept, so it becomes 0.
  EXPECT_EQ(s.defaultPathIndex, 0);
  // 8192 reads back as 0, while "12abc" gives its leading digits, 12.
  EXPECT_EQ(s.speedLimit, 0);
  EXPECT_EQ(s.uploadLimit, 12);
  // An empty temporary path becomes "download/" inside the first library.
  EXPECT_EQ(s.tempDownloadPath, root + "/data/a/download/");
  EXPECT_EQ(s.behavior, 0);
  EXPECT_EQ(s.skip, "1.0");
  EXPECT_EQ(s.width, 0);  // "window" is no object: its keys read as missing
  // "12abc" gives 1. The next test shows that other nonzero numbers also give 1, and text, true
  // and 0 give 0.
  EXPECT_EQ(s.startupType, 1);
  // The clear password of an older file is protected by the rewrite.
  EXPECT_EQ(Read(File()).find("clear-old"), std::string::npos);
  // The clear "clear-old" is rewritten as "box:" plus its reverse.
  EXPECT_NE(Read(File()).find("box:dlo-raelc"), std::string::npos);
}

TEST_F(SettingsTest, StartupTypeAndBrokenPasswordConversions) {
  struct Case {
    std::string value;
    int startupType;
  };
  for (const Case& c : {Case{"\"abc\"", 0}, Case{"2.5", 1}, Case{"true", 0}, Case{"0", 0}, Case{"\"7\"", 1}}) {
    auto settings = Make();
    // FromJson alone, without Init. The password that cannot be opened loads as empty.
    settings->FromJson(R"({"account":{"passWord":"box:!broken"},"startupType":)" + c.value + "}");
    EXPECT_EQ(settings->Get().startupType, c.startupType) << c.value;
    EXPECT_EQ(settings->Get().passWord, "");
  }
}

TEST_F(SettingsTest, TextThatIsNoJsonObjectAppliesNothingAndIsRewritten) {
  // None of these texts is a JSON object. The language set before Load survives it, and the file
  // is rewritten as an object holding that language.
  for (const char* text : {"not json", "[1,2]", "", "null"}) {
    fs::create_directories(File().parent_path());
    Write(File(), text);
    auto settings = Make();
    settings->Update([](UserSettings& s) { s.language = "en"; });
    settings->Load();
    EXPECT_EQ(settings->Get().language, "en") << text;
    rapidjson::Document doc;
    doc.Parse(Read(File()).c_str());
    ASSERT_TRUE(doc.IsObject()) << text;
    EXPECT_STREQ(doc["international"]["language"].GetString(), "en");
  }
}

TEST_F(SettingsTest, LibraryFolderResultCodes) {
  // Paths under root + "/fat" count as unable to hold game files.
  volumes->smallFileSystem = root + "/fat";
  auto settings = Make();
  struct Case {
    std::string path;
    int code;
  };
  const std::string games = root + "/data/Games";
  // Expected codes: empty gives 0, non-ASCII or an underscore gives 2, Program Files gives 3, "/"
  // and "/ab" give 4. The small file system, a relative path and a drive path give 6. A new folder
  // gives 1, and the same folder again, with or without a slash, gives 5.
  for (const Case& c : {Case{"", 0}, Case{root + "/data/游戏", 2}, Case{root + "/data/a_b", 2},
                        Case{root + "/Program Files/X", 3}, Case{"/", 4}, Case{"/ab", 4},
                        Case{root + "/fat/Games", 6}, Case{"relative", 6}, Case{"C:\\Games", 6},
                        Case{games, 1}, Case{games + "/", 5}, Case{games, 5}}) {
    EXPECT_EQ(settings->AddLibraryFolder(c.path), c.code) << c.path;
  }
  // Restoring puts the folder first in the list and makes it the default at index 0.
  EXPECT_EQ(settings->RestoreLibraryFolder(root + "/data/First"), 1);
  EXPECT_EQ(settings->RestoreLibraryFolder(root + "/data/First/"), 5);
  UserSettings s = settings->Get();
  EXPECT_EQ(s.libraryFolders, (std::vector<std::string>{root + "/data/First/", games + "/"}));
  EXPECT_EQ(s.defaultPathIndex, 0);
  EXPECT_EQ(settings->LibraryFoldersToJson(),
            "[{\"path\":\"" + root + "/data/First/\",\"freeSpace\":5,\"isDefault\":true},"
            "{\"path\":\"" + games + "/\",\"freeSpace\":5,\"isDefault\":false}]");
  EXPECT_NE(Read(File()).find(games + "/"), std::string::npos) << "saved";
}

TEST_F(SettingsTest, ClientFolderLibraryIsTheOnlyLibraryAndNeverStored) {
  // A library folder inside the client folder becomes the only library reported, and it is never
  // written to the file.
  fs::create_directories(client + "RavoLibrary");
  fs::create_directories(root + "/data/games");
  auto settings = Make();
  settings->Init();
  EXPECT_TRUE(settings->ExeDirHasRavoLibrary());
  settings->FromJson(R"({"download":{"downloadPath":[")" + root + R"(/data/games/"]}})");
  EXPECT_EQ(settings->GetLibraryFolders(), std::vector<std::string>{client + "RavoLibrary/"});
  settings->SetSettings(R"({"basic":{"onRunApp":1}})");
  EXPECT_EQ(settings->Get().libraryFolders,
            (std::vector<std::string>{root + "/data/games/", client + "RavoLibrary/"}));
  EXPECT_EQ(Read(File()).find(client + "RavoLibrary"), std::string::npos);
}

TEST_F(SettingsTest, ClientAppLibraryGoesFirst) {
  // The app library in the client folder becomes the only library after Init.
  fs::create_directories(client + "RavoAppLibrary");
  auto settings = Make();
  settings->Init();
  EXPECT_EQ(settings->Get().libraryFolders, std::vector<std::string>{client + "RavoAppLibrary/"});
}

TEST_F(SettingsTest, DefaultLibraryFolderByVolumes) {
  using V = LibraryVolumes::Volume;
  const std::string data = root + "/data/", more = root + "/more/";
  fs::create_directories(more);
  struct Case {
    std::vector<V> volumes;
    std::string want;
  };
  // Expected rule from the cases: among non-system volumes that fit games and have a nonzero size,
  // the largest wins (60 over 50). Otherwise the system root is used.
  const std::vector<Case> cases = {
      {{{home, true, true, 100}}, home},
      {{{home, true, true, 100}, {data, false, true, 50}}, data},
      {{{home, true, true, 100}, {data, false, false, 500}}, home},  // only one fit for games
      {{{data, false, true, 50}, {home, true, true, 900}, {more, false, true, 60}}, more},
      {{{home, true, false, 100}}, home},  // none fit: never a relative folder
      {{{home, true, true, 100}, {data, false, true, 0}}, home},
  };
  for (const Case& c : cases) {
    volumes->volumes = c.volumes;
    auto settings = Make();
    EXPECT_EQ(settings->GetDefaultLibraryFolder(), c.want + "RavoLibrary/");
    EXPECT_TRUE(fs::is_directory(c.want + "RavoLibrary"));
  }
  fs::create_directories(File().parent_path());
  // true and "" are skipped, so 12 gives "12/" ahead of "/x/y". With no integer present, "/x/y"
  // gives "/x/y/".
  Write(File(), R"({"download":{"downloadPath":[true,"",12,"/x/y"]}})");
  EXPECT_EQ(Make()->GetDefaultLibraryFolder(), "12/");
  Write(File(), R"({"download":{"downloadPath":[true,"","/x/y"]}})");
  EXPECT_EQ(Make()->GetDefaultLibraryFolder(), "/x/y/");
}

TEST_F(SettingsTest, SetSettingsTellsTheSpeedLimitsAndAnswersInClear) {
  auto settings = Make();
  settings->Init();
  std::vector<std::pair<int, int>> limits;
  // The listener takes (upload, download), so 300 and 20 arrive as {20, 300}.
  settings->SetSpeedLimitListener([&](int up, int down) { limits.emplace_back(up, down); });
  std::string reply = settings->SetSettings(
      R"({"account":{"userName":"a","passWord":"pw"},"download":{"speedLimit":300,"uploadLimit":20}})");
  EXPECT_EQ(limits, (std::vector<std::pair<int, int>>{{20, 300}}));
  EXPECT_EQ(reply, settings->ToJson());
  EXPECT_NE(reply.find("\"passWord\": \"pw\""), std::string::npos);
  // Skipping answers 1, sets behavior to 3 and stores the skipped version.
  EXPECT_EQ(settings->SkipClientUpdate("3.0"), 1);
  EXPECT_EQ(settings->Get().behavior, 3);
  EXPECT_EQ(settings->Get().skip, "3.0");
}

TEST_F(SettingsTest, ResetKeepsLibrariesAndDownloadValues) {
  auto settings = Make();
  settings->Init();
  settings->AddLibraryFolder(root + "/data/lib");
  settings->SetAccount({"user", "pw", true, true});
  settings->Update([](UserSettings& s) {
    s.language = "en";
    s.onClickCloseButton = 0;
    s.width = 9;
    s.speedLimit = 77;
    s.behavior = 2;
  });
  // Reset clears the account, language, close choice and window size. The speed limit, behavior
  // and library list stay.
  settings->Reset();
  UserSettings s = settings->Get();
  EXPECT_EQ(s.userName, "");
  EXPECT_EQ(s.passWord, "");
  EXPECT_FALSE(s.isAutoLogin);
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.onClickCloseButton, 2);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.speedLimit, 77);
  EXPECT_EQ(s.behavior, 2);
  EXPECT_EQ(s.libraryFolders, std::vector<std::string>{root + "/data/lib/"});
}

TEST_F(SettingsTest, ACrashBeforeTheReplaceLeavesThePreviousFile) {
  auto settings = Make();
  settings->Init();
  settings->Update([](UserSettings& s) { s.language = "en"; });
  const std::string saved = Read(File());
  // A hook that returns false stops the save before the file is replaced: Update fails, the file
  // keeps "en", and memory already holds "ko".
  settings->SetBeforeReplaceHook([](const fs::path&) { return false; });
  EXPECT_FALSE(settings->Update([](UserSettings& s) { s.language = "ko"; }));
  EXPECT_EQ(Read(File()), saved);
  settings->SetBeforeReplaceHook({});
  // With the hook cleared, Save writes the "ko" that stayed in memory.
  EXPECT_TRUE(settings->Save());
  EXPECT_NE(Read(File()).find("\"ko\""), std::string::npos);
}

TEST_F(SettingsTest, ASaveOfWhatTheFileHoldsLeavesTheFileAlone) {
  // A new inode means the file was replaced. An unchanged save must keep the old one. A failed
  // stat gives 0.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(File().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  Make()->Init();
  Make()->Init();  // the defaults' unset speed limit (8192) is read back and written as 0, once
  const std::string first = Read(File());
  const auto written = inode();
  auto later = Make();
  // The file already holds these settings, so the Save below must neither rewrite nor replace it.
  later->Init();  // a later start reads and saves the same settings
  EXPECT_TRUE(later->Save());
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(Read(File()), first);
  EXPECT_TRUE(later->Update([](UserSettings& s) { s.region = "JP"; }));
  EXPECT_NE(inode(), written);
  EXPECT_NE(Read(File()).find("\"JP\""), std::string::npos);
}

TEST_F(SettingsTest, AFailedWriteKeepsMemoryAndFile) {
  auto settings = Make();
  settings->Init();
  const std::string saved = Read(File());
  // A folder named setting.json.tmp takes the temporary file's place. Update then fails, yet
  // memory keeps "JP" and the file is unchanged.
  fs::create_directories(File().string() + ".tmp/x");  // the temporary file cannot be created
  EXPECT_FALSE(settings->Update([](UserSettings& s) { s.region = "JP"; }));
  EXPECT_EQ(settings->Get().region, "JP");
  EXPECT_EQ(Read(File()), saved);
}

TEST_F(SettingsTest, ConcurrentChangesEndWithTheLastState) {
  auto settings = Make();
  settings->Init();
  std::vector<std::thread> threads;
  // Four threads make eight updates each and add the same per-thread folder eight times. The
  // reload must match the last width and hold exactly four folders.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        settings->Update([&](UserSettings& s) { s.width = t * 100 + i; });
        settings->AddLibraryFolder(root + "/data/t" + std::to_string(t));
        (void)settings->ToJson();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reloaded = Make();
  reloaded->Init();
  EXPECT_EQ(reloaded->Get().width, settings->Get().width);
  EXPECT_EQ(reloaded->Get().libraryFolders.size(), 4u);
}

// A process killed at any moment of a stream of saves leaves a whole file.
TEST_F(SettingsTest, KilledInTheMiddleOfSavesLeavesAWholeFile) {
  {
    auto settings = Make();
    settings->Init();
  }
  // The child signals progress through the pipe: one byte after every second save. It never leaves
  // its loop, and it ends with _exit if the pipe breaks.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    auto settings = Make();
    for (int i = 0;; ++i) {
      // The skip text changes length on each save, so a partly written file would not parse.
      settings->Update([&](UserSettings& s) { s.skip = std::string(static_cast<std::size_t>(i % 4000), 'v'); });
      char one = 1;
      if (i % 2 == 0 && ::write(pipeFds[1], &one, 1) != 1) ::_exit(1);
    }
  }
  ::close(pipeFds[1]);
  char buffer[16];
  // Six bytes mean about twelve saves have finished, so the kill lands during the stream of saves.
  for (int received = 0; received < 6;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received += static_cast<int>(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  rapidjson::Document doc;
  doc.Parse(Read(File()).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_TRUE(doc["update"]["skip"].IsString());
  // startupType keeps its default 0, showing that the file read back is a whole save.
  EXPECT_EQ(doc["startupType"].GetInt(), 0);
}

}  // namespace
