// The app categories on a bus of their own, with the product library and the
// platform scripted through hooks: the category operations and the pushes they
// make, the limits on outside names, the replies, and the store worker's
// apps.dat and uploads.

#include "foundation/message_bus.h"
#include "library/app_json.h"
#include "library/product_library.h"
#include "library/tests/library_parts.h"
#include "library/user_classification_apps.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bus = Trel::bus;
using Ids = std::vector<std::uint64_t>;
using UCA = UserClassificationApps;

namespace {

class Categories : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<ProductLibrary>(LibraryParts(), bus_);
    for (std::uint64_t id = 100001; id <= 100040; ++id) names_[id] = "Game " + std::to_string(id);

    UCA::Parts h;
    h.library = library_.get();
    h.platform = &platform_;
    h.userData = &userData_;
    h.tick = 20ms;
    categories_ = std::make_unique<UCA>(h, bus_);
    bus::subscribe<kAppClassificationChanged>(
        bus_,
        [this](std::string action, std::string tag, unsigned long long id, int index) {
          std::lock_guard lock(mutex_);
          pushes_.push_back(action + "|" + tag + "|" + std::to_string(id) + "|" + std::to_string(index));
        },
        "recorder");
    bus::subscribe<kUpdateClient>(bus_, [this] {
      std::lock_guard lock(mutex_);
      ++drained_;
      uploaded_.notify_all();
    }, "drain");
  }
  // The library's platform: the records of names_.
  class AppRecords final : public ProductLibrary::Platform {
   public:
    explicit AppRecords(Categories& t) : t_(t) {}
    std::shared_ptr<AppInformation> RequestApp(std::uint64_t id) override {
      std::string name;
      {
        std::lock_guard lock(t_.mutex_);
        auto it = t_.names_.find(id);
        if (it == t_.names_.end()) return nullptr;
        name = it->second;
      }
      rapidjson::Document doc;
      doc.SetObject();
      doc.AddMember("gameId", id, doc.GetAllocator());
      doc.AddMember("shortName", rapidjson::Value(name.c_str(), doc.GetAllocator()), doc.GetAllocator());
      return ParseAppInformation(doc);
    }
    std::string RequestStoreUrl(std::uint64_t) override { return {}; }

   private:
    Categories& t_;
  };
  // The categories' platform: fetches give platformText_ unless fetchOk_ is
  // false, uploads are kept, nothing is bought.
  class CategoryPlatform final : public UCA::Platform {
   public:
    explicit CategoryPlatform(Categories& t) : t_(t) {}
    bool FetchCategories(std::string* text) override {
      std::lock_guard lock(t_.mutex_);
      ++t_.fetches_;
      if (!t_.fetchOk_) return false;
      *text = t_.platformText_;
      return true;
    }
    bool FetchWithoutRecent(std::string* text) override { return FetchCategories(text); }
    bool Upload(const std::string& json) override {
      std::lock_guard lock(t_.mutex_);
      t_.uploads_.push_back(json);
      t_.uploaded_.notify_all();
      return true;
    }
    bool BoughtApps(Ids* ids) override {
      ids->clear();
      return true;
    }

   private:
    Categories& t_;
  };
  ProductLibrary::Parts LibraryParts() {
    ProductLibrary::Parts p;
    p.platform = &appRecords_;
    p.folders = &noFolders_;
    p.userData = &userData_;
    return p;
  }

  void TearDown() override {
    categories_->Stop();
    Pushes();  // nothing may reach the recorder once the fixture goes
  }

  // Every push posted so far, and forgets them.
  std::vector<std::string> Pushes() {
    bus::post<kUpdateClient>(bus_);
    std::unique_lock lock(mutex_);
    const int want = ++drainsAsked_;
    EXPECT_TRUE(uploaded_.wait_for(lock, 20s, [&] { return drained_ >= want; }));
    auto out = std::move(pushes_);
    pushes_.clear();
    return out;
  }
  void Login(std::uint64_t ravoId = 0, int language = 2) {
    categories_->LoadForUser("enc", ravoId, language);
    Pushes();
  }
  std::string Upload(std::size_t index) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(uploaded_.wait_for(lock, 20s, [&] { return uploads_.size() > index; }));
    return uploads_.size() > index ? uploads_[index] : "";
  }
  // The app JSON the replies carry for a library record.
  std::string Json(std::uint64_t id) { return AppInformationToJson(library_->FindApp(id)); }
  std::string StoredRow(std::uint64_t ravoId) {
    return test_support::sqlite_rows(home_.root() / "userdata" / std::to_string(ravoId) / "apps.dat",
                                     "SELECT apps FROM ClassificationApps;");
  }

  test_support::temp_home home_;
  bus::ravo_bus bus_{1};
  std::mutex mutex_;
  std::condition_variable uploaded_;
  std::map<std::uint64_t, std::string> names_;
  AppRecords appRecords_{*this};
  library_test::FixedFolders noFolders_;
  library_test::FixedUserData userData_{(home_.root() / "userdata/").string()};
  CategoryPlatform platform_{*this};
  std::unique_ptr<ProductLibrary> library_;
  std::unique_ptr<UCA> categories_;
  std::vector<std::string> pushes_, uploads_;
  int drained_ = 0, drainsAsked_ = 0, fetches_ = 0;
  bool fetchOk_ = true;
  std::string platformText_ = R"({"resultCode":1,"result":[]})";
};

