// App categories, developer apps and the package routes end to end: the
// built Ravo after a log-in, the fake platform keeping the uploaded
// categories ("Box/mygame") and checking every signature, and the fake
// user-interface listener.

#include "tests/e2e_library/library_fixture.h"
#include "tests/fake_platform/signature_check.h"
#include "tests/support/platform_categories.h"
#include "tests/support/sqlite_rows.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <thread>

namespace {

using namespace library_e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both ids are written out literally in the walk-through's expected pushes and upload, so changing
// either value means changing those strings too.
constexpr std::uint64_t kAlpha = 1000123, kBeta = 1000124;

// The fake platform's two /Box/mygame handlers and the tests share stored_ and failFetch_.
// Handlers run while the test thread reads and writes these fields, so every access takes mutex_.
class CategoriesEndToEnd : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    // Serve registers both games, which the GET handler below looks up again by id through games_
    // when it builds its answer.
    Serve(kAlpha, GameObject(kAlpha, "Alpha", "Alpha"));
    Serve(kBeta, GameObject(kBeta, "Beta", "Beta"));
    platform_->on("GET", "/Box/MyActiveGames", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    // The platform keeps what was uploaded and answers it with whole app objects.
    platform_->on("POST", "/Box/mygame", [this](const fake::Request& r) {
      // The POST handler keeps only the envelope's data part, so tests compare the bare categories
      // JSON rather than the signed wrapper.
      std::lock_guard lock(mutex_);
      stored_ = fake::envelope_data(r.body);
      return fake::Reply::json(R"({"resultCode":1,"result":null})");
    });
    platform_->on("GET", "/Box/mygame", [this](const fake::Request&) {
      std::lock_guard lock(mutex_);
      // While failFetch_ is set, the fetch answers status 500 with an empty object, which
      // simulates a failed read of the platform's categories.
      if (failFetch_) return fake::Reply::json("{}", 500);
      // The answer is rebuilt from the last upload each time, so a log-in reads back exactly what
      // the client sent before.
      return fake::Reply::json(test_support::categories_reply(stored_, [this](std::uint64_t id) { return games_[id]; }));
    });
  }
  // Returns a copy taken under the lock, because the POST handler may replace stored_ at any time.
  std::string Stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // Flattens /tags into lines of the form "name id id ...". It returns an empty list when the
  // reply does not parse or is not an array, so Eventually can keep polling instead of failing.
  std::vector<std::string> TagNames() {
    rapidjson::Document doc;
    doc.Parse(Get("/tags").c_str());
    std::vector<std::string> names;
    if (doc.HasParseError() || !doc.IsArray()) return names;
    for (const auto& e : doc.GetArray()) {
      std::string line = e["name"].GetString();
      for (const auto& app : e["apps"].GetArray()) line += " " + std::to_string(app["id"].GetUint64());
      names.push_back(line);
    }
    return names;
  }
  // Walks every apps.dat under root_/home and joins the apps column of ClassificationApps. The
  // tests expect this to equal the upload followed by a newline.
  std::string AppsDatRows() {
    std::string rows;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "home")) {
      if (entry.path().filename() != "apps.dat") continue;
      rows += test_support::sqlite_rows(entry.path(), "SELECT apps FROM ClassificationApps;");
    }
    return rows;
  }
  // Another log-in of a run whose output already holds one.
  bool LoginAgain() {
    // Counts how often the log-in line "installed app(s) found" appears in the output. The search
    // resumes at at + 1, so each occurrence is counted once.
    auto count = [this] {
      const std::string out = Output();
      std::size_t n = 0;
      for (auto at = out.find("installed app(s) found"); at != std::string::npos;
           at = out.find("installed app(s) found", at + 1))
        ++n;
      return n;
    };
    // The output already holds the earlier log-in's line, so success means the count grows after
    // this post, not merely that the line is present.
    const std::size_t before = count();
    Post("/login", R"({"username":"player","password":"secret","otp":"","isRememberMe":false,"isAutoLogin":false})");
    return Eventually([&] { return count() > before; });
  }
  // Holds the data part of the last upload and is what the GET handler answers. Tests may also
  // seed it directly to mimic the platform's copy.
  std::string stored_;
  // Set by a test under mutex_ to make fetches fail until it is cleared.
  bool failFetch_ = false;
};

