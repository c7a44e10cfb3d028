#pragma once
// UserClassificationApps: the signed-in user's categories of apps. Four
// built-in categories (recently played, all games, favourites, hidden) and up
// to 28 that the user names. The user interface reads and changes them through
// the bus calls kGetTags, kGetAppTagsWithoutRecent, kGetTag, kSortFilterApps,
// kTagApp, kCustomTagApp and kUntagApp; every change posts
// kAppClassificationChanged; a worker stores the categories in "apps.dat" of
// the user's folder and uploads them to the platform about a second after a
// change.
//
//   auto* categories = UserClassificationApps::GetInstance();   // ClientCore::Init
//   categories->LoadForUser(encodeId, ravoId, languageId);      // after each log-in
//   categories->AddToRecent(appId);                             // a game was launched / queued
//   categories->Stop();                                         // quit
//
// Locking: `mutex_` guards the categories, the known and bought apps and the
// sorted list. The product library is asked before it is taken (a lookup may
// go to the network) and the reply JSON is written from copies after it is
// released, so the order is always caller's locks -> mutex_ -> library's
// cache lock, never the reverse. The worker snapshots the JSON under the lock
// and writes the file and uploads outside it.
//
// Uploading is held back until the user's categories were fetched from the
// platform: otherwise a failed fetch at log-in would upload an empty set and
// wipe the user's categories there. The worker retries the fetch, with
// growing gaps, until it succeeds.

