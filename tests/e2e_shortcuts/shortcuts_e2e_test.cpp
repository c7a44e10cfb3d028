// A game's local traces end to end: the built Ravo in a temporary home (the
// XDG folders inside it), the fake platform serving the game, its runtime
// prerequisites and their files, and the fake user-interface listener.
// "/createlink" writes the two desktop entries, "/uninstallapp" removes every
// trace and pushes "/unInstallAppFinish", the prerequisite routes fetch,
// check and run stand-in packages.

#include "foundation/registry.h"
#include "foundation/text.h"
#include "tests/e2e_library/library_fixture.h"
#include "webapi/cipher.h"

#include <set>

namespace {

using namespace library_e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The game every test serves and installs; its manifest is "app_1000123.manifest", and its
// registry key ends in this number.
constexpr std::uint64_t kGame = 1000123;

// Collects every non-directory path under the folder, recursively. The walk uses the error_code
// overloads, so a missing folder or a failed step ends it quietly with what was gathered so far
// instead of throwing. The tests compare two such sets taken before and after a request.
std::set<std::string> FilesBelow(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory()) out.insert(it->path().string());
  return out;
}

// Adds the home's menu and desktop folders, registry keys, package builders and task polling on
// top of LibraryEndToEnd.
class ShortcutsEndToEnd : public LibraryEndToEnd {
 protected:
  fs::path Applications() const { return root_ / "home/data/applications"; }
  fs::path Desktop() const { return root_ / "home/Desktop"; }
  // The escaped backslashes leave single ones in the string, so Key(1000124) reads
  // SOFTWARE\Ravo\Apps\1000124.
  std::string Key(std::uint64_t id) const { return "SOFTWARE\\Ravo\\Apps\\" + std::to_string(id); }

  // desktop-file-validate's output; "" when it found nothing.
  std::string Validate(const fs::path& file) {
    // The validator writes into a file with stderr merged in. An exit of 0 returns its text, so a
    // warning alone still fails the tests' comparison with "". Any other exit is prefixed with
    // "exit N: ", and -1 stands in when no exit code came back.
    const fs::path out = root_ / "validate.out";
    platform::spawn_options options;
    options.stdout_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.stderr_to_stdout = true;
    const auto code = platform::start_and_wait({"/usr/bin/desktop-file-validate", file.string()}, options, kBound);
    ::close(options.stdout_fd);
    const std::string said = ReadFile(out);
    fs::remove(out);
    return code == 0 ? said : "exit " + std::to_string(code.value_or(-1)) + ": " + said;
  }

  // A package file on the fake platform; its list entry.
  std::string Package(std::uint64_t id, const std::string& file, const std::string& body,
                      const std::string& parameters = "", const std::string& md5 = "") {
    // The body goes into the platform's files folder, which makes the returned URL serve it. The
    // entry's MD5 is the body's lowercase hex digest unless one is passed, and its size is the
    // body's byte count. For example, Package(3, "vc.msi", "msi payload") yields xeC_Size 11,
    // which "/redists" reports as downloadDiskSpace 11.
    fs::create_directories(platform_->files_folder());
    std::ofstream(platform_->files_folder() / file, std::ios::binary) << body;
    return R"({"xeC_ID":)" + std::to_string(id) + R"(,"xeC_Name":"Runtime )" + std::to_string(id) +
           R"(","xeC_FileUrl":")" + platform_->base_url() + "/" + file + R"(","xeC_EnglishName":")" + file +
           R"(","xeC_Parameters":")" + parameters + R"(","xeC_MD5":")" +
           (md5.empty() ? Trel::to_lower(Md5HexOfString(body)) : md5) + R"(","xeC_GUID":"{g)" + std::to_string(id) +
           R"(}","xeC_Size":)" + std::to_string(body.size()) + "}";
  }
  // A stand-in package program: appends "<$0> <arguments>|<folder>" to the record.
  std::string Program(const std::string& extra = "") const {
    // The record line is written before any extra commands run, so the extractor below logs its
    // own call before it unpacks anything.
    return "#!/bin/sh\necho \"$0 $*|$(pwd)\" >> \"" + Record().string() + "\"\n" + extra;
  }
  fs::path Record() const { return root_ / "packages.record"; }

  // Starts Ravo and logs in once its handlers answer (the local API listens a
  // moment before the client core has registered them).
  bool StartAndLogIn() {
    if (!StartAndWait()) return false;
    // A "/version" reply containing "not available" means the handlers are not registered yet, so
    // the loop keeps polling.
    if (!Eventually([&] { return Get("/version").find("not available") == std::string::npos; })) return false;
    return Login();
  }

  // Polls the task until it ends; every word seen, repeats folded.
  std::vector<std::string> Follow(std::uint64_t id) {
    std::vector<std::string> words;
    // Replies that fail to parse or lack "data" keep the polling going. The loop stops on
    // "allCompleted" or "downloadError". If it times out, only the words seen so far are returned.
    Eventually([&] {
      const std::string reply = Get("/rediststask?appId=" + std::to_string(id));
      rapidjson::Document doc;
      doc.Parse(reply.c_str());
      if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) return false;
      const std::string word = doc["data"]["status"].GetString();
      // Only consecutive repeats are folded: downloading, downloading, installing becomes
      // downloading, installing.
      if (words.empty() || words.back() != word) words.push_back(word);
      return word == "allCompleted" || word == "downloadError";
    });
    return words;
  }
};

