/*
 * Keeps one user's app categories as lists of app ids, newest first, guarded by mutex_. There are
 * four built-in lists (recent, games, favorite, hidden) plus named user categories. Bus handlers
 * and calls such as TagApp, HideApp and UntagApp change the lists through helpers that expect
 * mutex_ held (TagAppCore, RemoveAll, Ensure), and those helpers post change events. LoadForUser
 * resets the state and fills it from the platform's reply or from installed apps. It then starts a
 * sequence whose StoreTick retries the fetch, refreshes bought apps, and writes apps.dat and
 * uploads when dirty_ or localBehind_ is set. Readers copy ids or records under the lock and build
 * JSON outside it.
 */
#include "library/user_classification_apps.h"

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "library/app_json.h"
#include "library/developer_apps.h"
#include "library/local_database.h"
#include "library/product_library.h"
#include "webapi/library_requests.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>

namespace bus = Trel::bus;

namespace {

// Tag passed to every log line this file writes.
constexpr char kComponent[] = "categories";

// One row of the name table: a category key and the name shown for it in one language.
struct DisplayName {
  std::int32_t language;
  const char* key;
  const char* name;
};

// Language 0 shows the keys; 5 ("ko") has no row and shows them too.
constexpr std::array<DisplayName, 20> kDisplayNames{{
    {0, "1", "1"},
    {0, "unclassified000000000000000000", "unclassified000000000000000000"},
    {0, "0", "0"},
    {0, "hide11111111111111111111111111", "hide11111111111111111111111111"},
    {1, "1", "最近"},
    {1, "unclassified000000000000000000", "游戏"},
    {1, "0", "收藏夹"},
    {1, "hide11111111111111111111111111", "隐藏"},
    {2, "1", "recent"},
    {2, "unclassified000000000000000000", "games"},
    {2, "0", "favorite"},
    {2, "hide11111111111111111111111111", "hide"},
    {3, "1", "最近"},
    {3, "unclassified000000000000000000", "遊戲"},
    {3, "0", "收藏夾"},
    {3, "hide11111111111111111111111111", "隱藏"},
    {4, "1", "recent"},
    {4, "unclassified000000000000000000", "games"},
    {4, "0", "favorite"},
    {4, "hide11111111111111111111111111", "hide"},
}};

// Matches only the four stored keys. IsBuiltInName matches these keys too, because language 0
// lists each key as its own name.
bool IsBuiltInKey(const std::string& key) {
  return key == UserClassificationApps::kRecentKey || key == UserClassificationApps::kGamesKey ||
         key == UserClassificationApps::kFavoriteKey || key == UserClassificationApps::kHiddenKey;
}

// apps.dat: one row holding the whole category JSON. Nothing reads it back.
class ClassificationAppsDatabase : public ILocalDatabase {
 public:
  // The database file is apps.dat inside the given folder, which StoreCategories builds per user.
  explicit ClassificationAppsDatabase(std::string folder) : ILocalDatabase(std::move(folder), "apps.dat") {}
  // Makes a missing file. The folder is created first, and a failure there returns null so no
  // database is opened.
  sqlite3* Create() override {
    if (!Trel::create_directories(folder)) return nullptr;
    sqlite3* db = OpenFile(GetFilePath());
    if (db) sqlite3_exec(db, "CREATE TABLE ClassificationApps (apps VARCHAR(100000)); ", nullptr, nullptr, nullptr);
    return db;
  }
  // Replaces the table's contents with one row holding json. The delete and insert share one
  // transaction, and ok (false after any failed step) is handed to EndTransaction to end it.
  bool Replace(const std::string& json) {
    sqlite3* db = Open();
    if (!db) return false;
    // An existing file made elsewhere may lack the table.
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS ClassificationApps (apps VARCHAR(100000));", nullptr, nullptr,
                 nullptr);
    // No transaction has begun yet, so returning false here leaves the old row untouched.
    if (sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db, "DELETE FROM ClassificationApps;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    if (ok && sqlite3_prepare_v2(db, "INSERT INTO ClassificationApps (apps) VALUES (?);", -1, &insert, nullptr) ==
                  SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so json need not outlive the step; passing
      // the length means no terminator is needed.
      sqlite3_bind_text(insert, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      ok = sqlite3_step(insert) == SQLITE_DONE;
    } else {
      ok = false;
    }
    // Runs on every path; finalizing a null statement after a failed prepare is a no-op in SQLite.
    sqlite3_finalize(insert);
    return EndTransaction(db, ok);
  }
};

}  // namespace