#include "foundation/message_bus.h"
#include "foundation/sequence.h"
#include "library/app_information.h"
#include "library/product_library.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class UserClassificationApps {
 public:
  static constexpr char kRecentKey[] = "1";
  static constexpr char kGamesKey[] = "unclassified000000000000000000";
  static constexpr char kFavoriteKey[] = "0";
  static constexpr char kHiddenKey[] = "hide11111111111111111111111111";

  static constexpr std::size_t kMaxCategories = 32;
  static constexpr std::size_t kMinNameBytes = 2;
  static constexpr std::size_t kMaxNameBytes = 32;
  static constexpr std::size_t kMaxUserCategoriesPerApp = 10;
  static constexpr std::size_t kRecentTrim = 20;  // trimmed to this before an insert
  static constexpr std::uint64_t kNeverClassified = 7777777;
  static constexpr unsigned kBoughtRefreshTicks = 600;

  // Action names of kAppClassificationChanged, by kind.
  enum ChangeKind : int { kTaggingApp = 0, kRemoveAppTag = 1, kNewTag = 2, kRemoveTag = 3 };

  // What the categories need of the components around them: one small
  // interface per part, given by pointer in `Parts`; each outlives the
  // categories. The calls come from the bus handlers' threads, the log-in's
  // thread and the store worker, never under the categories' locks.

  // The platform's category requests.
  class Platform {
   public:
    virtual ~Platform() = default;
    // The user's categories (Box/mygame), and those without the recently
    // played (Box/mygame?notname=1); false when the platform gave none.
    virtual bool FetchCategories(std::string* text) = 0;
    virtual bool FetchWithoutRecent(std::string* text) = 0;
    // Stores the categories there (POST Box/mygame); false when refused.
    virtual bool Upload(const std::string& json) = 0;
    // The ids of the apps the user bought (Box/MyActiveGames); false when the
    // platform gave none.
    virtual bool BoughtApps(std::vector<std::uint64_t>* ids) = 0;
  };
  // The app JSON of the replies (the download manager's app state JSON once
  // it exists).
  class AppTexts {
   public:
    virtual ~AppTexts() = default;
    // "" leaves the app out.
    virtual std::string AppJson(const std::shared_ptr<AppInformation>& app) const = 0;
  };
  // The user settings.
  class Settings {
   public:
    virtual ~Settings() = default;
    // Whether the library lies beside the program (then the installed games
    // make the categories and nothing is fetched).
    virtual bool LibraryBesideProgram() const = 0;
  };

  // Null: the process's own (ProductLibrary::GetInstance, the platform's
  // requests, AppInformationToJson, Trel::get_user_data_folder), except
  // `settings`: without it the library is taken as not beside the program,
  // which the log says once.
  struct Parts {
    ProductLibrary* library = nullptr;
    Platform* platform = nullptr;
    const AppTexts* appTexts = nullptr;
    const Settings* settings = nullptr;  // SetSettings gives it later
    const ProductLibrary::UserData* userData = nullptr;
    std::chrono::milliseconds tick{0};  // 0: one second times the time scale
  };

  static UserClassificationApps* GetInstance();

  UserClassificationApps();
  explicit UserClassificationApps(Parts parts, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
  ~UserClassificationApps();  // Stop()
  UserClassificationApps(const UserClassificationApps&) = delete;
  UserClassificationApps& operator=(const UserClassificationApps&) = delete;

  // The user settings (null: none); set before the first log-in.
  void SetSettings(const Settings* settings);

  // Display names (language ids of Trel::language_from_code).
  static std::string DisplayNameToKey(const std::string& text);
  std::string KeyToDisplayName(const std::string& key) const;
  static bool IsBuiltInName(const std::string& text);

  void LoadForUser(const std::string& encodeId, std::uint64_t ravoId, std::int32_t languageId);
  void AddToRecent(std::uint64_t appId);
  void TagApp(const std::string& key, std::uint64_t appId, bool removeFromGames);
  void CustomTagApp(const std::string& tag, std::uint64_t appId);
  void HideApp(std::uint64_t appId);
  void FavoriteApp(std::uint64_t appId);
  void UntagApp(const std::string& tag, std::uint64_t appId);
  // Adds the categories of a platform reply to those held. Names go through
  // DisplayNameToKey and the limits of user categories.
  void ParseCategories(const std::string& text);
  void RefreshBoughtApps();
  void ClassifyNewApps(const std::vector<std::uint64_t>& ids);
  void SortFilter(const std::string& sortBy, const std::string& filter);

  std::string GetTagAppsJson(const std::string& tag);
  // The recently played category's apps, as GetTagAppsJson gives them: the
  // "recentApps" of the launch reply.
  std::string GetRecentAppsJson();
  std::string GetTagsJson();
  std::string SortFilterJson(const std::string& sortBy, const std::string& filter);
  std::vector<std::shared_ptr<AppInformation>> GetInstalledApps();
  // [{"name":key,"apps":[ids]}...] in key order: what is stored and uploaded.
  std::string CategoriesJson();
  // Ids of one category (by key or display name), newest first.
  std::vector<std::uint64_t> CategoryIds(const std::string& tag);

  // Writes apps.dat and, unless `upload` is false, uploads (the worker's
  // step; tests call it directly).
  void StoreCategories(bool upload = true);

  void Stop();

 private:
  using Ids = std::vector<std::uint64_t>;
  void RegisterHandlers();
  ProductLibrary* Library() const;
  std::string AppJson(const std::shared_ptr<AppInformation>& app) const;
  void Post(ChangeKind kind, const std::string& key, std::uint64_t appId);
  // With mutex_ held.
  void AddIfAbsent(Ids& list, std::uint64_t appId, const std::string& key);
  void RemoveAll(Ids& list, std::uint64_t appId, const std::string& key);
  void RemoveEmptyUserTags();
  Ids& Ensure(const std::string& key);
  std::vector<std::string> GetAppTags(std::uint64_t appId) const;
  void TrimRecent(Ids& list);
  void TagAppCore(const std::string& key, std::uint64_t appId, bool removeFromGames,
                  const std::shared_ptr<AppInformation>& app);
  void UnhideApp(std::uint64_t appId);
  // Hidden and favourite apps count as known too, so that "sf" lists them
  // the same before and after a log-in brings them back.
  void RememberApp(std::uint64_t appId, const std::shared_ptr<AppInformation>& app);
  std::shared_ptr<AppInformation> LookUp(std::uint64_t appId);
  std::string AppsArrayJson(const std::vector<std::shared_ptr<AppInformation>>& apps) const;
  void AppendAppsArray(std::string& out, const std::vector<std::shared_ptr<AppInformation>>& apps) const;
  std::vector<std::shared_ptr<AppInformation>> SortedCopy(const std::string& sortBy, const std::string& filter);
  std::vector<std::shared_ptr<AppInformation>> RecordsOf(const std::string& key);
  bool FetchIntoCategories(bool withoutRecent, bool quiet = false);
  // One tick of the store worker on `seq`; posts the next.
  void StoreTick(Trel::sequence& seq);
  std::uint64_t ravoId() const;

  bool LibraryBesideProgram() const;

  Parts parts_;  // settings in settings_; the rest set once by the constructor
  std::atomic<const Settings*> settings_;
  mutable std::atomic<bool> toldSettings_{false};
  std::unique_ptr<Platform> ownPlatform_;
  std::unique_ptr<AppTexts> ownAppTexts_;
  Trel::bus::ravo_bus& bus_;

  std::atomic<bool> dirty_{false};
  std::atomic<bool> workerStarted_{false};
  // The platform's categories were read (or there is nothing to read): only
  // then may an upload replace them.
  std::atomic<bool> loaded_{false};
  std::atomic<std::int32_t> languageId_{1};
  std::atomic<bool> uploadFailing_{false};
  // apps.dat holds less than the last upload: written again on the next tick.
  std::atomic<bool> localBehind_{false};
  std::atomic<bool> localFailing_{false};  // logged once per run of failures
  // The store worker: a sequence per log-in, whose ticks own the counters
  // below (LoadForUser sets them while no sequence runs).
  std::unique_ptr<Trel::sequence> sequence_;
  std::mutex workerMutex_;  // guards sequence_: its start and its stop
  unsigned tick_ = 0;
  // While the log-in's fetch keeps failing the worker asks again after 1, 2,
  // 4, ... ticks, at most every kBoughtRefreshTicks: a platform that is down
  // is not asked every second by every client.
  unsigned nextFetchTick_ = 0;
  unsigned fetchGap_ = 1;

  mutable std::mutex mutex_;
  std::string encodeId_;
  std::uint64_t ravoId_ = 0;
  std::map<std::string, Ids> categories_;
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> knownApps_;
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> boughtApps_;
  std::vector<std::shared_ptr<AppInformation>> sorted_;

  std::mutex storeMutex_;  // one writer of apps.dat at a time
};