TEST_F(Categories, RecentKeepsTwentyOneAndMovesAnExistingAppToTheFront) {
  Login();
  for (std::uint64_t id = 100001; id <= 100020; ++id) categories_->AddToRecent(id);
  Pushes();
  categories_->AddToRecent(100021);
  EXPECT_EQ(categories_->CategoryIds("1").size(), 21u);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kTaggingApp|recent|100021|0", "kTaggingApp|games|100021|0"}));

  categories_->AddToRecent(100022);  // 21 held: the oldest goes
  auto recent = categories_->CategoryIds("recent");
  ASSERT_EQ(recent.size(), 21u);
  EXPECT_EQ(recent.front(), 100022u);
  EXPECT_EQ(recent.back(), 100002u);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kRemoveAppTag|recent|100001|0", "kTaggingApp|recent|100022|0",
                                                "kTaggingApp|games|100022|0"}));

  categories_->AddToRecent(100010);  // already there: to the front, after the trim
  recent = categories_->CategoryIds("1");
  EXPECT_EQ(recent.front(), 100010u);
  EXPECT_EQ(recent.size(), 20u);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kRemoveAppTag|recent|100002|0", "kRemoveAppTag|recent|100010|0",
                                                "kTaggingApp|recent|100010|0"}));
}

TEST_F(Categories, UnknownAndReservedAppsAreNeverClassified) {
  Login();
  names_[UCA::kNeverClassified] = "reserved";
  for (std::uint64_t id : {std::uint64_t{UCA::kNeverClassified}, std::uint64_t{999999}, std::uint64_t{42}}) {
    categories_->AddToRecent(id);
    categories_->CustomTagApp("Shooters", id);
    categories_->FavoriteApp(id);  // favourites take any id: no record is needed there
  }
  EXPECT_TRUE(categories_->CategoryIds("1").empty());
  EXPECT_EQ(categories_->GetTagAppsJson("Shooters"), "[]");
  EXPECT_EQ(categories_->GetTagAppsJson("0"), "[]") << "ids the library does not know are skipped";
}

// Outside names of a user category: what is refused and what is kept literally.
TEST_F(Categories, UserCategoryNamesTable) {
  Login();
  struct Case {
    std::string name;
    bool made;
  };
  const std::vector<Case> cases = {
      {"a", false},
      {std::string(33, 'x'), false},
      {std::string(32, 'x'), true},
      {"favorite", false},
      {"1", false},
      {"收藏夹", false},
      {"hide11111111111111111111111111", false},
      {"\"", false},  // one byte
      {"\"q\"", true},
      {"a');DROP TABLE x;--", true},
      {"\x01\n\t", true},
      {"射击游戏", true},
  };
  for (const auto& c : cases) {
    categories_->AddToRecent(100001);
    categories_->CustomTagApp(c.name, 100001);
    auto ids = categories_->CategoryIds(c.name);
    EXPECT_EQ(!ids.empty() && ids.front() == 100001u && !UCA::IsBuiltInName(c.name), c.made) << c.name;
    categories_->UntagApp(c.name, 100001);
  }
  // Each made category was the app's only one: untagging deleted it and put
  // the app back into games.
  EXPECT_EQ(categories_->CategoryIds("games"), (Ids{100001}));
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(categories_->CategoriesJson().c_str()).HasParseError());
  EXPECT_EQ(doc.Size(), 4u);
}

TEST_F(Categories, LimitsOnCategoriesAndOnAnAppsCategories) {
  Login();
  // 28 named categories fill the map to 32; the 29th is refused.
  for (int i = 0; i < 29; ++i) categories_->CustomTagApp("cat" + std::to_string(100 + i), 100001 + i);
  EXPECT_TRUE(categories_->CategoryIds("cat127").size() == 1);
  EXPECT_TRUE(categories_->CategoryIds("cat128").empty());
  // Even an existing category takes no more apps once 32 are held.
  categories_->CustomTagApp("cat100", 100040);
  EXPECT_EQ(categories_->CategoryIds("cat100"), (Ids{100001}));

  categories_->LoadForUser("enc", 0, 2);
  for (int i = 0; i < 11; ++i) categories_->CustomTagApp("tag" + std::to_string(10 + i), 100001);
  EXPECT_EQ(categories_->CategoryIds("tag19"), (Ids{100001}));
  EXPECT_TRUE(categories_->CategoryIds("tag20").empty()) << "an app is in at most 10 user categories";
}