// Builds the body without escaping, so it is only used for plain tags. EscapedBody handles names
// that need escaping.
std::string Body(std::uint64_t appId, const std::string& tag) {
  return R"({"tag":")" + tag + R"(","appId":)" + std::to_string(appId) + "}";
}

// Each push is checked in order, and the tags must survive both a kill -9 and a clean restart.
TEST_F(CategoriesEndToEnd, AWalkThroughTheCategoriesIsPushedStoredUploadedAndComesBack) {
  int pid = Start();
  ASSERT_TRUE(Eventually([&] { return !Get("/version").empty(); })) << Output();
  ASSERT_TRUE(Login()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);

  // The first call makes a custom "Shooters" category for Alpha. The last call empties it again,
  // which moves Alpha back to unclassified.
  Post("/customtaggingapp", Body(kAlpha, "Shooters"));
  Post("/taggingapp", Body(kBeta, "favorite"));
  // Tagging Beta as hide takes it out of favorite first. That is why a kRemoveAppTag for 1000124
  // sits between its two kTaggingApp pushes.
  Post("/taggingapp", Body(kBeta, "hide"));
  const std::string untagged = Post("/untaggingapp", Body(kAlpha, "Shooters"));
  EXPECT_EQ(untagged, "[]\n") << "the category is gone";
  // Nothing matches the installed filter in this run, so the reply is an empty list.
  EXPECT_EQ(Post("/sortfliterapps", R"({"sortBy":"name_desc","filter":"installed"})"), "[]\n");

  ASSERT_TRUE(ui.wait_for(6)) << Output();
  // After six pushes have arrived, the pause gives a seventh time to arrive. Any extra push would
  // show up in seen and fail the equality below.
  std::this_thread::sleep_for(300ms);  // room for a wrong push to arrive, not a timing assertion
  std::vector<std::string> seen;
  for (const auto& push : ui.pushes()) {
    EXPECT_EQ(push.route, "/appclassificationchanged");
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(push.body.c_str()).HasParseError()) << push.body;
    seen.push_back(std::string(doc["tagAction"].GetString()) + " " + std::to_string(doc["app"]["id"].GetUint64()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"kTaggingApp 1000123", "kTaggingApp 1000124", "kRemoveAppTag 1000124",
                                            "kTaggingApp 1000124", "kRemoveAppTag 1000123", "kTaggingApp 1000123"}));

  // "0" is favorite's stored name, as the failed-fetch test shows. Shooters no longer appears
  // because it was emptied.
  const std::string expected = R"([{"name":"0","apps":[]},{"name":"1","apps":[]},)"
                               R"({"name":"hide11111111111111111111111111","apps":[1000124]},)"
                               R"({"name":"unclassified000000000000000000","apps":[1000123]}])";
  // The upload happens after the calls return, so the test polls for it.
  ASSERT_TRUE(Eventually([&] { return Stored() == expected; })) << Stored();
  EXPECT_EQ(AppsDatRows(), expected + "\n");
  const auto before = TagNames();
  ASSERT_FALSE(before.empty());
  // Whatever else /tags holds, its first entry starts with "sf".
  EXPECT_EQ(before[0].substr(0, 2), "sf");

  // kill -9 well after the last change, then a new run and log-in: the same categories.
  std::this_thread::sleep_for(300ms);
  ::kill(pid, SIGKILL);
  // SIGKILL gives the process no chance to write anything on the way out. The categories must
  // therefore already be on disk or come back from the platform.
  ASSERT_EQ(Exit(pid).wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(StartAndWait()) << Output();
  // LoginAgain is needed because Output() still holds the first run's log-in line.
  ASSERT_TRUE(LoginAgain()) << Output();
  EXPECT_EQ(TagNames(), before);

  // And after a clean quit and start.
  ::kill(runs_.back().first, SIGTERM);
  ASSERT_EQ(runs_.back().second.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(StartAndWait()) << Output();
  ASSERT_TRUE(LoginAgain()) << Output();
  EXPECT_EQ(TagNames(), before);
}

// The platform already holds RPG, and the fetch fails at log-in. The client must not upload until
// a fetch succeeds, and its later upload must keep RPG.
TEST_F(CategoriesEndToEnd, AFailedFetchAtLogInNeverWipesThePlatformsCategories) {
  {
    std::lock_guard lock(mutex_);
    stored_ = R"([{"name":"RPG","apps":[1000123]}])";
    // These values are set before start, so the very first log-in's fetch fails.
    failFetch_ = true;
  }
  ASSERT_TRUE(StartAndWait()) << Output();
  ASSERT_TRUE(Login()) << Output();
  Post("/taggingapp", Body(kBeta, "favorite"));
  std::this_thread::sleep_for(500ms);  // several store ticks: none may upload
  EXPECT_EQ(Stored(), R"([{"name":"RPG","apps":[1000123]}])");
  {
    std::lock_guard lock(mutex_);
    failFetch_ = false;
  }
  // Once fetching works, the upload holds both the platform's RPG and Beta under favorite's name
  // "0".
  ASSERT_TRUE(Eventually([&] {
    const std::string s = Stored();
    return s.find("RPG") != std::string::npos && s.find(R"({"name":"0","apps":[1000124]})") != std::string::npos;
  })) << Stored();
}

TEST_F(CategoriesEndToEnd, DeveloperAndPackageRoutesSendSignedFormsAndPassThePlatformTextOn) {
  // The platform names Alpha "Dev name" here, while its record calls it "Alpha".
  platform_->on("GET", "/Game/GameIdNames",
                fake::Reply::json(R"({"resultCode":1,"result":{"apps":[)" + GameObject(kAlpha, "Dev name", "Alpha") +
                                  "," + GameObject(5000000001ull, "Big", "Big") + "]}}"));
  const std::string packages = R"({"resultCode":1,"result":[{"packageId":9}]})";
  platform_->on("GET", "/Game/package", fake::Reply::json(packages));
  platform_->on("POST", "/Game/package", fake::Reply::json(R"({"resultCode":0,"result":"refused"})"));
  platform_->on("DELETE", "/Game/package", fake::Reply::json(R"({"resultCode":1,"result":"gone"})"));
  ASSERT_TRUE(StartAndWait()) << Output();
  ASSERT_TRUE(Login()) << Output();
  ASSERT_NE(Get("/app?id=1000123"), "\n");  // cached under its library name

  const std::string apps = Post("/developerapps", "{}");
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(apps.c_str()).HasParseError()) << apps;
  ASSERT_EQ(doc.Size(), 2u);
  EXPECT_EQ(doc[0]["name"].GetString(), std::string("Alpha"));
  EXPECT_EQ(doc[1]["id"].GetUint64(), 5000000001ull);
  // A second call must give the identical reply.
  EXPECT_EQ(Post("/developerapps", "{}"), apps);

  // Clearing the log leaves only the three package requests for the checks below.
  platform_->clear_requests();
  EXPECT_EQ(Post("/getpackages", R"({"appId":5000000001})"), packages + "\n");
  // A resultCode of 0 turns into an empty reply, while the DELETE reply at the next line is passed
  // on whole.
  EXPECT_EQ(Post("/package", R"({"appId":5000000001,"description":"v2"})"), "\n") << "resultCode 0: empty";
  EXPECT_EQ(Post("/delpackage", R"({"appId":5000000001,"packageId":-7})"), R"({"resultCode":1,"result":"gone"})" "\n");
  // Keeps the last request of each method on /Game/package, keyed by method.
  std::map<std::string, fake::Request> by;
  for (const auto& r : platform_->requests())
    if (r.path == "/Game/package") by[r.method] = r;
  ASSERT_EQ(by.size(), 3u);
  // The GET query starts with lowercase appid and is signed as a system request. The POST and
  // DELETE are user-signed with user id 4242 and token "tok".
  EXPECT_EQ(by["GET"].query.rfind("appid=5000000001&", 0), 0u) << by["GET"].query;
  EXPECT_TRUE(fake::check_system_query(by["GET"].query, platform_->keys())) << by["GET"].query;
  EXPECT_EQ(fake::envelope_data(by["POST"].body), R"({"appId":5000000001,"description":"v2"})");
  EXPECT_TRUE(fake::check_user_envelope(by["POST"].body, platform_->keys(), 4242, "tok")) << by["POST"].body;
  EXPECT_EQ(by["DELETE"].query.rfind("appId=5000000001&packageId=-7&", 0), 0u) << by["DELETE"].query;
  EXPECT_TRUE(fake::check_user_query(by["DELETE"].query, platform_->keys(), 4242, "tok")) << by["DELETE"].query;
}

}  // namespace

