// The app record: parsing rules, install-state refresh, folders and the
// paths that come from the platform.

#include "foundation/registry.h"
#include "library/app_information.h"
#include "library/app_json.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Checks how ParseAppInformation turns a JSON reply into an app record, how RefreshInstallState
// judges a game folder in a temporary library, and how a record is written back as JSON. Parse
// hands the document on without checking for parse errors. The AppFolders fixture creates
// lib/RavoLibrary/apps/, and MakeGame fills a project folder with four-byte files and can add a
// list file naming each with a size and a digest word. A refresh sets status and install folder
// together, and LockInstallState lets a caller change both without a refresh interleaving.
std::shared_ptr<AppInformation> Parse(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  return ParseAppInformation(doc);
}

TEST(ParseAppInformation, SizesSelfUpdateLayersAndProgramsFollowThePlatformsRules) {
  struct Case {
    const char* json;
    std::int32_t installMB;
    bool selfUpdate;
    std::int32_t autoUpdate;
    const char* layers;
  } cases[] = {
      {R"({"gameId":1000123,"installSizeMB":100,"packageSizeMB":100,"isSelfUpdate":-1})", 125, false, 1, ""},
      {R"({"gameId":1000123,"installSizeMB":3,"packageSizeMB":3,"isSelfUpdate":1})", 3, true, 1, ""},
      {R"({"gameId":1000123,"installSizeMB":900,"packageSizeMB":100,"isSelfUpdate":3})", 900, false, 3, ""},
      {R"({"gameId":1000123,"compatibilityModeReg":13})", 0, false, 0, "~  WIN7RTM"},
      {R"({"gameId":1000123,"compatibilityModeReg":13,"administratorAuthority":1})", 0, false, 0, "~ RUNASADMIN WIN7RTM"},
      {R"({"gameId":1000123,"administratorAuthority":1})", 0, false, 0, "~ RUNASADMIN"},
      {R"({"gameId":1000123,"compatibilityModeReg":7})", 0, false, 0, "~  WINXPSP3"},
      {R"({"gameId":1000123,"compatibilityModeReg":15})", 0, false, 0, ""},
      {R"({"gameId":1000123,"compatibilityModeReg":0})", 0, false, 0, ""},
  };
  // Sizes 100 and 100 give 125, 3 and 3 stay 3, and 900 over 100 stays 900. isSelfUpdate 1 reads
  // true, while -1 and 3 read false, with update behaviour 1, 1 and 3, or 0 when absent.
  // compatibilityModeReg 13 or 7 each gives one layer name, and administratorAuthority fills the
  // middle slot with RUNASADMIN; left empty, that slot leaves two spaces. Values 15 and 0 give "".
  for (const auto& c : cases) {
    auto app = Parse(c.json);
    EXPECT_EQ(app->installDiskSpaceMB, c.installMB) << c.json;
    EXPECT_EQ(app->isSelfUpdate, c.selfUpdate) << c.json;
    EXPECT_EQ(app->autoUpdateBehavior, c.autoUpdate) << c.json;
    EXPECT_EQ(app->compatibilityModeReg, c.layers) << c.json;
  }

  auto both = Parse(R"({"gameId":1000123,"gameRealRunExePath":"a.exe","gameRealRunExePath64":"a64.exe",)"
                    R"("runParam":"-x","runParam64":"-x64"})");
  // With both program paths present, the 64-bit path and parameter win.
  EXPECT_EQ(both->realRunExePath, "a64.exe");
  EXPECT_EQ(both->runParam, "-x64");
  EXPECT_EQ(both->launchExePath, "a64.exe");  // no launcher: the real-run program

  auto web = Parse(R"({"gameId":1000123,"gameLauncherExePath":"webgame/index.html"})");
  // A launcher path to an html page alone makes the record installed, with no game folder.
  EXPECT_EQ(web->GetStatus(), installed);

  rapidjson::Document notObject;
  notObject.Parse("[1]");
  // A document that is not an object still yields a record, holding the unparsed-id marker,
  // charging method 2 and noInstall.
  auto empty = ParseAppInformation(notObject);
  EXPECT_EQ(empty->appId, AppInformation::kUnparsedAppId);
  EXPECT_EQ(empty->chargingMethod, 2);
  EXPECT_EQ(empty->GetStatus(), noInstall);
}

class AppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: expected folders below are built as apps_ + "Game/".
    apps_ = (home_.root() / "lib/RavoLibrary/apps/").string();
    fs::create_directories(apps_);
  }
  // A game folder with n files, and a file list naming them with `wrong` of
  // them listed at a size they do not have.
  void MakeGame(const std::string& project, int files, bool withList, int wrong) {
    const fs::path game = fs::path(apps_) / project;
    fs::create_directories(game / "data");
    std::ofstream list;
    if (withList) list.open(game / "h");
    for (int i = 0; i < files; ++i) {
      const std::string name = "data\\f" + std::to_string(i) + ".bin";
      std::ofstream(game / "data" / ("f" + std::to_string(i) + ".bin")) << "1234";
      // The first `wrong` entries claim 5 bytes against the 4 actually written.
      if (withList) list << name << "," << (i < wrong ? 5 : 4) << ",digest\n";
    }
  }
  test_support::temp_home home_;
  std::string apps_;
};

TEST_F(AppFolders, RefreshInstallStateJudgesTheGameFolder) {
  struct Case {
    const char* what;
    int files;
    bool list;
    int wrong;
    bool result;
    std::int32_t status;
  } cases[] = {
      {"list with 2 failing files", 12, true, 2, true, installed},
      {"list with 3 failing files", 12, true, 3, false, installedButHasError},
      {"list and 0 files", 0, true, 0, true, installed},
      {"no list, 11 files", 11, false, 0, true, installed},
      {"no list, 10 files", 10, false, 0, false, noInstall},
  };
  // With a list, 2 mismatches out of 12 still count as installed, but 3 give installedButHasError
  // and a false result. Without a list, 11 files pass and 10 do not.
  for (const auto& c : cases) {
    fs::remove_all(fs::path(apps_) / "Game");
    MakeGame("Game", c.files, c.list, c.wrong);
    auto app = Parse(R"({"gameId":1000123,"shortName":"G","projectName":"Game"})");
    app->SetStatus(installed);
    EXPECT_EQ(app->RefreshInstallState(apps_), c.result) << c.what;
    EXPECT_EQ(app->GetStatus(), c.status) << c.what;
    // The folder is kept for installedButHasError and cleared only with noInstall.
    EXPECT_EQ(app->GetInstallFolder(), c.status == noInstall ? "" : apps_ + "Game/") << c.what;
  }
}

TEST_F(AppFolders, KeyStorePathIsTheFallbackAndARunningGameStaysRunning) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // This is written before parsing, and no game folder exists under apps yet, so only the key
  // store can supply the folder.
  Trel::set_registry_string(Trel::HKEY_CURRENT_USER, AppRegistryKey(1000123), "Path", elsewhere.string());
  EXPECT_EQ(AppRegistryKey(1000123), "SOFTWARE\\Ravo\\Apps\\1000123");
  auto app = Parse(R"({"gameId":1000123,"shortName":"G","projectName":"Game"})");
  EXPECT_TRUE(app->RefreshInstallState(apps_));
  EXPECT_EQ(app->GetInstallFolder(), elsewhere.string() + "/");
  EXPECT_EQ(app->GetStatus(), installed);

  MakeGame("Game", 11, false, 0);
  // Although a valid folder now exists, the refresh keeps running instead of replacing it with
  // installed.
  app->SetStatus(running);
  EXPECT_TRUE(app->RefreshInstallState(apps_));
  EXPECT_EQ(app->GetStatus(), running);
}

