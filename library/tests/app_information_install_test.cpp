// A game's local traces: the platform installer's run, the registration in
// manifest and key store, the desktop entries and their removal.

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/registry.h"
#include "library/app_information.h"
#include "library/app_information_desktop_entry.h"
#include "library/app_manifest.h"
#include "library/tests/test_files.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library_test::ReadBytes;

namespace {

// Drives AppInformation through the installer run, manifest and key-store registration, desktop
// entries and uninstall, all inside a temporary home. The InstallTest fixture's SetUp lays out an
// apps folder holding the game folder, a download folder with a setup program, and a client
// folder. It also fills one app record and points the install settings at the client folder, while
// TearDown clears those settings and the deployment values. Installer writes a script named
// Morvane into the client folder; when Install launches it, the script copies its arguments and
// working folder into the record file. Table-driven tests call SetUp and TearDown themselves per
// case.
constexpr std::uint64_t kApp = 1000123;

// A probe that always answers yes, so the refusal table can make Install decline with
// kInstallNotStarted.
class FullscreenYes : public FullscreenProbe {
 public:
  bool IsFullscreenInFront() override { return true; }
};

// Every regular file below the folder.
std::set<std::string> FilesBelow(const fs::path& folder) {
  std::set<std::string> out;
  // Only directories are skipped, and the set keeps paths sorted, so two snapshots compare
  // directly with ==.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) out.insert(e.path().string());
  return out;
}

// desktop-file-validate's output for the file; "" when it found nothing.
std::string Validate(const std::string& file) {
  const fs::path out = fs::temp_directory_path() / ("ravo-validate-" + std::to_string(::getpid()) + ".out");
  platform::spawn_options options;
  options.stdout_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.stderr_to_stdout = true;
  const auto code = platform::start_and_wait({"/usr/bin/desktop-file-validate", file}, options, 20s);
  ::close(options.stdout_fd);
  const std::string said = ReadBytes(out);
  fs::remove(out);
  // A zero exit still returns the tool's text, so any warning makes a comparison with "" fail;
  // exit 1 with text "x" gives "exit 1: x", and an empty exit code prints as -1.
  return (code == 0 ? "" : "exit " + std::to_string(code.value_or(-1)) + ": ") + said;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = home_.root() / "lib/apps";
    game_ = apps_ / "Game";
    // The trailing slash matters: the expected installer argument later appends "Games/Game/"
    // straight to this string.
    download_ = home_.root() / "download/";
    client_ = home_.root() / "client";
    fs::create_directories(game_);
    fs::create_directories(download_ / "setup");
    fs::create_directories(client_);
    std::ofstream(download_ / "setup/setup.exe") << "setup";
    app_ = std::make_shared<AppInformation>();
    app_->appId = kApp;
    app_->name = "Name #1";
    app_->projectName = "Game";
    app_->setupExePath = "setup/setup.exe";
    app_->version = "1.2";
    app_->versionTime = 77;
    app_->packageId = 9;
    app_->SetInstallFolder(game_.string() + "/");
    SetInstallSettings({client_.string(), nullptr});
    // An empty deployment leaves no ProgramFilesX86Folder set until the one refusal case that sets
    // it.
    Trel::deployment::install(Trel::deployment::from_json("{}"));
  }
  void TearDown() override {
    SetInstallSettings({});
    Trel::deployment::install(Trel::deployment::from_json("{}"));
  }

  // A stand-in installer: records its arguments (one a line) and folder, then exits with `code`.
  void Installer(int code) {
    // Each argument goes on its own line of the record and the working folder is appended after
    // them, so one joined argument shows up as exactly one line before the folder.
    std::ofstream(client_ / "Morvane") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << Record()
                                       << "\"\npwd >> \"" << Record() << "\"\nexit " << code << "\n";
    fs::permissions(client_ / "Morvane", fs::perms::owner_all);
  }
  // The record's existence alone proves the script ran.
  std::string Record() const { return (home_.root() / "installer.record").string(); }