// The single instance is made on the first call; later calls return the same one.
UserClassificationApps* UserClassificationApps::GetInstance() {
  static UserClassificationApps instance;
  // The developer apps answer their bus call from the start too.
  DeveloperApps::GetInstance();
  return &instance;
}

namespace {

// The platform's own requests, for categories given no platform.
class PlatformRequests final : public UserClassificationApps::Platform {
 public:
  // Each override maps the request's Success result to true and any other result to false.
  bool FetchCategories(std::string* text) override {
    return ClientRequest::GetMyClassificationApps(text) == ClientRequest::ResponseResult::Success;
  }
  bool FetchWithoutRecent(std::string* text) override {
    return ClientRequest::GetAppsWithoutRecent(text) == ClientRequest::ResponseResult::Success;
  }
  bool Upload(const std::string& json) override {
    return ClientRequest::SaveMyClassificationApps(json) == ClientRequest::ResponseResult::Success;
  }
  bool BoughtApps(std::vector<std::uint64_t>* ids) override {
    return ClientRequest::GetBoughtAppList(ClientRequest::All, ids) == ClientRequest::ResponseResult::Success;
  }
};

// The library's own app JSON, for categories given no app texts.
class LibraryAppTexts final : public UserClassificationApps::AppTexts {
 public:
  std::string AppJson(const std::shared_ptr<AppInformation>& app) const override { return AppInformationToJson(app); }
};

}  // namespace

// Delegates with empty Parts, so every part falls back to the defaults filled in below.
UserClassificationApps::UserClassificationApps() : UserClassificationApps(Parts{}) {}

// Missing parts get owned defaults kept in ownPlatform_ and ownAppTexts_, so parts_.platform and
// parts_.appTexts are never null afterwards. A zero tick becomes one scaled second.
UserClassificationApps::UserClassificationApps(Parts parts, Trel::bus::ravo_bus& bus)
    : parts_(parts), settings_(parts.settings), bus_(bus) {
  if (!parts_.platform) {
    ownPlatform_ = std::make_unique<PlatformRequests>();
    parts_.platform = ownPlatform_.get();
  }
  if (!parts_.appTexts) {
    ownAppTexts_ = std::make_unique<LibraryAppTexts>();
    parts_.appTexts = ownAppTexts_.get();
  }
  if (parts_.tick.count() == 0) parts_.tick = Trel::scaled(std::chrono::seconds(1));
  std::lock_guard lock(mutex_);
  // operator[] creates each built-in category empty, so the four built-in lists exist from the
  // start; LoadForUser recreates them the same way.
  for (const char* key : {kRecentKey, kGamesKey, kFavoriteKey, kHiddenKey}) categories_[key];
  // Handlers are registered last, once the state they read is in place.
  RegisterHandlers();
}

UserClassificationApps::~UserClassificationApps() { Stop(); }

// Each changing handler makes its change first and answers with the JSON of the named category as
// it stands afterwards.
void UserClassificationApps::RegisterHandlers() {
  bus::register_handler<kGetTags>(bus_, [this] { return GetTagsJson(); });
  bus::register_handler<kGetAppTagsWithoutRecent>(bus_, [this] {
    // Refetches from the platform without recent apps before answering with all categories.
    FetchIntoCategories(true);
    return GetTagsJson();
  });
  bus::register_handler<kGetTag>(bus_, [this](std::string tag) { return GetTagAppsJson(tag); });
  bus::register_handler<kSortFilterApps>(
      bus_, [this](std::string sortBy, std::string filter) { return SortFilterJson(sortBy, filter); });
  bus::register_handler<kTagApp>(bus_, [this](std::string tag, unsigned long long appId) {
    // Only "hide", "favorite" and "recent" change anything; any other tag just returns that tag's
    // apps.
    if (tag == "hide") HideApp(appId);
    else if (tag == "favorite") FavoriteApp(appId);
    else if (tag == "recent") AddToRecent(appId);
    return GetTagAppsJson(tag);
  });
  bus::register_handler<kCustomTagApp>(bus_, [this](std::string tag, unsigned long long appId) {
    CustomTagApp(tag, appId);
    return GetTagAppsJson(tag);
  });
  bus::register_handler<kUntagApp>(bus_, [this](std::string tag, unsigned long long appId) {
    UntagApp(tag, appId);
    return GetTagAppsJson(tag);
  });
}

