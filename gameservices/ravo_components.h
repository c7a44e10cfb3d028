#pragma once
// The game services a running game reaches: achievements, downloadable
// content and play-time statistics. Each is a component with the four
// lifecycle notifications of IRavoComponent; RavoFactory (ravo_factory.h)
// makes, owns and notifies them.

#include "foundation/message_bus.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace chat {
class UserAppAchievement;
class UserAchievementInfo;
class SetUserAchievementRequest;
class ClearUserAchievementRequest;
}  // namespace chat

class IRavoComponent {
 public:
  virtual ~IRavoComponent() = default;
  virtual void OnLogin() = 0;
  virtual void OnLogout() = 0;
  virtual void OnAppStart(std::uint64_t appId) = 0;
  virtual void OnAppQuit(std::uint64_t appId) = 0;
};

// Unlocked achievements by grade, in the order 2 (platinum), 0, 1, 3, and
// the share of unlocked achievements.
struct AchievementSubtotal {
  std::int32_t grade2 = 0;
  std::int32_t grade0 = 0;
  std::int32_t grade1 = 0;
  std::int32_t grade3 = 0;
  float ratio = 0.0f;
};

// Result codes of a set or clear beside 1 (accepted), 0 (refused here) and
// the service's own refusal code: the service gave no usable reply, so the
// game must not take the achievement as stored.
inline constexpr int kAchievementNoReply = -1;

class IRavoAchievement : public IRavoComponent {
 public:
  virtual bool GetMyAppAchievements(std::uint64_t appId, chat::UserAppAchievement* out) = 0;
  virtual bool GetMyAchievement(std::uint64_t appId, const std::string& apiName, chat::UserAchievementInfo* out) = 0;
  virtual bool GetFriendAchievement(std::uint64_t ravoId, std::uint64_t appId, const std::string& apiName,
                                    chat::UserAchievementInfo* out) = 0;
  virtual int SetUserAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request) = 0;
  virtual int SetUserPlatinumAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request,
                                         chat::UserAchievementInfo info) = 0;
  virtual int ClearUserAchievement(std::shared_ptr<chat::ClearUserAchievementRequest> request) = 0;
  virtual bool RequestMyAchievementInfo(const std::string& token, std::uint64_t appId) = 0;
  virtual bool RequestFriendAchievementInfo(std::uint64_t ravoId, std::uint64_t appId) = 0;
  virtual bool GetAppAchievementSubtotal(std::uint64_t appId, AchievementSubtotal* out) = 0;
  virtual void GetAllAppsAchievementSubtotal(AchievementSubtotal* out) = 0;
  virtual bool HasAchievements(std::uint64_t appId) = 0;
};

struct RavoDlcInfo {
  std::uint64_t id = 0;
  std::string name;
  std::int64_t activateUnixTime = 0;
  bool isOwn = false;
  bool isInstalled = false;
};

class IRavoDLCs : public IRavoComponent {
 public:
  // The user id and token arguments are part of the interface the games
  // reach; the list is the same for every caller.
  virtual void GetDlcList(std::uint64_t ravoId, const std::string& token, std::uint64_t appId, std::string* out) = 0;
  virtual void GetOwnedDlcList(std::uint64_t ravoId, const std::string& token, std::uint64_t appId,
                               std::string* out) = 0;
  virtual bool HasDlc(std::uint64_t ravoId, const std::string& token, std::uint64_t appId, std::uint64_t dlcId) = 0;
};

class IRavoUserStats : public IRavoComponent {
 public:
  virtual bool GetGameTimes(std::map<std::uint64_t, std::int64_t>* out) = 0;
  virtual std::int64_t GetGameTime(std::uint64_t appId) = 0;
};

class IRavoFactory {
 public:
  virtual ~IRavoFactory() = default;
  virtual void Reserved(int) = 0;  // kept for the interface's shape; does nothing
  virtual void OnAppStart(std::uint64_t appId) = 0;
  virtual void OnAppQuit(std::uint64_t appId) = 0;
  virtual void OnLogin() = 0;
  virtual void OnLogout() = 0;
  virtual IRavoDLCs* GetDLCs() = 0;
  virtual IRavoAchievement* GetAchievement() = 0;
  virtual IRavoUserStats* GetUserStats() = 0;
};

// What the components need of the rest of the client core: the bus, and one
// small interface per part, given by pointer; each part outlives the
// factory. The process's factory takes the signed-in user from ThisUser and
// the installed apps from the user's app categories; tests give their own. The calls
// come from the caller of the lifecycle notifications (the client core's
// log-in step, the game launch) and from the factory's request queue.
struct GameServicesContext {
  // The signed-in user.
  class User {
   public:
    virtual ~User() = default;
    // The user's ravoId; 0 when nobody is signed in.
    virtual std::uint64_t RavoId() const = 0;
    // The user id text of the log-in reply (the info service takes it as
    // "Token"); "" when nobody is signed in.
    virtual std::string UserId() const = 0;
  };
  // The user's games.
  class Games {
   public:
    virtual ~Games() = default;
    // The ids of the user's installed apps; empty when none is installed.
    virtual std::vector<std::uint64_t> InstalledApps() const = 0;
  };

  Trel::bus::ravo_bus* bus = nullptr;
  // Null: the part is not there, and the factory says so in the log when it
  // is made. No user: ravoId 0 and an empty "Token"; no games: the log-in
  // loads no app's achievements.
  const User* user = nullptr;
  const Games* games = nullptr;

  // The parts' answers, or the empty answer of a missing part.
  std::uint64_t RavoId() const { return user ? user->RavoId() : 0; }
  std::string UserId() const { return user ? user->UserId() : std::string(); }
  std::vector<std::uint64_t> InstalledApps() const {
    return games ? games->InstalledApps() : std::vector<std::uint64_t>{};
  }
};