TEST_F(ShortcutsEndToEnd, CreateLinkWritesBothEntriesAndUninstallRemovesEveryTrace) {
  // The C++ escapes leave Big \"Game\" ../x, which the JSON decodes to Big "Game" ../x. Its
  // desktop entry is expected as Big "Game" .._x.desktop, with the slash turned into an
  // underscore.
  Serve(kGame, GameObject(kGame, "Big \\\"Game\\\" ../x", "BigGame", R"(,"gameRealRunExePath":"bin\\game.exe")"));
  Serve(1000124, GameObject(1000124, "Elsewhere", "Elsewhere"));
  GameFolder("BigGame", 12);
  GameFolder("Neighbour", 3);
  ManifestFile("app_1000123.manifest", kGame);
  // A game whose recorded folder lies outside every library: its files must stay.
  const fs::path precious = root_ / "home/precious";
  fs::create_directories(precious);
  std::ofstream(precious / "save.dat") << "mine";
  ManifestFile("app_1000124.manifest", 1000124);
  // Game 1000124's recorded Path points at a folder outside every library.
  Trel::set_registry_string(Trel::HKEY_CURRENT_USER, Key(1000124), "Path", precious.string());
  Trel::set_registry_string(Trel::HKEY_CURRENT_USER, Key(kGame), "Path", (apps_ / "BigGame").string());
  Trel::set_registry_string(Trel::HKEY_CURRENT_USER, Key(kGame), "Name", "Big");

  ASSERT_TRUE(StartAndLogIn()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);

  EXPECT_EQ(Post("/createlink", R"({"appId":1000123})"), "\n");
  // The menu entry is named by the game id, while the desktop entry is named by the game's display
  // name.
  const fs::path inMenu = Applications() / "pelmo-app-1000123.desktop";
  const fs::path onDesktop = Desktop() / "Big \"Game\" .._x.desktop";
  for (const auto& entry : {inMenu, onDesktop}) {
    SCOPED_TRACE(entry.string());
    ASSERT_TRUE(fs::exists(entry)) << Output();
    EXPECT_EQ(Validate(entry), "");
    const std::string text = ReadFile(entry);
    // The Exec line quotes both the client's path and the run URL. The Path line ends in a slash.
    EXPECT_NE(text.find("\nExec=\"" + (client_ / "Ravo").string() + "\" \"pelmo://runapp/?id=1000123\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nPath=" + (apps_ / "BigGame").string() + "/\n"), std::string::npos) << text;
  }

  // Only the home is snapshotted. The library folders are checked one by one below.
  const auto before = FilesBelow(root_ / "home");
  EXPECT_EQ(Post("/uninstallapp", R"({"appId":1000123})"), "\n");
  // Waits for the first push, which must be the finish report.
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  EXPECT_EQ(ui.pushes()[0].route, "/unInstallAppFinish");
  EXPECT_NE(ui.pushes()[0].body.find(R"("status":"noInstall")"), std::string::npos) << ui.pushes()[0].body;
  EXPECT_FALSE(fs::exists(apps_ / "BigGame"));
  EXPECT_FALSE(fs::exists(apps_ / "app_1000123.manifest"));
  EXPECT_FALSE(fs::exists(inMenu));
  EXPECT_FALSE(fs::exists(onDesktop));
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, Key(kGame), "Path"), "");
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, Key(kGame), "Name"), "");
  EXPECT_NE(Get("/app?id=1000123").find(R"("status":"noInstall")"), std::string::npos);
  // Nothing else of the home went.
  auto after = FilesBelow(root_ / "home");
  for (const auto& file : before) {
    // Paths containing ".db-" are left out of the check. Any other deleted file must be one of the
    // two desktop entries.
    if (!after.count(file) && file.find(".db-") == std::string::npos) {
      EXPECT_TRUE(file == inMenu.string() || file == onDesktop.string()) << file << " was deleted";
    }
  }
  EXPECT_TRUE(fs::exists(apps_ / "Neighbour/data/f0"));

  // Outside the libraries: nothing deleted, the end still pushed.
  EXPECT_EQ(Post("/uninstallapp", R"({"appId":1000124})"), "\n");
  ASSERT_TRUE(ui.wait_for(2)) << Output();
  EXPECT_EQ(ui.pushes()[1].route, "/unInstallAppFinish");
  EXPECT_EQ(ReadFile(precious / "save.dat"), "mine");
}

