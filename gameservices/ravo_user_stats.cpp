/*
 * Keeps the user's game time per app in times_, under mutex_. OnLogin empties the table, fetches
 * the service's totals without holding the lock and then adds them to whatever AddPlayTime
 * recorded in the meantime. The getters read or copy the table under the lock.
 */
#include "gameservices/ravo_user_stats.h"

#include "foundation/deployment.h"
#include "foundation/deployment_keys.h"
#include "foundation/json.h"
#include "gameservices/service_requests.h"
#include "webapi/signing.h"

void RavoUserStats::OnLogin() {
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so no earlier session's times survive into this log-in.
    times_.clear();
  }
  // The request runs without the lock, so a play-time event meanwhile is
  // not held up; the loaded times are merged under what arrived meanwhile.
  std::map<std::uint64_t, std::int64_t> loaded;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&](ClientRequest::Response& reply) {
    // A reply that is not an array leaves loaded empty, so only the times recorded during the
    // request remain.
    if (!reply.data.IsArray()) return ClientRequest::ResponseResult::Failure;
    for (const auto& item : reply.data.GetArray()) {
      auto appId = static_cast<std::uint64_t>(Trel::json::get_int64(item, "AppId"));
      loaded.try_emplace(appId, Trel::json::get_int64(item, "GameTime"));  // the first of an app counts
    }
    return ClientRequest::ResponseResult::Success;
  };
  const std::string body = gameservices::json_object({{"Token", context_.UserId()}, {"AppId", 0}});
  ClientRequest::PostJsonForm(gameservices::AchievementServiceUrl() + "/MyInfo/MyGameTime", body, callbacks);
  std::lock_guard lock(mutex_);
  // Adds rather than assigns; e.g. 300 loaded for app 5 plus 20 recorded during the request gives
  // 320.
  for (const auto& [appId, time] : loaded) times_[appId] += time;
}

bool RavoUserStats::GetGameTimes(std::map<std::uint64_t, std::int64_t>* out) {
  if (out == nullptr) return true;
  std::lock_guard lock(mutex_);
  // Skips the copy when the caller passes times_ itself, so the table is never assigned to itself.
  if (out != &times_) *out = times_;
  return true;
}

std::int64_t RavoUserStats::GetGameTime(std::uint64_t appId) {
  std::lock_guard lock(mutex_);
  auto it = times_.find(appId);
  // An app with no entry reads as 0.
  return it == times_.end() ? 0 : it->second;
}

void RavoUserStats::AddPlayTime(std::uint64_t, std::uint64_t appId, int amount) {
  std::lock_guard lock(mutex_);
  times_[appId] += amount;
}