void UserClassificationApps::SetSettings(const Settings* settings) { settings_ = settings; }

// With no settings set, answers false. It warns only on the first such call, because exchange
// returns the flag's earlier value.
bool UserClassificationApps::LibraryBesideProgram() const {
  const Settings* settings = settings_;
  if (settings) return settings->LibraryBesideProgram();
  if (!toldSettings_.exchange(true))
    Trel::log::warning(kComponent, "no settings are wired: the library is taken as not beside the program");
  return false;
}

ProductLibrary* UserClassificationApps::Library() const {
  return parts_.library ? parts_.library : ProductLibrary::GetInstance();
}

// Searches the names of every language, so "favorite" gives "0"; text matching no name is taken to
// be a key already.
std::string UserClassificationApps::DisplayNameToKey(const std::string& text) {
  for (const auto& entry : kDisplayNames)
    if (text == entry.name) return entry.key;
  return text;
}

// Uses the current language only; a language with no rows, or an unknown key, shows the key
// itself.
std::string UserClassificationApps::KeyToDisplayName(const std::string& key) const {
  const std::int32_t language = languageId_.load();
  for (const auto& entry : kDisplayNames)
    if (entry.language == language && key == entry.key) return entry.name;
  return key;
}

bool UserClassificationApps::IsBuiltInName(const std::string& text) {
  return std::any_of(kDisplayNames.begin(), kDisplayNames.end(),
                     [&](const DisplayName& entry) { return text == entry.name; });
}

// kNames is indexed by kind, so its order must follow ChangeKind's values. The event carries the
// display name in the current language, with appId 0 for category-level events.
void UserClassificationApps::Post(ChangeKind kind, const std::string& key, std::uint64_t appId) {
  static constexpr const char* kNames[] = {"kTaggingApp", "kRemoveAppTag", "kNewTag", "kRemoveTag"};
  bus::post<kAppClassificationChanged>(bus_, std::string(kNames[kind]), KeyToDisplayName(key),
                                       static_cast<unsigned long long>(appId), 0);
}

// New ids go to the front, so each list runs newest first. An id already present is neither moved
// nor announced.
void UserClassificationApps::AddIfAbsent(Ids& list, std::uint64_t appId, const std::string& key) {
  if (std::find(list.begin(), list.end(), appId) != list.end()) return;
  list.insert(list.begin(), appId);
  Post(kTaggingApp, key, appId);
}

// Removes every copy of the id and posts one removal per copy; erase's returned iterator keeps the
// loop valid.
void UserClassificationApps::RemoveAll(Ids& list, std::uint64_t appId, const std::string& key) {
  for (auto it = list.begin(); it != list.end();) {
    if (*it == appId) {
      it = list.erase(it);
      Post(kRemoveAppTag, key, appId);
    } else {
      ++it;
    }
  }
}