TEST_F(ShortcutsEndToEnd, PrerequisitesAreFetchedCheckedAndRunInOrder) {
  Serve(kGame, GameObject(kGame, "Game", "Game"));
  Serve(1000124, GameObject(1000124, "Missing", "Missing"));
  Serve(1000125, GameObject(1000125, "Forged", "Forged"));
  // In the expected record, the msi line starts with its arguments and has no program path in
  // front.
  Recorder(client_ / "MsiExec", Record());
  // The extractor logs its call, then takes its folder from the second argument with "/T:"
  // stripped. Given "/T:<env>/directx_Jun2010_redist/", it creates that folder and writes a
  // recording DXSETUP.exe into it.
  const std::string extractor =
      Program("dir=\"${2#/T:}\"\nmkdir -p \"$dir\"\nprintf '%s' '" + Program() + "' > \"$dir/DXSETUP.exe\"\n"
              "chmod +x \"$dir/DXSETUP.exe\"\n");
  // The tool's parameters decode to /quiet "/log x". The record shows /quiet /log x because $*
  // joins the two arguments with spaces.
  const std::string list = "[" + Package(3, "vc.msi", "msi payload") + "," +
                           Package(5, "tool.exe", Program(), "/quiet \\\"/log x\\\"") + "," +
                           Package(7, "directx_Jun2010_redist.exe", extractor) + "]";
  const std::string gone = Package(9, "gone.exe", "x");
  fs::remove(platform_->files_folder() / "gone.exe");  // the server answers 404
  // The entry's digest is replaced by 32 zeros. The test expects this package to end in
  // "downloadError".
  const std::string forged = Package(11, "forged.exe", Program(), "", std::string(32, '0'));
  // Each game gets its own list, chosen by the gameid parameter.
  platform_->on("GET", "/Game/environments", [=](const fake::Request& r) {
    const std::string id = r.param("gameid");
    if (id == "1000124") return fake::Reply::json(R"({"resultCode":1,"resultList":[)" + gone + "]}");
    if (id == "1000125") return fake::Reply::json(R"({"resultCode":1,"resultList":[)" + forged + "]}");
    return fake::Reply::json(R"({"resultCode":1,"resultList":)" + list + "}");
  });
  ASSERT_TRUE(StartAndLogIn()) << Output();

  // Entries appear in list order, and each downloadDiskSpace equals the package body's size.
  EXPECT_EQ(Get("/redists?appId=1000123"),
            R"([{"id":3,"name":"Runtime+3","downloadDiskSpace":11},{"id":5,"name":"Runtime+5","downloadDiskSpace":)" +
                std::to_string(Program().size()) + R"(},{"id":7,"name":"Runtime+7","downloadDiskSpace":)" +
                std::to_string(extractor.size()) + "}]\n");
  const std::string pre = Post("/preappaction", R"({"appId":1000123})");
  // rfind(prefix, 0) == 0 is a starts-with check. isHasNoInstallRedist is 1 because none of the
  // three packages is installed yet.
  EXPECT_EQ(pre.rfind(R"({"code":"noError","hasNewVersion":0,"isHasNoInstallRedist":1,"redists":[{"id":3,)", 0), 0u)
      << pre;
  // Before any task is posted, the task query answers result 0.
  EXPECT_EQ(Get("/rediststask?appId=1000123"), "{\"result\":0}\n");

  EXPECT_EQ(Post("/rediststask", R"({"appId":1000123})"), "{\"result\":1}\n");
  const auto words = Follow(kGame);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), "allCompleted") << Output();
  // The words seen are the task's own sequence, three packages long (polling may miss some).
  std::vector<std::string> order;
  // Each package is expected to go through this five-word sequence, and all three end with one
  // "allCompleted".
  for (int package = 0; package < 3; ++package)
    order.insert(order.end(), {"hashChecking", "downloading", "hashChecking", "installing", "installCompleted"});
  order.push_back("allCompleted");
  // Each seen word must match at or after the previous match. For example, seen hashChecking,
  // installing, allCompleted match positions 0, 3 and 15. A word out of order drives at past 16,
  // and EXPECT_LT fails.
  std::size_t at = 0;
  for (const auto& w : words) {
    while (at < order.size() && order[at] != w) ++at;
    EXPECT_LT(at++, order.size()) << w;
  }
  // Highest id first: the DirectX package, the program, the msi.
  const fs::path env = client_ / "RavoAppLibrary/enviromnent";
  const std::string unpack = (env / "directx_Jun2010_redist/").string();
  // The expected run order is ids 7, 5, 3. The extractor comes first, then the DXSETUP.exe it
  // unpacked, the tool, and last the msi through MsiExec.
  EXPECT_EQ(ReadFile(Record()),
            (env / "directx_Jun2010_redist.exe").string() + " /Q /T:" + unpack + "|" + env.string() + "\n" +
                unpack + "DXSETUP.exe |" + env.string() + "\n" + (env / "tool.exe").string() + " /quiet /log x|" +
                env.string() + "\n/qb /i " + (env / "vc.msi").string() + "|" + env.string() + "\n");
  // The unpacked folder is gone once the task has ended.
  EXPECT_FALSE(fs::exists(unpack));
  EXPECT_EQ(Post("/delrediststask", R"({"appId":1000123})"), "{\"result\":1}\n");
  EXPECT_EQ(Get("/rediststask?appId=1000123"), "{\"result\":0}\n");

  // A package the server does not have, and one whose digest is forged: an
  // error, never "allCompleted", and nothing of theirs runs.
  fs::remove(Record());
  // One game's package answers 404, and the other's digest does not match its body.
  for (std::uint64_t id : {1000124ull, 1000125ull}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Post("/rediststask", R"({"appId":)" + std::to_string(id) + "}"), "{\"result\":1}\n");
    const auto failed = Follow(id);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back(), "downloadError") << Output();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), "allCompleted"), 0);
  }
  // Neither package ran, because no record file was written.
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(fs::exists(env / "forged.exe"));

  // The missing file appears on the server: one more request retries the ended task.
  // It is fetched and checked this time (and then fails as a program: it is no program).
  Package(9, "gone.exe", "x");
  EXPECT_EQ(Post("/rediststask", R"({"appId":1000124})"), "{\"result\":1}\n");
  EXPECT_EQ(Follow(1000124).back(), "downloadError");
  // This time the file arrived and is kept, although running it ended in "downloadError".
  EXPECT_EQ(ReadFile(env / "gone.exe"), "x");
}

