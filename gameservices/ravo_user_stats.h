#pragma once
// The user's accumulated game time per app: loaded from the info service at
// log-in, then grown by the play time recorded when a game ends.

#include "gameservices/ravo_components.h"

#include <map>
#include <mutex>

class RavoUserStats : public IRavoUserStats {
 public:
  explicit RavoUserStats(GameServicesContext context) : context_(std::move(context)) {}

  void OnLogin() override;
  void OnLogout() override {}
  void OnAppStart(std::uint64_t) override {}
  void OnAppQuit(std::uint64_t) override {}

  bool GetGameTimes(std::map<std::uint64_t, std::int64_t>* out) override;
  std::int64_t GetGameTime(std::uint64_t appId) override;

  // The listener of kAppPlayTimeRecorded. An app the service did not list
  // starts from the amount, so a first game's time is not lost until the
  // next log-in.
  void AddPlayTime(std::uint64_t ravoId, std::uint64_t appId, int amount);

 private:
  GameServicesContext context_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::int64_t> times_;  // guarded by mutex_
};