namespace {

TEST_F(CategoriesEndToEnd, PackagingRoutesRunTheClientFoldersToolAndPushItsRecord) {
  // The stand-in of qz.exe records its arguments and folder and leaves a 1-byte archive.
  std::ofstream(client_ / "qz.exe") << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd)\" > \"" << (root_ / "qz.record").string()
                                    << "\"\nfor a in \"$@\"; do case \"$a\" in --zipFilePath=*) printf x > \"${a#--zipFilePath=}\";; "
                                       "esac; done\n";
  // owner_all includes execute, without which the client could not run the script.
  fs::permissions(client_ / "qz.exe", fs::perms::owner_all);
  fs::create_directories(root_ / "game");
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  const std::string zip = (root_ / "out.zip").string();
  EXPECT_EQ(Post("/builddiff", R"({"folder":")" + (root_ / "game").string() + R"(","zipFilePath":")" + zip +
                                   R"(","developerPath":"d\\e","appId":5000000001,"fromPackageId":3})"),
            "\n");
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  EXPECT_EQ(ui.pushes()[0].route, "/zipfilefinish");
  EXPECT_EQ(ui.pushes()[0].body, R"({"isRunSucceed":1,"exitCode":0,"zipFilePath":")" + zip +
                                     R"(","packageSize":1,"installedSize":1})");
  // The client appends --diff=hdiff after the five given arguments. The last line is the script's
  // pwd, so the tool runs in the client folder.
  EXPECT_EQ(ReadFile(root_ / "qz.record"),
            "--fromFolder=" + (root_ / "game").string() + "\n--zipFilePath=" + zip +
                "\n--developerPath=d/e\n--appId=5000000001\n--fromPackageId=3\n--diff=hdiff\n" +
                fs::canonical(client_).string() + "\n");
}

}  // namespace