TEST_F(Categories, TaggingAndHidingMakeTheirPushesInOrder) {
  Login();
  categories_->AddToRecent(100001);
  Pushes();
  categories_->CustomTagApp("Shooters", 100001);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kNewTag|Shooters|0|0", "kTaggingApp|Shooters|100001|0",
                                                "kRemoveAppTag|games|100001|0"}));
  EXPECT_TRUE(categories_->CategoryIds("games").empty());

  categories_->FavoriteApp(100001);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kTaggingApp|favorite|100001|0"}));

  categories_->HideApp(100001);
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kRemoveAppTag|favorite|100001|0", "kRemoveAppTag|recent|100001|0",
                                                "kRemoveAppTag|Shooters|100001|0", "kRemoveTag|Shooters|0|0",
                                                "kTaggingApp|hide|100001|0"}));
  EXPECT_EQ(categories_->CategoryIds("hide"), (Ids{100001}));

  categories_->UntagApp("hide", 100001);  // unhiding puts it back into games
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"kRemoveAppTag|hide|100001|0", "kTaggingApp|games|100001|0"}));

  categories_->HideApp(100001);
  Pushes();
  categories_->CustomTagApp("RPG", 100001);  // tagging unhides
  EXPECT_TRUE(categories_->CategoryIds("hide").empty());
  EXPECT_EQ(categories_->CategoryIds("RPG"), (Ids{100001}));
}

// Callers may name a built-in category by its key or any display name; the
// category list names each by its key in every language, while the change
// events carry the display name of the user's language.
TEST_F(Categories, RepliesNameCategoriesByKeyAndEventsByTheLanguagesName) {
  struct Case {
    int language;
    const char* favorite;  // the names in the change events
    const char* games;
  };
  const std::vector<Case> cases = {{1, "收藏夹", "游戏"},   {2, "favorite", "games"},
                                   {3, "收藏夾", "遊戲"},   {4, "favorite", "games"},
                                   {5, "0", UCA::kGamesKey}, {0, "0", UCA::kGamesKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    Login(0, c.language);
    categories_->AddToRecent(100001);
    categories_->AddToRecent(100002);
    Pushes();
    categories_->FavoriteApp(100001);
    EXPECT_EQ(Pushes(), (std::vector<std::string>{std::string("kTaggingApp|") + c.favorite + "|100001|0",
                                                  std::string("kRemoveAppTag|") + c.games + "|100001|0"}));
    for (const char* name : {"收藏夹", "favorite", "收藏夾", "0"})
      EXPECT_EQ(bus::call<kGetTag>(bus_, std::string(name)), "[" + Json(100001) + "]") << name;

    // The whole reply: "sf" (every app by name) first, then the categories in key order.
    const std::string both = "[" + Json(100001) + "," + Json(100002) + "]";
    const std::string recent = "[" + Json(100002) + "," + Json(100001) + "]";
    EXPECT_EQ(bus::call<kGetTags>(bus_), R"([{"name":"sf","apps":)" + both + R"(},{"name":"0","apps":[)" +
                                             Json(100001) + R"(]},{"name":"1","apps":)" + recent +
                                             R"(},{"name":"hide11111111111111111111111111","apps":[]},)"
                                             R"({"name":"unclassified000000000000000000","apps":[)" +
                                             Json(100002) + "]}]");
    EXPECT_EQ(categories_->GetRecentAppsJson(), recent);
  }
}

TEST_F(Categories, SortAndFilter) {
  Login();
  names_[100001] = "Beta";
  names_[100002] = "alpha";
  names_[100003] = "Gamma";
  for (std::uint64_t id : {100001, 100002, 100003}) categories_->AddToRecent(id);
  library_->FindApp(100001)->SetStatus(installed);
  library_->FindApp(100003)->SetStatus(installed);
  auto ids = [](const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    std::vector<std::string> out;
    for (const auto& e : doc.GetArray()) out.push_back(e["id"].IsString() ? e["id"].GetString() : std::to_string(e["id"].GetUint64()));
    return out;
  };
  EXPECT_EQ(ids(bus::call<kSortFilterApps>(bus_, std::string("name_desc"), std::string("installed"))),
            (std::vector<std::string>{"100003", "100001"}));
  EXPECT_EQ(ids(bus::call<kSortFilterApps>(bus_, std::string("name"), std::string("all"))),
            (std::vector<std::string>{"100001", "100003", "100002"}))
      << "byte order: upper case first";
  EXPECT_EQ(bus::call<kSortFilterApps>(bus_, std::string("name"), std::string("none")), "[]");
}

TEST_F(Categories, PlatformCategoriesComeBackInOrderWithinLimits) {
  platformText_ = R"({"resultCode":1,"result":[
      {"name":"1","apps":[{"gameId":100003},{"gameId":100001}]},
      {"name":"RPG","apps":[{"gameId":100002},{"gameId":100004}]},
      {"name":"favorite","apps":[{"gameId":100005}]},
      {"name":"x","apps":[{"gameId":100006}]},
      {"name":"bad","apps":"nope"}]})";
  Login(7);
  EXPECT_EQ(categories_->CategoryIds("1"), (Ids{100003, 100001}));
  EXPECT_EQ(categories_->CategoryIds("RPG"), (Ids{100002, 100004}));
  EXPECT_EQ(categories_->CategoryIds("0"), (Ids{100005})) << "display names map to keys";
  EXPECT_TRUE(categories_->CategoryIds("x").empty()) << "too short for a user category";

  std::string many = R"({"result":[)";
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(1000 + i) + R"(","apps":[{"gameId":100001}]})";
  platformText_ = many + "]}";
  Login(7);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(categories_->CategoriesJson().c_str()).HasParseError());
  EXPECT_LE(doc.Size(), UCA::kMaxCategories);
}