  test_support::temp_home home_;
  fs::path apps_, game_, download_, client_;
  std::shared_ptr<AppInformation> app_;
};

// Every case must be turned down by the synchronous return value: the status drops to noInstall
// from installed, no callback arrives and the script never runs.
TEST_F(InstallTest, RefusalsStartNothingAndSayWhy) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    AppInstallResult result;
    std::int32_t status;
  } cases[] = {
      {"no setup program: the folder itself", [&] { app_->setupExePath = ""; }, kInstallNoSetup, noInstall},
      {"setup missing", [&] { app_->setupExePath = "setup/none.exe"; }, kInstallNoSetup, noInstall},
      {"setup climbing out", [&] { app_->setupExePath = "../download/setup/setup.exe"; }, kInstallNoSetup, noInstall},
      {"under Program Files (x86)",
       [&] {
         // Pointing ProgramFilesX86Folder at the home root puts the game folder below it, which
         // Install refuses with kInstallBadFolder.
         Trel::deployment::install(Trel::deployment::from_json(R"({"ProgramFilesX86Folder":")" +
                                                               home_.root().string() + R"("})"));
       },
       kInstallBadFolder, noInstall},
      {"full screen in front", [&] { SetInstallSettings({client_.string(), std::make_shared<FullscreenYes>()}); },
       kInstallNotStarted, noInstall},
      {"project that is no folder name", [&] { app_->projectName = ".."; }, kInstallBadFolder, noInstall},
      {"a quote in the name", [&] { app_->name = "A\"#\"B"; }, kInstallNotStarted, noInstall},
      {"no installer program", [&] { fs::remove(client_ / "Morvane"); }, kInstallNotStarted, noInstall},
      {"installer not executable", [&] { fs::permissions(client_ / "Morvane", fs::perms::owner_read); },
       kInstallNotStarted, noInstall},
  };
  // The fixture already ran SetUp once before the body. Rerunning it per case rewrites the setup
  // program and the record fields a previous case changed, and Installer(0) restores a script that
  // a case removed or made read-only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Installer(0);
    // Starting from installed shows that the refusal itself resets the status.
    app_->SetStatus(installed);
    c.arrange();
    std::atomic<int> calls{0};
    EXPECT_EQ(app_->Install(download_.string(), "", [&](AppInstallResult, std::uint64_t) { ++calls; }), c.result);
    EXPECT_EQ(app_->GetStatus(), c.status);
    std::this_thread::sleep_for(100ms);  // room for a wrong callback, not a timing assertion
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(fs::exists(Record()));
    TearDown();
  }
}

// Install returns kInstallStarted in every case, and the outcome comes through the callback. Exit
// 0 with a manifest present ends installed, exit 0 without one ends noInstall with
// kInstallNotStarted, and exit 5 fails even though a manifest exists.
TEST_F(InstallTest, InstallerGetsOneTextArgumentInTheSetupFolderAndItsExitCodeDecides) {
  struct Case {
    int exitCode;
    bool manifest;
    AppInstallResult result;
    std::int32_t status;
  } cases[] = {{0, true, kInstallStarted, installed}, {0, false, kInstallNotStarted, noInstall},
               {5, true, kInstallNotStarted, noInstall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    fs::remove(Record());
    fs::remove(apps_ / "app_1000123.manifest");
    if (c.manifest) std::ofstream(apps_ / "app_1000123.manifest") << R"({"appid":1000123})";
    Installer(c.exitCode);
    app_->SetStatus(noInstall);
    std::promise<std::pair<AppInstallResult, std::uint64_t>> ended;
    ASSERT_EQ(app_->Install(download_.string(), "",
                            [&](AppInstallResult r, std::uint64_t id) { ended.set_value({r, id}); }),
              kInstallStarted);
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), std::make_pair(c.result, kApp));
    EXPECT_EQ(app_->GetStatus(), c.status);
    // Traced from the fixture: the quoted setup path, the quoted download folder plus Games/Game/,
    // the quoted name, the id and a quoted space, joined by '#'. The '#' inside "Name #1" stays
    // within its quotes.
    const std::string text = "\"" + (download_ / "setup/setup.exe").string() + "\"#\"" + download_.string() +
                             "Games/Game/\"#\"Name #1\"#1000123#\" \"";
    // The second line comes from pwd, showing the installer ran in the setup program's own folder.
    EXPECT_EQ(ReadBytes(Record()), text + "\n" + (download_ / "setup").string() + "\n");
  }
}

