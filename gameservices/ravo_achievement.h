#pragma once
// The signed-in user's achievements: a cache of each installed app's list
// and of friends' lists as the info service gives them, the sets and clears
// that games ask for, and the platinum achievement, which the client submits
// itself once every other achievement of an app is unlocked.
//
// The mutex guards the token, the caches and the all-apps subtotal; it is
// never held while a request runs. Platinum checks run on the component's
// own sequence, which its destructor stops.

#include "gameservices/post_job.h"
#include "gameservices/ravo_components.h"
#include "proto/chat_cpp/chat.pb.h"

#include <rapidjson/document.h>

#include <map>
#include <mutex>
#include <set>

class RavoAchievement : public IRavoAchievement {
 public:
  explicit RavoAchievement(GameServicesContext context);
  ~RavoAchievement() override;

  void OnLogin() override;
  void OnLogout() override;
  void OnAppStart(std::uint64_t) override { std::lock_guard lock(mutex_); }
  void OnAppQuit(std::uint64_t) override {}

  bool GetMyAppAchievements(std::uint64_t appId, chat::UserAppAchievement* out) override;
  bool GetMyAchievement(std::uint64_t appId, const std::string& apiName, chat::UserAchievementInfo* out) override;
  bool GetFriendAchievement(std::uint64_t ravoId, std::uint64_t appId, const std::string& apiName,
                            chat::UserAchievementInfo* out) override;
  // 1 accepted, the service's code when refused, 0 refused here (unknown
  // achievement, or the platinum one), kAchievementNoReply without a usable
  // reply.
  int SetUserAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request) override;
  int SetUserPlatinumAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request,
                                 chat::UserAchievementInfo info) override;
  int ClearUserAchievement(std::shared_ptr<chat::ClearUserAchievementRequest> request) override;
  bool RequestMyAchievementInfo(const std::string& token, std::uint64_t appId) override;
  bool RequestFriendAchievementInfo(std::uint64_t ravoId, std::uint64_t appId) override;
  bool GetAppAchievementSubtotal(std::uint64_t appId, AchievementSubtotal* out) override;
  void GetAllAppsAchievementSubtotal(AchievementSubtotal* out) override;
  bool HasAchievements(std::uint64_t appId) override;

  // Waits until the platinum checks queued so far have run (tests, shut-down).
  void WaitForPlatinumChecks();

  // Builds an app's record from the "result" of a "/MyInfo/MyAchievements" reply.
  static chat::UserAppAchievement ReadAppAchievements(const rapidjson::Value* data);

 private:
  enum class Lookup { noApp, noEntry, found };
  Lookup FindMine(std::uint64_t appId, const std::string& apiName, chat::UserAchievementInfo* out);
  bool RequestSubtotallAllApp();
  void PlatinumCheck(const std::string& token, std::uint64_t appId, std::uint64_t ravoId);
  std::string Token();

  GameServicesContext context_;
  std::mutex mutex_;
  std::string token_;                                                          // guarded by mutex_
  std::map<std::uint64_t, chat::UserAppAchievement> mine_;                     // guarded by mutex_
  std::map<std::uint64_t, std::map<std::uint64_t, chat::UserAppAchievement>> friends_;  // guarded by mutex_
  AchievementSubtotal allApps_;                                                // guarded by mutex_
  // Apps whose platinum achievement the service accepted in this session: once each,
  // so a service that accepts it and still lists it locked is not asked again
  // and again.
  std::set<std::uint64_t> platinumSubmitted_;  // guarded by mutex_
  Trel::sequence platinum_{"platinum check"};  // last: stopped first
};