// Caller holds mutex_. Empty user categories are dropped with a kRemoveTag event; the four
// built-in ones stay even when empty.
void UserClassificationApps::RemoveEmptyUserTags() {
  for (auto it = categories_.begin(); it != categories_.end();) {
    if (it->second.empty() && !IsBuiltInKey(it->first)) {
      Post(kRemoveTag, it->first, 0);
      it = categories_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the list for key, making it and posting kNewTag when it does not exist yet.
UserClassificationApps::Ids& UserClassificationApps::Ensure(const std::string& key) {
  auto [it, made] = categories_.try_emplace(key);
  if (made) Post(kNewTag, key, 0);
  return it->second;
}

// Caller holds mutex_. Built-in categories are skipped, so the result holds only user categories,
// as the per-app limit in CustomTagApp needs.
std::vector<std::string> UserClassificationApps::GetAppTags(std::uint64_t appId) const {
  std::vector<std::string> tags;
  for (const auto& [key, list] : categories_) {
    if (IsBuiltInName(key)) continue;
    if (std::find(list.begin(), list.end(), appId) != list.end()) tags.push_back(key);
  }
  return tags;
}

// Drops ids from the back (the oldest) until at most kRecentTrim remain. Drops are announced only
// once the worker runs, so loading a user posts none.
void UserClassificationApps::TrimRecent(Ids& list) {
  while (list.size() > kRecentTrim) {
    const std::uint64_t dropped = list.back();
    list.pop_back();
    if (workerStarted_) Post(kRemoveAppTag, kRecentKey, dropped);
  }
}

// Returns null for kNeverClassified or when there is no library, and every tagging path then skips
// that id.
std::shared_ptr<AppInformation> UserClassificationApps::LookUp(std::uint64_t appId) {
  if (appId == kNeverClassified) return nullptr;
  ProductLibrary* library = Library();
  return library ? library->GetApp(appId, false) : nullptr;
}

// Caller holds mutex_. In recent, an id already present moves to the front; in other categories it
// is left as is. A new id is put first and remembered. removeFromGames takes the app out of games,
// while a new recent entry with removeFromGames false also joins games.
void UserClassificationApps::TagAppCore(const std::string& key, std::uint64_t appId, bool removeFromGames,
                                        const std::shared_ptr<AppInformation>& app) {
  if (!app || appId == kNeverClassified) return;
  Ids& list = Ensure(key);
  const bool recent = key == kRecentKey;
  if (std::find(list.begin(), list.end(), appId) != list.end()) {
    if (!recent) return;
    TrimRecent(list);
    RemoveAll(list, appId, key);
    list.insert(list.begin(), appId);
    Post(kTaggingApp, key, appId);
    return;
  }
  // Trimmed before the insert, so the oldest entries make room for the new one.
  if (recent) TrimRecent(list);
  list.insert(list.begin(), appId);
  RememberApp(appId, app);
  Post(kTaggingApp, key, appId);
  if (removeFromGames && key != kGamesKey) {
    if (auto games = categories_.find(kGamesKey); games != categories_.end()) RemoveAll(games->second, appId, kGamesKey);
  } else if (!removeFromGames && recent) {
    AddIfAbsent(Ensure(kGamesKey), appId, kGamesKey);
  }
}

// Caller holds mutex_. An unhidden app goes back into games.
void UserClassificationApps::UnhideApp(std::uint64_t appId) {
  if (auto hidden = categories_.find(kHiddenKey); hidden != categories_.end())
    RemoveAll(hidden->second, appId, kHiddenKey);
  AddIfAbsent(Ensure(kGamesKey), appId, kGamesKey);
}

// The lookup runs outside mutex_, and an id the library does not know changes nothing. Tagging any
// category but hidden also unhides the app.
void UserClassificationApps::TagApp(const std::string& key, std::uint64_t appId, bool removeFromGames) {
  auto app = LookUp(appId);  // before the lock: it may ask the platform
  if (!app) return;
  std::lock_guard lock(mutex_);
  TagAppCore(key, appId, removeFromGames, app);
  if (key == kHiddenKey) return;
  auto hidden = categories_.find(kHiddenKey);
  if (hidden != categories_.end() && std::find(hidden->second.begin(), hidden->second.end(), appId) !=
                                         hidden->second.end())
    UnhideApp(appId);
}

// dirty_ makes the next tick store and upload.
void UserClassificationApps::AddToRecent(std::uint64_t appId) {
  TagApp(kRecentKey, appId, false);
  dirty_ = true;
}

// Refuses built-in names and names outside kMinNameBytes..kMaxNameBytes bytes. Also refuses apps
// that already have kMaxUserCategoriesPerApp user categories, and any tag once kMaxCategories
// categories exist. The lock is released before TagApp, which takes it again after its lookup.
void UserClassificationApps::CustomTagApp(const std::string& tag, std::uint64_t appId) {
  if (IsBuiltInName(tag) || tag.size() < kMinNameBytes || tag.size() > kMaxNameBytes) return;
  {
    std::lock_guard lock(mutex_);
    if (GetAppTags(appId).size() >= kMaxUserCategoriesPerApp || categories_.size() >= kMaxCategories) return;
  }
  // The display name becomes a key, and removeFromGames takes the app out of games.
  TagApp(DisplayNameToKey(tag), appId, true);
  dirty_ = true;
}

// Caller holds mutex_. knownApps_ is what SortFilter and GetInstalledApps read; null records are
// not stored.
void UserClassificationApps::RememberApp(std::uint64_t appId, const std::shared_ptr<AppInformation>& app) {
  if (app) knownApps_[appId] = app;
}

// Takes the app out of every category, built-in ones included, and drops user categories left
// empty. Hidden then ends up as its only category.
void UserClassificationApps::HideApp(std::uint64_t appId) {
  auto app = LookUp(appId);  // before the lock: it may ask the platform
  {
    std::lock_guard lock(mutex_);
    RememberApp(appId, app);
    for (auto& [key, list] : categories_) RemoveAll(list, appId, key);
    RemoveEmptyUserTags();
    AddIfAbsent(Ensure(kHiddenKey), appId, kHiddenKey);
  }
  dirty_ = true;
}

// The app joins favorite and leaves hidden and games; it keeps recent and its user categories.
void UserClassificationApps::FavoriteApp(std::uint64_t appId) {
  auto app = LookUp(appId);  // before the lock: it may ask the platform
  {
    std::lock_guard lock(mutex_);
    RememberApp(appId, app);
    AddIfAbsent(Ensure(kFavoriteKey), appId, kFavoriteKey);
    for (const char* key : {kHiddenKey, kGamesKey})
      if (auto it = categories_.find(key); it != categories_.end()) RemoveAll(it->second, appId, key);
  }
  dirty_ = true;
}

// Uses FindApp outside the lock. Untagging hidden unhides the app. Otherwise the app leaves that
// category, and if no user category remains it returns to games; a null app is ignored by
// TagAppCore.
void UserClassificationApps::UntagApp(const std::string& tag, std::uint64_t appId) {
  const std::string key = DisplayNameToKey(tag);
  auto app = Library() ? Library()->FindApp(appId) : nullptr;
  {
    std::lock_guard lock(mutex_);
    if (key == kHiddenKey) {
      UnhideApp(appId);
    } else {
      if (auto it = categories_.find(key); it != categories_.end()) RemoveAll(it->second, appId, key);
      if (GetAppTags(appId).empty()) TagAppCore(kGamesKey, appId, false, app);
      RemoveEmptyUserTags();
      // Untagging recent from a web game removes it from every category instead.
      if (key == kRecentKey && app && app->IsWebGame()) {
        for (auto& [name, list] : categories_) RemoveAll(list, appId, name);
        RemoveEmptyUserTags();
      }
    }
  }
  dirty_ = true;
}

// Expects {"result":[{"name":..,"apps":[{"gameId":..},..]},..]}; items of any other shape are
// skipped one by one.
void UserClassificationApps::ParseCategories(const std::string& text) {
  rapidjson::Document doc;
  if (Trel::json::parse(doc, text) != Trel::json::parse_error::none || !doc.IsObject()) return;
  const rapidjson::Value* result = Trel::json::find(doc, "result");
  if (!result || !result->IsArray()) return;
  const auto& categories = result->GetArray();
  // Both loops walk from the end because each tagging inserts at the front: apps [A,B,C] are added
  // C, then B, then A, leaving A, B, C as in the reply.
  for (auto i = categories.Size(); i-- > 0;) {
    const auto& category = categories[i];
    if (!category.IsObject()) continue;
    // Names may come as display names in any language; DisplayNameToKey turns them into keys.
    const std::string key = DisplayNameToKey(Trel::json::get_string(category, "name"));
    const rapidjson::Value* apps = Trel::json::find(category, "apps");
    if (!apps || !apps->IsArray()) continue;
    if (!IsBuiltInKey(key)) {
      // The same limits as a category the user makes here: a broken or
      // hostile reply must not make any number of categories of any name.
      if (key.size() < kMinNameBytes || key.size() > kMaxNameBytes) continue;
      std::lock_guard lock(mutex_);
      // Existing categories are always filled, but a new one is refused once kMaxCategories exist.
      // The lock is released before tagging.
      if (!categories_.count(key) && categories_.size() >= kMaxCategories) continue;
    }
    const auto& list = apps->GetArray();
    for (auto j = list.Size(); j-- > 0;) {
      if (!list[j].IsObject()) continue;
      const std::uint64_t appId = Trel::json::get_uint64(list[j], "gameId");
      // Recent goes through AddToRecent, which also adds the app to games and marks the state
      // dirty.
      if (key == kRecentKey) AddToRecent(appId);
      else TagApp(key, appId, true);
    }
  }
}

// Returns false only when the request fails; quiet drops the warning for StoreTick's retries. A
// success first replaces the library's apps from the same reply.
bool UserClassificationApps::FetchIntoCategories(bool withoutRecent, bool quiet) {
  std::string text;
  const bool fetched =
      withoutRecent ? parts_.platform->FetchWithoutRecent(&text) : parts_.platform->FetchCategories(&text);
  if (!fetched) {
    if (!quiet) Trel::log::warning(kComponent, "the categories could not be fetched from the platform");
    return false;
  }
  if (ProductLibrary* library = Library()) library->ReplaceApps(text);
  if (withoutRecent) {
    std::lock_guard lock(mutex_);
    // The sorted view is emptied before parsing, so no stale records are served from it.
    sorted_.clear();
  }
  ParseCategories(text);
  // Bought apps that are in no category are classified after the reply's categories are in place.
  RefreshBoughtApps();
  if (withoutRecent) {
    if (ProductLibrary* library = Library()) library->LoadInstalledApps();
  }
  return true;
}

// Skipped when the library is beside the program. Records are looked up outside the lock and
// stored under it. Every id, found or not, goes on to ClassifyNewApps.
void UserClassificationApps::RefreshBoughtApps() {
  if (LibraryBesideProgram()) return;
  std::vector<std::uint64_t> ids;
  if (!parts_.platform->BoughtApps(&ids)) return;
  ProductLibrary* library = Library();
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> found;
  for (auto id : ids)
    if (auto app = library ? library->FindApp(id) : nullptr) found[id] = app;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, app] : found) boughtApps_[id] = app;
  }
  ClassifyNewApps(ids);
}