// Refreshes run on other threads (the login steps, the download worker)
// while the user uninstalls: one that looked at the files before the
// uninstall must not set "installed" after it.
TEST_F(AppFolders, ARefreshRacingAnUninstallNeverLeavesTheGameInstalled) {
  auto app = Parse(R"({"gameId":1000123,"shortName":"G","projectName":"Game"})");
  // A delay growing by 10 microseconds per round lands the uninstall at different points of a
  // running refresh.
  for (int round = 0; round < 100; ++round) {
    MakeGame("Game", 11, false, 0);
    ASSERT_TRUE(app->RefreshInstallState(apps_));
    std::atomic<bool> stop = false;
    std::thread refresher([&] {
      while (!stop) app->RefreshInstallState(apps_);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    {
      // What an uninstall does once the files are to go.
      auto lock = app->LockInstallState();
      fs::remove_all(fs::path(apps_) / "Game");
      app->SetInstallFolder("");
      app->SetStatus(noInstall);
    }
    stop = true;
    refresher.join();
    // Checked only after join, so the last refresh has finished too.
    ASSERT_EQ(app->GetStatus(), noInstall) << "round " << round;
    ASSERT_EQ(app->GetInstallFolder(), "") << "round " << round;
  }
}

TEST_F(AppFolders, AnInstallIsRegisteredInTheKeyStore) {
  MakeGame("Game", 11, false, 0);
  auto app = Parse(R"({"gameId":1000124,"shortName":"G \"quoted\" game","projectName":"Game"})");
  app->SetInstallFolder(apps_ + "Game/");
  EXPECT_TRUE(app->WriteInstallRegistry());
  EXPECT_EQ(app->GetInstallPathFromRegistry(), apps_ + "Game/");
  EXPECT_EQ(Trel::read_registry_by_root_name("HKEY_CURRENT_USER", AppRegistryKey(1000124), "Name"), "G \"quoted\" game");
}

TEST_F(AppFolders, PlatformPathsThatLeaveTheirFolderAreNeverUsed) {
  // Plenty of files everywhere: the apps folder itself and the library above it.
  MakeGame("Other", 20, false, 0);
  // Twelve manifests and a 20-file project fill the apps folder, so the file count alone cannot be
  // what makes the names below fail.
  for (int i = 0; i < 12; ++i) std::ofstream(fs::path(apps_) / ("app_" + std::to_string(1000000 + i) + ".manifest"));
  // Project names as the JSON reply carries them (backslashes escaped).
  for (const char* project : {"", ".", "..", "../..", R"(..\\..)", "/", "/etc", "Other/../..", R"(C:\\Games)"}) {
    auto app = Parse(std::string(R"({"gameId":1000123,"shortName":"G","projectName":")") + project + "\"}");
    app->SetStatus(installed);
    EXPECT_FALSE(app->RefreshInstallState(apps_)) << project;
    EXPECT_EQ(app->GetInstallFolder(), "") << project;
  }

  MakeGame("Game", 11, false, 0);
  auto app = Parse(R"({"gameId":1000123,"shortName":"G","projectName":"Game","configExePath":"..\\..\\evil.sh",)"
                   R"("saveDataParentDirectory":5,"saveDataSubDirectory":"..\\..\\"})");
  ASSERT_TRUE(app->RefreshInstallState(apps_));
  // ProgramPath returns "" for a climbing or absolute path; otherwise it joins the path under the
  // install folder with backslashes turned into slashes.
  EXPECT_EQ(app->ProgramPath(app->configExePath), "");
  EXPECT_EQ(app->ProgramPath("/bin/sh"), "");
  EXPECT_EQ(app->ProgramPath("bin\\game.exe"), apps_ + "Game/bin/game.exe");
  EXPECT_FALSE(app->OpenConfigExe());
  EXPECT_EQ(app->GetSaveDataPath(), "");
}

TEST_F(AppFolders, FoldersAndSaveDataPath) {
  MakeGame("Game", 11, false, 0);
  auto app = Parse(R"({"gameId":1000123,"shortName":"G","projectName":"Game",)"
                   R"("saveDataParentDirectory":5,"saveDataSubDirectory":"save\\slot\\"})");
  EXPECT_EQ(app->GetLibraryFolder(), "");  // not installed yet
  EXPECT_EQ(app->GetSaveDataPath(), "");
  ASSERT_TRUE(app->RefreshInstallState(apps_));
  EXPECT_EQ(app->GetLibraryFolder(), apps_);
  EXPECT_EQ(app->GetLibraryRoot(), (home_.root() / "lib/RavoLibrary/").string());
  // Parent 5 with sub "save\\slot\\" resolves to apps_ + "Game/save/slot", without the trailing
  // separator.
  EXPECT_EQ(app->GetSaveDataPath(), apps_ + "Game/save/slot");

  // The manifest and the folder make it installed; running stays running.
  app->SetStatus(noInstall);
  // IsInstalled returns a status: with the folder but no manifest it reads noInstall.
  EXPECT_EQ(app->IsInstalled(), noInstall);
  std::ofstream(apps_ + "app_1000123.manifest") << "{}";
  EXPECT_EQ(app->IsInstalled(), installed);
  app->SetStatus(running);
  EXPECT_EQ(app->IsInstalled(), running);
  EXPECT_TRUE(app->CanUpdate());
}

TEST(AppJson, GoldenBytesOfOneRecord) {
  auto app = Parse(R"({"gameId":1000123,"shortName":"Big Game & Co/\u03b2","projectName":"BigGame",)"
                   R"("torrentUrl":"t","iconImage":"i","launcherImage":"b","hPoster":"h","vposter":"v",)"
                   R"("appVersion":"1.0.2","packageId":77,"packageSizeMB":100,"installSizeMB":100,)"
                   R"("cloudSavDataAuthority":1,"gameRealRunExePath":"bin\\game.exe","configExePath":"cfg\\setup.exe"})");
  // The name is form-encoded: spaces become '+', '&' becomes %26, '/' becomes %2F and the
  // non-ASCII character becomes its UTF-8 bytes. realRunExe is percent-encoded too, while
  // configExePath stays JSON-escaped. The 125 comes from the equal sizes of 100, missing URLs read
  // "", and the member order is part of the check.
  EXPECT_EQ(AppInformationToJson(app),
            R"({"id":1000123,"name":"Big+Game+%26+Co%2F%CE%B2","torrentURL":"t","iconUrl":"i","backgroundUrl":"b",)"
            R"("hCoverUrl":"h","vCoverUrl":"v","storeUrl":"","officialWebsiteUrl":"","bbsUrl":"","version":"1.0.2",)"
            R"("packageId":77,"packageSizeMB":100,"installDiskSpaceMB":125,"cloudArchiveAuthority":1,)"
            R"("chargingMethod":2,"status":"noInstall","statusText":"","isWebGame":false,)"
            R"("realRunExe":"bin%5Cgame.exe","configExePath":"cfg\\setup.exe","pinyin":"","firstLetter":""})");

  // The unknown status value 9 is written as noInstall.
  app->SetStatus(9);
  EXPECT_NE(AppInformationToJson(app).find(R"("status":"noInstall")"), std::string::npos);
  app->SetStatus(installedButHasError);
  EXPECT_NE(AppInformationToJson(app).find(R"("status":"installedButHasError")"), std::string::npos);
  // A record holding only an id, or no record at all, serialises to "".
  EXPECT_EQ(AppInformationToJson(Parse(R"({"gameId":1000123})")), "");
  EXPECT_EQ(AppInformationToJson(nullptr), "");

  // Booleans become 0 and 1, orderId is JSON-escaped, and the result has no outer braces.
  EXPECT_EQ(FormatAppStateMembers(R"({"id":1})", false, true, "A\"1"),
            R"("app":{"id":1},"isAppRunning":0,"isDownloading":1,"orderId":"A\"1")");
}

TEST(AppJson, QuotesBackslashesAndControlCharactersStayValidJson) {
  // A raw string of JSON escapes; once parsed, it holds a quote, a backslash, a newline, a tab and
  // two control characters.
  const std::string nasty = R"(q\"b\\c\n\t\u0001\u001f)";
  std::string json = "{\"gameId\":1000123,\"shortName\":\"" + nasty + "\"";
  for (const char* key : {"torrentUrl", "iconImage", "launcherImage", "hPoster", "vposter", "appVersion",
                          "gameRealRunExePath", "configExePath"})
    json += std::string(",\"") + key + "\":\"" + nasty + "\"";
  json += "}";
  const std::string out = AppInformationToJson(Parse(json));
  rapidjson::Document doc;
  doc.Parse(out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << out;
  // Fields that are not URL-encoded must come back byte for byte.
  EXPECT_EQ(std::string(doc["configExePath"].GetString()), "q\"b\\c\n\t\x01\x1f");
  EXPECT_EQ(std::string(doc["version"].GetString()), "q\"b\\c\n\t\x01\x1f");
}

}  // namespace