// The script waits until the record file appears, so Install returns while the installer still
// runs and the status must read installing.
TEST_F(InstallTest, StatusReadsInstallingWhileTheInstallerRuns) {
  std::ofstream(client_ / "Morvane") << "#!/bin/sh\nwhile [ ! -e \"" << Record() << "\" ]; do sleep 0.05; done\n";
  fs::permissions(client_ / "Morvane", fs::perms::owner_all);
  std::promise<void> ended;
  ASSERT_EQ(app_->Install(download_.string(), "", [&](AppInstallResult, std::uint64_t) { ended.set_value(); }),
            kInstallStarted);
  EXPECT_EQ(app_->GetStatus(), installing);
  std::ofstream(Record()) << "go";
  ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  // No manifest was written, so the finished run falls back to noInstall, as in the second case
  // above.
  EXPECT_EQ(app_->GetStatus(), noInstall);
}

TEST_F(InstallTest, RegistrationWritesTheManifestAndTheKeyTheInstallStateReads) {
  // A default record with no id and no folder cannot be registered.
  AppInformation none;
  EXPECT_FALSE(none.RegisterInstall());

  // The user's own settings in an earlier manifest stay.
  std::ofstream(apps_ / "app_1000123.manifest")
      << R"({"appid":1000123,"user_custom_config":{"language":"en","auto_update_behavior":3}})";
  app_->SetInstallFolder(game_.string());
  ASSERT_TRUE(app_->RegisterInstall());
  EXPECT_EQ(app_->GetInstallFolder(), game_.string() + "/");
  const auto manifest = AppManifest::GetAppManifest(kApp, apps_.string());
  EXPECT_EQ(manifest.name, "Name #1");
  EXPECT_EQ(manifest.project, "Game");
  EXPECT_EQ(manifest.version, "1.2");
  EXPECT_EQ(manifest.lastUpdated, 77);
  EXPECT_EQ(manifest.package, 9);
  // Language and update behaviour come from the earlier manifest's user_custom_config, not from
  // the record.
  EXPECT_EQ(manifest.language, "en");
  EXPECT_EQ(manifest.autoUpdateBehavior, 3);
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "SOFTWARE\\Ravo\\Apps\\1000123", "Name"), "Name #1");
  // The reader finds what the writer wrote.
  EXPECT_EQ(app_->GetInstallPathFromRegistry(), game_.string() + "/");
}

TEST_F(InstallTest, ShortcutsAreTwoValidEntriesThatOpenTheGamesLink) {
  app_->CreateDesktopShortcut();
  const auto paths = DesktopEntryPaths(*app_);
  // One entry goes to the applications folder under the data home, named by app id; the other goes
  // to the desktop, named by the app name.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], (platform::data_home() / "applications/pelmo-app-1000123.desktop").string());
  EXPECT_EQ(paths[1], Trel::get_desktop_folder() + "Name #1.desktop");
  const std::string exec =
      "Exec=\"" + platform::executable_path().string() + "\" \"pelmo://runapp/?id=1000123\"\n";
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string text = ReadBytes(path);
    EXPECT_NE(text.find(exec), std::string::npos) << text;
    EXPECT_NE(text.find("\nPath=" + game_.string() + "/\n"), std::string::npos) << text;
    EXPECT_EQ(Validate(path), "");
  }
  // True while something was removed; the second call finds nothing and returns false.
  EXPECT_TRUE(app_->DeleteDesktopShortcut());
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_FALSE(app_->DeleteDesktopShortcut());

  // No install folder: nothing is written.
  app_->SetInstallFolder((home_.root() / "gone/").string());
  app_->CreateDesktopShortcut();
  EXPECT_FALSE(fs::exists(paths[0]));
}