// An id in no category is tagged recent, which also adds it to games, so the games call then finds
// it present. any marks the state dirty even when TagApp skipped ids the library did not know.
void UserClassificationApps::ClassifyNewApps(const std::vector<std::uint64_t>& ids) {
  bool any = false;
  for (auto id : ids) {
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, list] : categories_)
        if (std::find(list.begin(), list.end(), id) != list.end()) held = true;
    }
    if (held) continue;
    TagApp(kRecentKey, id, false);
    TagApp(kGamesKey, id, false);
    any = true;
  }
  if (any) dirty_ = true;
}

// Reads knownApps_, the apps remembered while tagging, not the library.
std::vector<std::shared_ptr<AppInformation>> UserClassificationApps::GetInstalledApps() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<AppInformation>> apps;
  for (const auto& [id, app] : knownApps_)
    if (app->GetStatus() == installed && !app->IsWebGame()) apps.push_back(app);
  return apps;
}

// "all" takes every known app, "installed" the installed ones, and any other filter gives an empty
// list. Only "name" and "name_desc" sort. stable_sort keeps apps with equal names in knownApps_'s
// order, as every other sortBy keeps all apps.
void UserClassificationApps::SortFilter(const std::string& sortBy, const std::string& filter) {
  std::vector<std::shared_ptr<AppInformation>> apps;
  if (filter == "all") {
    std::lock_guard lock(mutex_);
    for (const auto& [id, app] : knownApps_) apps.push_back(app);
  } else if (filter == "installed") {
    apps = GetInstalledApps();
  }
  if (sortBy == "name")
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  else if (sortBy == "name_desc")
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a->name > b->name; });
  // The list is built and sorted outside the lock and swapped in at the end.
  std::lock_guard lock(mutex_);
  sorted_ = std::move(apps);
}