namespace {

// A request body with the tag JSON-escaped, whatever it holds.
std::string EscapedBody(std::uint64_t appId, const std::string& tag) {
  // The rapidjson Writer escapes quotes, backslashes and control bytes. The explicit length keeps
  // any embedded zero byte in the name.
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.StartObject();
  w.Key("tag");
  w.String(tag.c_str(), static_cast<rapidjson::SizeType>(tag.size()));
  w.Key("appId");
  w.Uint64(appId);
  w.EndObject();
  return b.GetString();
}

// Outside texts as category names through the routes: what is refused, what
// is kept literally (uploaded, stored, pushed as valid JSON), and a platform
// reply naming 100 categories at the next log-in.
TEST_F(CategoriesEndToEnd, HostileCategoryNamesAreRefusedOrKeptLiterallyAndThePlatformCannotFloodThem) {
  ASSERT_TRUE(StartAndWait()) << Output();
  ASSERT_TRUE(Login()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  // made means the client accepts the name, which shows as a reply list with exactly one element.
  struct Case {
    std::string name;
    bool made;
  };
  // The cases cover one-byte names, 33 bytes against 32, a built-in's display or stored name, and
  // texts that need quoting or escaping.
  const std::vector<Case> cases = {
      {"\"", false},                        // one byte
      {"x", false},                         // one byte
      {std::string(33, 'y'), false},        // one byte too many
      {std::string(1 << 20, 'z'), false},   // very long
      {"收藏夹", false},                    // a built-in's display name
      {"favorite", false},
      {"1", false},
      {"hide11111111111111111111111111", false},
      {std::string(32, 'w'), true},
      {"a');DROP TABLE x;--", true},
      {"\"q\"", true},
      {"射击游戏", true},
      {"\x01\n\\", true},
  };
  for (const auto& c : cases) {
    const std::string reply = Post("/customtaggingapp", EscapedBody(kAlpha, c.name));
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(reply.c_str()).HasParseError()) << c.name.substr(0, 40) << ": " << reply;
    EXPECT_EQ(doc.Size() == 1u, c.made) << c.name.substr(0, 40) << ": " << reply;
  }
  // The process must keep answering after these names, including the 1 MiB one.
  EXPECT_FALSE(Get("/version").empty()) << "the process lives on";

  // The upload, the stored row and the pushes carry the made names as they came.
  std::vector<std::string> made;
  for (const auto& c : cases)
    if (c.made) made.push_back(c.name);
  // Collects only categories whose sole app is Alpha, which leaves out the built-ins and Beta's
  // entries.
  const auto namesIn = [](const std::string& json) {
    std::vector<std::string> names;
    rapidjson::Document doc;
    if (doc.Parse(json.c_str()).HasParseError() || !doc.IsArray()) return names;
    for (const auto& e : doc.GetArray())
      if (e["apps"].Size() == 1 && e["apps"][0].GetUint64() == kAlpha) names.emplace_back(e["name"].GetString());
    return names;
  };
  // The upload is asynchronous, so the test waits until the upload holds one Alpha category per
  // made name.
  ASSERT_TRUE(Eventually([&] {
    auto names = namesIn(Stored());
    return names.size() == made.size();
  })) << Stored();
  auto uploaded = namesIn(Stored());
  std::sort(uploaded.begin(), uploaded.end());
  std::sort(made.begin(), made.end());
  // Both lists are sorted, so the order of the upload is not part of the test.
  EXPECT_EQ(uploaded, made);
  EXPECT_TRUE(Eventually([&] { return AppsDatRows() == Stored() + "\n"; })) << AppsDatRows();
  ASSERT_TRUE(ui.wait_for(made.size())) << Output();
  std::vector<std::string> pushedTags;
  for (const auto& push : ui.pushes()) {
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(push.body.c_str()).HasParseError()) << push.body;
    // Only kTaggingApp pushes carry a made name here, so other pushes are skipped.
    if (std::string(doc["tagAction"].GetString()) == "kTaggingApp") pushedTags.emplace_back(doc["tag"].GetString());
  }
  std::sort(pushedTags.begin(), pushedTags.end());
  EXPECT_EQ(pushedTags, made);