TEST_F(InstallTest, HostileNamesNeverWriteOrDeleteOutsideTheTwoFolders) {
  const fs::path desktop = platform::user_folder("DESKTOP");
  const fs::path applications = platform::data_home() / "applications";
  fs::create_directories(desktop);
  // A file of the user's that a game's name may collide with.
  std::ofstream(desktop / "Mine.desktop") << "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
  // Decoys sit where names like "../../evil" and "../x" would point if taken as paths; the
  // snapshot comparison below shows they stay untouched.
  std::ofstream(home_.root() / "evil.desktop") << "keep";
  std::ofstream(home_.home() / "x.desktop") << "keep";
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xe6\xb8\xb8";  // 450 bytes of three-byte characters
  // The names cover parent steps, absolute paths, both slash kinds, overlong byte runs, quote and
  // shell characters, control characters, an empty name, a leading dash or dot, one matching the
  // user's Mine entry, and multibyte text.
  const std::string names[] = {"..", "../../evil", "../x", "/etc/passwd", "a/b\\c", std::string(1000, 'n'),
                               wide, "quote\"d 'name' $HOME `x` %u",
                               "line\nbreak\ttab", "", "-rf", ".hidden", "Mine", "\xe6\xb8\xb8\xe6\x88\x8f"};
  const auto before = FilesBelow(home_.root());
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    app_->name = name;
    app_->CreateDesktopShortcut();
    // Any new file must sit directly in the desktop or applications folder and pass
    // desktop-file-validate.
    for (const auto& file : FilesBelow(home_.root())) {
      if (before.count(file)) continue;
      const fs::path parent = fs::path(file).parent_path();
      EXPECT_TRUE(parent == desktop || parent == applications) << file;
      EXPECT_EQ(Validate(file), "") << file;
    }
    app_->DeleteDesktopShortcut();
    // Equality means the delete removed exactly the game's own entries and nothing else, so
    // Mine.desktop survives a name that collides with it.
    EXPECT_EQ(FilesBelow(home_.root()), before);
  }
  EXPECT_EQ(ReadBytes(desktop / "Mine.desktop"), "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");
}

TEST_F(InstallTest, UninstallRemovesEveryTraceAndNeverTouchesTheWorkingFolder) {
  ASSERT_TRUE(app_->RegisterInstall());
  app_->CreateDesktopShortcut();
  EXPECT_TRUE(app_->Uninstall());
  EXPECT_FALSE(fs::exists(apps_ / "app_1000123.manifest"));
  EXPECT_EQ(app_->GetInstallPathFromRegistry(), "");
  for (const auto& path : DesktopEntryPaths(*app_)) EXPECT_FALSE(fs::exists(path));

  // The manifest already gone: the key still goes, the answer is false.
  ASSERT_TRUE(app_->RegisterInstall());
  fs::remove(apps_ / "app_1000123.manifest");
  EXPECT_FALSE(app_->Uninstall());
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "SOFTWARE\\Ravo\\Apps\\1000123", "Path"), "");

  // Without an install folder the working folder's file of that name stays.
  const fs::path previous = fs::current_path();
  // With the working folder at the home root, a relative manifest name would resolve here, so the
  // file below is the one a wrong delete would hit.
  fs::current_path(home_.root());
  std::ofstream("app_1000123.manifest") << "{}";
  app_->SetInstallFolder("");
  EXPECT_FALSE(app_->DeleteManifest());
  EXPECT_TRUE(fs::exists(home_.root() / "app_1000123.manifest"));
  // Only EXPECT checks come before, so this restore always runs.
  fs::current_path(previous);
}

}  // namespace