std::string UserClassificationApps::AppJson(const std::shared_ptr<AppInformation>& app) const {
  return parts_.appTexts->AppJson(app);
}

// Apps whose JSON is empty are left out, and commas go only between kept items: texts a, empty, b
// give [a,b].
void UserClassificationApps::AppendAppsArray(std::string& out,
                                             const std::vector<std::shared_ptr<AppInformation>>& apps) const {
  out += '[';
  bool first = true;
  for (const auto& app : apps) {
    const std::string json = AppJson(app);
    if (json.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += json;
  }
  out += ']';
}

std::string UserClassificationApps::AppsArrayJson(const std::vector<std::shared_ptr<AppInformation>>& apps) const {
  std::string out;
  AppendAppsArray(out, apps);
  return out;
}

// Ids are copied under the lock and looked up after it; ids the library no longer finds are
// dropped.
std::vector<std::shared_ptr<AppInformation>> UserClassificationApps::RecordsOf(const std::string& key) {
  Ids ids;
  {
    std::lock_guard lock(mutex_);
    if (auto it = categories_.find(key); it != categories_.end()) ids = it->second;
  }
  std::vector<std::shared_ptr<AppInformation>> apps;
  ProductLibrary* library = Library();
  for (auto id : ids)
    if (auto app = library ? library->FindApp(id) : nullptr) apps.push_back(app);
  return apps;
}

// The tag may be a display name or a key.
std::string UserClassificationApps::GetTagAppsJson(const std::string& tag) {
  return AppsArrayJson(RecordsOf(DisplayNameToKey(tag)));
}

std::string UserClassificationApps::GetRecentAppsJson() { return GetTagAppsJson(kRecentKey); }

std::vector<std::shared_ptr<AppInformation>> UserClassificationApps::SortedCopy(const std::string& sortBy,
                                                                              const std::string& filter) {
  SortFilter(sortBy, filter);
  std::lock_guard lock(mutex_);
  return sorted_;  // copied: a later sort may replace it while the JSON is written
}

std::string UserClassificationApps::SortFilterJson(const std::string& sortBy, const std::string& filter) {
  return AppsArrayJson(SortedCopy(sortBy, filter));
}

// The answer is an array: first an entry named "sf" with every known app sorted by name, then one
// entry per category.
std::string UserClassificationApps::GetTagsJson() {
  const auto sorted = SortedCopy("name", "all");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, list] : categories_) keys.push_back(key);
  }
  // One growing text: the reply is large (every app's JSON at least once).
  std::string out;
  // Reserves about 1 KB per app plus one more for the framing, to avoid most regrowth.
  out.reserve(1024 * (sorted.size() + 1));
  out += R"([{"name":"sf","apps":)";
  AppendAppsArray(out, sorted);
  out += '}';
  // Categories go by their keys here, whatever the language: the user
  // interface names them itself (only the change events carry display names).
  for (const auto& key : keys) {
    out += R"(,{"name":")";
    out += Trel::json::escape(key);
    out += R"(","apps":)";
    // Each category is read under its own lock, so lists may change between one key and the next.
    AppendAppsArray(out, RecordsOf(key));
    out += '}';
  }
  out += ']';
  return out;
}