  // A platform reply naming 100 categories: the limit holds at the next log-in.
  {
    std::lock_guard lock(mutex_);
    // The platform's copy now holds 100 categories, each holding Beta. The next log-in reads them
    // back.
    stored_ = "[";
    for (int i = 0; i < 100; ++i)
      stored_ += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(1000 + i) + R"(","apps":[1000124]})";
    stored_ += "]";
  }
  ASSERT_TRUE(LoginAgain()) << Output();
  ASSERT_TRUE(Eventually([&] { return TagNames().size() > 5; })) << Get("/tags");
  const auto tags = TagNames();
  // The reply holds "sf" plus at most 32 categories.
  EXPECT_LE(tags.size(), 1u + 32u) << "\"sf\" and at most 32 categories";
  EXPECT_EQ(tags[0].substr(0, 2), "sf");

  // Very many changes at once from several callers: every reply is JSON, and
  // the stored row ends up whole and equal to the last upload.
  std::vector<std::thread> callers;
  std::atomic<int> broken{0};
  // 8 callers make 25 calls each, 200 calls in all. i % 3 picks the route, and (i + t) % 2
  // alternates between Alpha and Beta.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::uint64_t app = (i + t) % 2 ? kAlpha : kBeta;
        const std::string reply =
            i % 3 == 0   ? Post("/customtaggingapp", EscapedBody(app, "c" + std::to_string(t) + std::to_string(i % 5)))
            : i % 3 == 1 ? Post("/taggingapp", EscapedBody(app, i % 2 ? "favorite" : "hide"))
                         : Post("/untaggingapp", EscapedBody(app, "hide"));
        rapidjson::Document doc;
        // A reply counts as broken if it fails to parse or is not an array.
        if (doc.Parse(reply.c_str()).HasParseError() || !doc.IsArray()) ++broken;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(broken.load(), 0);
  // The check passes once the local row equals the last upload and that upload parses as JSON.
  ASSERT_TRUE(Eventually([&] {
    rapidjson::Document doc;
    const std::string row = AppsDatRows();
    return !row.empty() && row == Stored() + "\n" && !doc.Parse(Stored().c_str()).HasParseError();
  })) << AppsDatRows() << "\nuploaded: " << Stored() << "\n" << Output();
  EXPECT_FALSE(Get("/version").empty()) << "the process lives on";
}

}  // namespace