TEST_F(Categories, WorkerStoresOneRowAndUploadsAfterAChange) {
  Login(42);
  categories_->CustomTagApp("a');DROP TABLE x;--", 100001);
  const std::string json = categories_->CategoriesJson();
  std::string last;
  for (std::size_t i = 0; last != json; ++i) last = Upload(i);  // the log-in's own store may come first
  EXPECT_EQ(last, json);
  EXPECT_NE(json.find(R"({"name":"a');DROP TABLE x;--","apps":[100001]})"), std::string::npos);
  EXPECT_EQ(StoredRow(42), json + "\n");
}

// Another program holding apps.dat's lock past the wait: the change is still
// uploaded once, and written to the file as soon as the lock is let go.
TEST_F(Categories, AChangeMeetingALockedFileLandsOnceTheLockIsGoneWithoutASecondUpload) {
  Login(42);
  categories_->CustomTagApp("First", 100001);
  const std::string first = categories_->CategoriesJson();
  for (std::size_t i = 0; Upload(i) != first; ++i) {
  }
  ASSERT_EQ(StoredRow(42), first + "\n");

  sqlite3* holder = nullptr;
  const std::string file = (home_.root() / "userdata" / "42" / "apps.dat").string();
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  // The client's own write of the first change may still hold the file for
  // a moment on a busy machine: the other program waits its turn.
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  categories_->CustomTagApp("Second", 100002);
  const std::string second = categories_->CategoriesJson();
  std::size_t last = 0;
  while (Upload(last) != second) ++last;
  sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (StoredRow(42) != second + "\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(StoredRow(42), second + "\n");
  std::this_thread::sleep_for(100ms);  // several ticks
  std::lock_guard lock(mutex_);
  EXPECT_EQ(uploads_.size(), last + 1) << "the upload is not repeated";
}

TEST_F(Categories, AFailedFetchAtLoginNeverUploadsOverThePlatformsCategories) {
  fetchOk_ = false;
  platformText_ = R"({"result":[{"name":"RPG","apps":[{"gameId":100002}]}]})";
  Login(42);
  categories_->CustomTagApp("Shooters", 100001);
  std::this_thread::sleep_for(200ms);  // several ticks: none may upload
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(uploads_.empty());
    EXPECT_GT(fetches_, 1) << "the worker asks again";
    fetchOk_ = true;
  }
  // Once the platform answers, its categories and the local change go up together.
  std::string json;
  for (std::size_t i = 0; json.find("RPG") == std::string::npos || json.find("Shooters") == std::string::npos; ++i)
    json = Upload(i);
  EXPECT_NE(json.find(R"({"name":"RPG","apps":[100002]})"), std::string::npos);
}

TEST_F(Categories, APlatformThatKeepsFailingIsAskedWithGrowingGaps) {
  fetchOk_ = false;
  Login(42);
  std::this_thread::sleep_for(640ms);  // 32 ticks: at most the log-in and ticks 1, 2, 4, 8, 16, 32
  std::lock_guard lock(mutex_);
  EXPECT_GE(fetches_, 2) << "the worker asks again";
  EXPECT_LE(fetches_, 7) << "not at every tick";
}

}  // namespace