// The stored and uploaded form, [{"name":key,"apps":[id,..]},..], is written under one lock, so it
// is a single snapshot.
std::string UserClassificationApps::CategoriesJson() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  std::lock_guard lock(mutex_);
  writer.StartArray();
  for (const auto& [key, list] : categories_) {
    writer.StartObject();
    writer.Key("name");
    writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    writer.Key("apps");
    writer.StartArray();
    for (auto id : list) writer.Uint64(id);
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  return buffer.GetString();
}

// Returns a copy of the ids, or an empty list for an unknown tag.
std::vector<std::uint64_t> UserClassificationApps::CategoryIds(const std::string& tag) {
  std::lock_guard lock(mutex_);
  auto it = categories_.find(DisplayNameToKey(tag));
  return it == categories_.end() ? Ids{} : it->second;
}

std::uint64_t UserClassificationApps::ravoId() const {
  std::lock_guard lock(mutex_);
  return ravoId_;
}

// Stores nothing with no user (ravoId 0). storeMutex_ lets only one store run at a time. The file
// goes into a subfolder of the user data folder named by ravoId; upload false writes only the
// file.
void UserClassificationApps::StoreCategories(bool upload) {
  const std::uint64_t ravoId = this->ravoId();
  if (ravoId == 0) return;
  std::lock_guard store(storeMutex_);
  const std::string json = CategoriesJson();
  const std::string userData = parts_.userData ? parts_.userData->Folder() : Trel::get_user_data_folder();
  ClassificationAppsDatabase db(userData + std::to_string(ravoId) + "/");
  if (!db.Replace(json)) {
    // Written again each tick until it lands (without uploading again);
    // logged once per run of failures.
    if (!localFailing_.exchange(true))
      Trel::log::warning(kComponent, "the categories could not be stored in {}; trying again each second",
                         db.GetFilePath());
    // localBehind_ makes the next tick write the file again without uploading.
    localBehind_ = true;
  } else if (localFailing_.exchange(false)) {
    Trel::log::info(kComponent, "the categories were stored again in {}", db.GetFilePath());
  }
  if (!upload) return;
  if (!loaded_) {
    // The platform's categories are not known yet: uploading now would replace them.
    dirty_ = true;
    return;
  }
  if (!parts_.platform->Upload(json)) {
    // Tried again each tick; logged once per run of failures.
    if (!uploadFailing_.exchange(true))
      Trel::log::warning(kComponent, "the categories could not be uploaded; trying again each second");
    dirty_ = true;
  } else if (uploadFailing_.exchange(false)) {
    Trel::log::info(kComponent, "the categories were uploaded again");
  }
}