TEST_F(ShortcutsEndToEnd, PreLaunchCheckNamesThePlayTimeStateOfAnInstalledGame) {
  Serve(kGame, GameObject(kGame, "Game", "Game"));
  Serve(1000124, GameObject(1000124, "Absent", "Absent"));
  GameFolder("Game", 12);
  ManifestFile("app_1000123.manifest", kGame);
  std::ofstream(client_ / "CN.zh_Hans.rl");
  std::string config = ReadFile(root_ / "ravo.json");
  // Inserting at size() - 1 puts the new member just before the final brace. This relies on
  // ravo.json ending in '}' with no trailing newline.
  config.insert(config.size() - 1, R"(,"AccountServiceUrl":")" + platform_->base_url() + "\"");
  std::ofstream(root_ / "ravo.json", std::ios::trunc) << config;
  platform_->on("GET", "/Game/environments", fake::Reply::json(R"({"resultCode":1,"resultList":[]})"));
  ASSERT_TRUE(StartAndLogIn()) << Output();

  // Expected outcomes: age 15 gives ageLevel 5, with the daily limit passed through as
  // remainPalyTime. Age -1 gives noBindIdCard with ageLevel 3. Age 30 gives noError with ageLevel
  // 1.
  struct Case {
    int age, limit;
    const char* code;
    const char* limits;  // a part of "antiAddiction"
  } cases[] = {
      {15, 12, "antiAddictionRunAppTip", R"("remainPalyTime":12,"ageLevel":5,"text":{)"},
      {15, 0, "antiAddictionTimeOverTip", R"("remainPalyTime":0,"ageLevel":5,)"},
      {-1, 60, "noBindIdCard", R"("ageLevel":3,)"},
      {30, 0, "noError", R"("ageLevel":1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case replaces the handler before its request goes out.
    platform_->on("GET", "/Handler/identityCheck.ashx",
                  fake::Reply::json(R"({"resultCode":1,"result":{"Age":)" + std::to_string(c.age) +
                                    R"(,"CurTimestamp":1797264000,"CurDatetime":"2026-12-14 20:30:00",)"
                                    R"("IsHoliday":true,"dailyLimitPlayTime":)" + std::to_string(c.limit) + "}}"));
    const std::string reply = Post("/preappaction", R"({"appId":1000123})");
    EXPECT_EQ(reply.rfind(std::string(R"({"code":")") + c.code + R"(","hasNewVersion":0,"isHasNoInstallRedist":0,)"
                          R"("redists":[],"app":{"id":1000123,)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("antiAddiction":{"ravoId":4242,)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.limits), std::string::npos) << reply;
  }
  // A game that is not installed: no play-time request, an empty record.
  const std::string absent = Post("/preappaction", R"({"appId":1000124})");
  EXPECT_EQ(absent.rfind(R"({"code":"noError",)", 0), 0u) << absent;
  EXPECT_NE(absent.find(R"("antiAddiction":{}})"), std::string::npos) << absent;
  // An unknown game still gets JSON.
  EXPECT_EQ(Post("/preappaction", R"({"appId":1000999})"),
            R"({"code":"noError","hasNewVersion":0,"isHasNoInstallRedist":0,"redists":[],"app":{},)"
            R"("antiAddiction":{}})" "\n");
}

TEST_F(ShortcutsEndToEnd, HostileRequestsWriteAndDeleteNothing) {
  Serve(kGame, GameObject(kGame, "Game", "Game"));
  GameFolder("Game", 12);
  ManifestFile("app_1000123.manifest", kGame);
  // The prerequisite's file name climbs out of its folder, and its URL is 5000 characters long.
  platform_->on("GET", "/Game/environments",
                fake::Reply::json(R"({"resultCode":1,"resultList":[{"xeC_ID":1,"xeC_EnglishName":"../../x.exe",)"
                                  R"("xeC_FileUrl":")" + std::string(5000, 'a') + R"("}]})"));
  ASSERT_TRUE(StartAndLogIn()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  // The whole temporary root is snapshotted here, so any new file anywhere counts.
  const auto before = FilesBelow(root_);
  // The bodies cover: empty, not JSON, a string id, a negative id, the largest 64-bit value, an
  // unknown id, 100000 nested brackets, and zero.
  const std::string bodies[] = {"", "not json", R"({"appId":"x1000123"})", R"({"appId":-1})",
                                R"({"appId":18446744073709551615})", R"({"appId":1000999})",
                                std::string(100000, '[') , R"({"appId":0})"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    // Replies are ignored here. Only effects on the file system and pushes to the listener are
    // checked afterwards.
    for (const char* route : {"/createlink", "/uninstallapp", "/preappaction", "/rediststask", "/delrediststask"})
      Post(route, body);
  }
  for (int i = 0; i < 50; ++i) Get("/redists?appId=" + std::to_string(1000000 + i));
  // The game itself: its prerequisite names a file outside its folder, so the task fails and writes nothing.
  EXPECT_EQ(Post("/rediststask", R"({"appId":1000123})"), "{\"result\":1}\n");
  EXPECT_EQ(Follow(kGame).back(), "downloadError");
  auto after = FilesBelow(root_);
  for (const auto& file : after)
    if (!before.count(file) && file.find(".db-") == std::string::npos && file.find("/logs/") == std::string::npos && !file.ends_with("tasks_v2.dat") &&
        file.find("ravo.out") == std::string::npos)
      ADD_FAILURE() << file << " was written";
  // The installed game's files survived every request.
  EXPECT_TRUE(fs::exists(apps_ / "Game/data/f0"));
  EXPECT_EQ(ui.pushes().size(), 0u);
  // A non-empty "/version" reply shows the client core is still answering after all the requests
  // above.
  EXPECT_FALSE(Get("/version").empty());  // still serving
}

}  // namespace
