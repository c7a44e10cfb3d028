#pragma once
// The one owner of the game services. It makes the components (downloadable
// content, achievements, play-time statistics, in that order), passes the
// lifecycle notifications to each in that order on the caller's thread, and
// answers the local API's requests that reach the game services through the
// bus (kGameServicesAppStart, kSetUserAchievement, kClearUserAchievement):
// their network work runs on the factory's own sequence, in arrival order,
// and the handlers answer at once with a future.
//
//   RavoFactory::GetInstance();            // in ClientCore::Init: the bus handlers exist from then on
//   RavoFactory::GetInstance().OnLogin();  // a logged-in step

#include "gameservices/post_job.h"
#include "gameservices/ravo_achievement.h"
#include "gameservices/ravo_components.h"
#include "gameservices/ravo_dlcs.h"
#include "gameservices/ravo_user_stats.h"

#include <memory>
#include <vector>

class RavoFactory : public IRavoFactory {
 public:
  // The process's factory on the process's bus, with the signed-in user of
  // ThisUser and the installed apps of the game library.
  static RavoFactory& GetInstance();

  // One on the context's bus (tests).
  explicit RavoFactory(GameServicesContext context);
  ~RavoFactory() override;
  RavoFactory(const RavoFactory&) = delete;
  RavoFactory& operator=(const RavoFactory&) = delete;

  void Reserved(int) override {}
  void OnAppStart(std::uint64_t appId) override;
  void OnAppQuit(std::uint64_t appId) override;
  void OnLogin() override;
  void OnLogout() override;
  IRavoDLCs* GetDLCs() override { return dlcs_.get(); }
  IRavoAchievement* GetAchievement() override { return achievement_.get(); }
  IRavoUserStats* GetUserStats() override { return userStats_.get(); }

 private:
  void RegisterBusHandlers();

  GameServicesContext context_;
  std::unique_ptr<RavoDLCs> dlcs_;
  std::unique_ptr<RavoAchievement> achievement_;
  std::unique_ptr<RavoUserStats> userStats_;
  std::vector<IRavoComponent*> components_;
  Trel::sequence requests_{"game services"};  // last: stopped first
};