// Runs on the sequence, one tick at a time, so the tick and fetch counters are touched from one
// place.
void UserClassificationApps::StoreTick(Trel::sequence& seq) {
  TREL_CHECK_SEQUENCE(seq);
  ++tick_;
  // Until loaded, refetches with doubling gaps capped at kBoughtRefreshTicks: failures at ticks 1,
  // 2 and 4 give retries at 2, 4 and 8.
  if (!loaded_ && ravoId() != 0 && tick_ >= nextFetchTick_) {
    if (FetchIntoCategories(false, true)) {
      Trel::log::info(kComponent, "the categories were fetched from the platform at last");
      loaded_ = true;
    } else {
      nextFetchTick_ = tick_ + fetchGap_;
      fetchGap_ = std::min(fetchGap_ * 2, kBoughtRefreshTicks);
    }
  }
  // Bought apps are refreshed once every kBoughtRefreshTicks ticks.
  if (tick_ % kBoughtRefreshTicks == 0) RefreshBoughtApps();
  // dirty_ wins because a full store writes the file too, so localBehind_ is cleared first. A
  // failing store sets either flag again.
  if (dirty_.exchange(false)) {
    localBehind_ = false;
    StoreCategories();
  } else if (localBehind_.exchange(false)) {
    StoreCategories(false);
  }
  // The next tick one tick after this one ended; a stop drops it.
  seq.post_at(seq.time_source().now() + parts_.tick, [this, &seq] { StoreTick(seq); });
}

// Stops the old worker, clears every category and cache, and recreates the built-in lists before
// loading the new user. workerStarted_ stays false until the new sequence is posted, so trimming
// announces nothing meanwhile.
void UserClassificationApps::LoadForUser(const std::string& encodeId, std::uint64_t ravoId,
                                         std::int32_t languageId) {
  Stop();
  std::lock_guard workerLock(workerMutex_);
  workerStarted_ = false;
  dirty_ = false;
  localBehind_ = false;
  {
    std::lock_guard lock(mutex_);
    categories_.clear();
    knownApps_.clear();
    boughtApps_.clear();
    sorted_.clear();
    for (const char* key : {kRecentKey, kGamesKey, kFavoriteKey, kHiddenKey}) categories_[key];
    encodeId_ = encodeId;
    ravoId_ = ravoId;
  }
  languageId_ = languageId;
  tick_ = 0;
  nextFetchTick_ = 0;
  fetchGap_ = 1;
  ProductLibrary* library = Library();
  if (LibraryBesideProgram()) {
    loaded_ = true;  // nothing to fetch: the library beside the program decides
    if (library) ClassifyNewApps(library->LoadInstalledApps());
  } else if (ravoId != 0) {
    loaded_ = FetchIntoCategories(false);
    if (loaded_) dirty_ = true;
  } else {
    loaded_ = false;
  }
  if (library) library->GetInstalledAppIds();
  DeveloperApps::GetInstance();
  // parts_.tick is under the time scale already.
  sequence_ = std::make_unique<Trel::sequence>("categories");
  Trel::sequence& seq = *sequence_;
  seq.post_at(seq.time_source().now() + parts_.tick, [this, &seq] { StoreTick(seq); });
  workerStarted_ = true;
}

// Called by LoadForUser before it resets the state, and by the destructor.
void UserClassificationApps::Stop() {
  std::lock_guard workerLock(workerMutex_);
  // The tick running finishes; from a tick of its own it only asks.
  if (sequence_) sequence_->stop();
}
