/*
 * Keeps the signed-in user's achievement records in caches filled from the info service's replies,
 * and submits the sets, clears and platinum achievement that games ask for. Every request goes
 * through `Submit`, which turns the reply into 1, the service's code, or `kAchievementNoReply`.
 * After an accepted change the app's list is fetched again, so later reads see the service's
 * state. Each accepted fetch of the user's own list queues a `PlatinumCheck` on `platinum_`, which
 * submits the platinum achievement once it is the only one still locked. `OnLogin` and `OnLogout`
 * empty every cache, and `OnLogin` then refetches each installed app.
 */
#include "gameservices/ravo_achievement.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "gameservices/service_requests.h"
#include "webapi/signing.h"

namespace bus = Trel::bus;
using ClientRequest::ResponseResult;

namespace {

constexpr const char* kComponent = "achievements";
// The grade the platinum achievement carries; it is also the index of its subtotal slot.
constexpr int kPlatinumGrade = 2;

// Posts one request and answers 1 when the service accepted it (after
// `onSuccess` ran), the service's code when it refused, kAchievementNoReply
// without a usable reply.
int Submit(const std::string& path, const std::string& body, bool checked,
           const std::function<void(ClientRequest::Response&)>& onSuccess = {}) {
  // Only the callbacks change this value, and it is read right after the post call. A request in
  // which neither callback ran therefore answers `kAchievementNoReply`.
  int result = kAchievementNoReply;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&](ClientRequest::Response& reply) {
    // Set before `onSuccess` runs. The handlers passed in take `mutex_` themselves, so this
    // function holds no lock around the request.
    result = 1;
    if (onSuccess) onSuccess(reply);
    return ResponseResult::Success;
  };
  callbacks.onFailure = [&](ClientRequest::Response& reply) {
    result = reply.code;
    return ResponseResult::Failure;
  };
  const std::string url = gameservices::AchievementServiceUrl() + path;
  // `checked` picks `PostCheckedForm` for the sets and clears, and `PostJsonForm` for the reads.
  if (checked)
    ClientRequest::PostCheckedForm(url, body, callbacks);
  else
    ClientRequest::PostJsonForm(url, body, callbacks);
  if (result == kAchievementNoReply) Trel::log::warning(kComponent, "no usable reply to {}", path);
  return result;
}

}  // namespace

RavoAchievement::RavoAchievement(GameServicesContext context) : context_(std::move(context)) {}

// Stops the sequence before any member is destroyed, since queued checks capture `this`.
RavoAchievement::~RavoAchievement() { platinum_.stop(); }

// Returns a copy taken under the lock, so callers can pass the token into a request without
// holding `mutex_`.
std::string RavoAchievement::Token() {
  std::lock_guard lock(mutex_);
  return token_;
}

chat::UserAppAchievement RavoAchievement::ReadAppAchievements(const rapidjson::Value* data) {
  chat::UserAppAchievement record;
  // A null or non-object value gives a record with no subtotal slots at all.
  // `GetAppAchievementSubtotal` then leaves the grade counts at zero.
  if (data == nullptr || data->IsNull() || !data->IsObject()) return record;
  const std::uint64_t appId = Trel::json::get_uint64(*data, "appId");
  record.set_app_id(appId);
  record.set_user_ravo_id(Trel::json::get_uint64(*data, "userRavoId"));
  // Four zero slots, indexed by grade 0 to 3, which the loop below increments.
  for (int g = 0; g < 4; ++g) record.add_subtotal(0);
  auto info = data->FindMember("info");
  // A missing or non-array `"info"` leaves an empty list. `HasAchievements` and
  // `GetAppAchievementSubtotal` then report false for the app.
  if (info == data->MemberEnd() || !info->value.IsArray()) return record;
  for (const auto& item : info->value.GetArray()) {
    auto* entry = record.add_info();
    auto* achi = entry->mutable_achi();
    const std::int32_t grade = Trel::json::get_int(item, "grade");
    achi->set_id(Trel::json::get_uint64(item, "id"));
    achi->set_app_id(appId);
    achi->set_api_name(Trel::json::get_string(item, "apiName"));
    achi->set_name(Trel::json::get_string(item, "name"));
    achi->set_locked_describe(Trel::json::get_string(item, "descriptionLocked"));
    achi->set_locked_icon_url(Trel::json::get_string(item, "lockIconUrl"));
    achi->set_unlocked_describe(Trel::json::get_string(item, "descriptionUnlocked"));
    achi->set_unlocked_icon_url(Trel::json::get_string(item, "unlockIconUrl"));
    achi->set_grade(grade);
    achi->set_unlock_value(Trel::json::get_int64(item, "unlockValue"));
    achi->set_is_secret(Trel::json::get_bool(item, "isSecret"));
    auto* mine = entry->mutable_user_achi();
    const bool unlocked = Trel::json::get_bool(item, "isUnlock");
    // The user's part takes its `apiName` from the definition; `FindMine` matches on that copy.
    mine->set_api_name(achi->api_name());
    mine->set_is_unlock(unlocked);
    mine->set_current_value(Trel::json::get_int64(item, "currentValue"));
    mine->set_unlock_time(Trel::json::get_uint64(item, "unlockTime"));
    mine->set_grade(grade);
    // Counts only unlocked items of grades 0 to 3. The unsigned cast turns a negative grade into a
    // huge number, so it is skipped too: grade -1 becomes 4294967295 > 3. An unlocked grade 2 adds
    // 1 to slot 2.
    if (unlocked && static_cast<std::uint32_t>(grade) <= 3) record.set_subtotal(grade, record.subtotal(grade) + 1);
  }
  return record;
}

bool RavoAchievement::RequestMyAchievementInfo(const std::string& token, std::uint64_t appId) {
  const std::string body =
      gameservices::json_object({{"Token", std::string_view(token)}, {"AppId", appId}, {"LanCode", 1}});
  int result = Submit("/MyInfo/MyAchievements", body, false, [&](ClientRequest::Response& reply) {
    // The reply is parsed outside the lock, and the app's cached record is then replaced whole.
    auto record = ReadAppAchievements(&reply.data);
    std::lock_guard lock(mutex_);
    mine_[appId] = std::move(record);
  });
  // Only an accepted reply queues a platinum check. The ravoId is taken now, so the check submits
  // for the user of this fetch.
  if (result == 1) {
    const std::uint64_t ravoId = context_.RavoId();
    platinum_.post([this, token, appId, ravoId] { PlatinumCheck(token, appId, ravoId); });
  }
  // Without a usable reply the cache keeps what it had; the caller goes on.
  return result == 1 || result == kAchievementNoReply;
}

// Same endpoint as the user's own list, keyed by `UserRavoId` instead of the token. The record
// lands in `friends_` and queues no platinum check.
bool RavoAchievement::RequestFriendAchievementInfo(std::uint64_t ravoId, std::uint64_t appId) {
  const std::string body = gameservices::json_object({{"UserRavoId", ravoId}, {"AppId", appId}});
  int result = Submit("/MyInfo/MyAchievements", body, false, [&](ClientRequest::Response& reply) {
    auto record = ReadAppAchievements(&reply.data);
    std::lock_guard lock(mutex_);
    friends_[ravoId][appId] = std::move(record);
  });
  return result == 1 || result == kAchievementNoReply;
}

bool RavoAchievement::RequestSubtotallAllApp() {
  const std::string body = gameservices::json_object({{"Token", context_.UserId()}}, "AppIds");
  bool stored = false;
  Submit("/MyInfo/MyAchievementGradeStatistics", body, false, [&](ClientRequest::Response& reply) {
    // The reply must be an array of exactly four items; any other shape stores nothing and the
    // function answers false.
    if (!reply.data.IsArray() || reply.data.Size() != 4) return;
    std::lock_guard lock(mutex_);
    for (const auto& item : reply.data.GetArray()) {
      const std::int32_t number = Trel::json::get_int(item, "number");
      // Each item's grade picks the field to fill. A repeated grade keeps the later item's number,
      // and an unknown grade is ignored.
      switch (Trel::json::get_int(item, "grade")) {
        case 2: allApps_.grade2 = number; break;
        case 0: allApps_.grade0 = number; break;
        case 1: allApps_.grade1 = number; break;
        case 3: allApps_.grade3 = number; break;
        default: break;
      }
    }
    stored = true;
  });
  return stored;
}

void RavoAchievement::PlatinumCheck(const std::string& token, std::uint64_t appId, std::uint64_t ravoId) {
  TREL_CHECK_SEQUENCE(platinum_);
  chat::UserAppAchievement record;
  // Reads the cache, fetching the app's list when it is missing; an app with no list has no
  // platinum to submit.
  if (!GetMyAppAchievements(appId, &record) || record.info_size() == 0) return;
  const chat::UserAchievementInfo* candidate = nullptr;
  // A locked entry of any other grade ends the check. `candidate` becomes the last platinum-grade
  // entry. For example, [grade 0 unlocked, platinum locked] proceeds, while [grade 0 locked,
  // platinum locked] returns at the grade 0 entry.
  for (const auto& entry : record.info()) {
    const auto& mine = entry.user_achi();
    if (mine.is_unlock()) {
      if (mine.grade() == kPlatinumGrade) candidate = &entry;
    } else if (mine.grade() == kPlatinumGrade) {
      candidate = &entry;
    } else {
      return;  // something else is still locked
    }
  }
  if (candidate == nullptr || candidate->user_achi().is_unlock()) return;
  {
    std::lock_guard lock(mutex_);
    // The lock is released before the request because `mutex_` is never held while the service
    // answers.
    if (platinumSubmitted_.contains(appId)) return;
  }
  auto request = std::make_shared<chat::SetUserAchievementRequest>();
  request->set_user_ravo_id(ravoId);
  request->set_app_id(static_cast<std::int64_t>(appId));
  request->set_api_name(candidate->user_achi().api_name());
  request->set_current_value(1);
  request->set_unlock_value(0);
  request->set_is_try_unlock(true);
  request->set_user_token(token);
  // Only an accepted submission marks the app. A refusal or no reply lets a later check try again.
  if (SetUserPlatinumAchievement(request, *candidate) == 1) {
    std::lock_guard lock(mutex_);
    platinumSubmitted_.insert(appId);
  }
}

void RavoAchievement::WaitForPlatinumChecks() {
  // The checks run in order on one sequence, and a check may queue another
  // (after a submission's refresh): wait until a marker finds nothing behind it.
  for (int round = 0; round < 8; ++round) gameservices::post_job<void>(platinum_, [] {}).wait();
}

bool RavoAchievement::GetMyAppAchievements(std::uint64_t appId, chat::UserAppAchievement* out) {
  // A null `out` only triggers a fetch and answers false.
  if (out == nullptr) {
    RequestMyAchievementInfo(Token(), appId);
    return false;
  }
  // Attempt 0 reads the cache and, on a miss, fetches. Attempt 1 reads again, so a fetch that
  // stored nothing gives false.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      auto it = mine_.find(appId);
      if (it != mine_.end()) {
        *out = it->second;
        return true;
      }
    }
    if (attempt == 0) RequestMyAchievementInfo(Token(), appId);
  }
  return false;
}

// Telling a missing app (cold cache) apart from a missing name in a known list lets
// `GetMyAchievement` refetch only in the first case.
RavoAchievement::Lookup RavoAchievement::FindMine(std::uint64_t appId, const std::string& apiName,
                                                  chat::UserAchievementInfo* out) {
  std::lock_guard lock(mutex_);
  auto it = mine_.find(appId);
  if (it == mine_.end()) return Lookup::noApp;
  for (const auto& entry : it->second.info()) {
    if (entry.user_achi().api_name() != apiName) continue;
    if (out) *out = entry;
    return Lookup::found;
  }
  return Lookup::noEntry;
}

bool RavoAchievement::GetMyAchievement(std::uint64_t appId, const std::string& apiName,
                                       chat::UserAchievementInfo* out) {
  Lookup found = FindMine(appId, apiName, out);
  if (found == Lookup::noApp) {
    // A cold cache: fetch the app's list and look again, so that a set never
    // runs on a default record (which would pass the platinum guard).
    RequestMyAchievementInfo(Token(), appId);
    found = FindMine(appId, apiName, out);
  }
  return found == Lookup::found;
}

bool RavoAchievement::GetFriendAchievement(std::uint64_t ravoId, std::uint64_t appId, const std::string& apiName,
                                           chat::UserAchievementInfo* out) {
  {
    std::lock_guard lock(mutex_);
    auto f = friends_.find(ravoId);
    if (f != friends_.end()) {
      auto app = f->second.find(appId);
      if (app != f->second.end()) {
        for (const auto& entry : app->second.info()) {
          if (entry.user_achi().api_name() != apiName) continue;
          if (out) *out = entry;
          return true;
        }
        // A cached list without the name answers false without fetching.
        return false;
      }
    }
  }
  // On a cache miss this returns the fetch's result without looking again, so true here does not
  // mean `out` was filled.
  return RequestFriendAchievementInfo(ravoId, appId);
}

int RavoAchievement::SetUserAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request) {
  if (!request) return 0;
  const auto appId = static_cast<std::uint64_t>(request->app_id());
  chat::UserAchievementInfo before;
  // The entry must be known, after a fetch on a cold cache; an unknown name answers 0 without a
  // request.
  if (!GetMyAchievement(appId, request->api_name(), &before)) return 0;
  if (before.achi().grade() == kPlatinumGrade) return 0;  // the platinum one is never set directly
  // The state before the submission is kept so that the unlock event fires only on a change from
  // locked to unlocked.
  const bool wasUnlocked = before.user_achi().is_unlock();
  // Forces try-unlock once progress reaches a target above 2. For example, unlock 10 with current
  // 10 sets it, while unlock 2 with current 5 keeps the caller's flag. The caller's request object
  // is changed.
  if (request->unlock_value() > 2 && request->current_value() >= request->unlock_value()) request->set_is_try_unlock(true);
  const std::string body = gameservices::json_object({{"UserRavoId", request->user_ravo_id()},
                                                      {"AppId", request->app_id()},
                                                      {"ApiName", std::string_view(request->api_name())},
                                                      {"CurrentValue", request->current_value()},
                                                      {"UnlockValue", request->unlock_value()},
                                                      {"IsTryUnlock", request->is_try_unlock()},
                                                      {"Token", std::string_view(request->user_token())}});
  const int result = Submit("/MyInfo/SubMyAchievement", body, true);
  if (result != 1) return result;
  // Refreshes the cache so the check below reads the service's new state. Without a usable reply
  // the cached entry stays locked and no event is posted.
  RequestMyAchievementInfo(Token(), appId);
  chat::UserAchievementInfo after;
  if (!wasUnlocked && FindMine(appId, request->api_name(), &after) == Lookup::found && after.user_achi().is_unlock())
    bus::post<kAchievementUnlocked>(*context_.bus, static_cast<unsigned long long>(appId), after);
  return result;
}

int RavoAchievement::SetUserPlatinumAchievement(std::shared_ptr<chat::SetUserAchievementRequest> request,
                                                chat::UserAchievementInfo info) {
  if (!request) return 0;
  if (request->unlock_value() > 2 && request->current_value() >= request->unlock_value()) request->set_is_try_unlock(true);
  const std::string body = gameservices::json_object({{"UserRavoId", request->user_ravo_id()},
                                                      {"AppId", request->app_id()},
                                                      {"Token", std::string_view(request->user_token())}});
  const int result = Submit("/MyInfo/SubPlatinumAchi", body, true);
  if (result != 1) return result;
  const auto appId = static_cast<std::uint64_t>(request->app_id());
  // When called from `PlatinumCheck`, this refetch queues another check on the same sequence. That
  // check runs after the current one has marked the app as submitted.
  RequestMyAchievementInfo(Token(), appId);
  // Unlike `SetUserAchievement`, any accepted submission posts the event, carrying the caller's
  // info rather than the refreshed entry.
  bus::post<kAchievementUnlocked>(*context_.bus, static_cast<unsigned long long>(appId), std::move(info));
  return result;
}

int RavoAchievement::ClearUserAchievement(std::shared_ptr<chat::ClearUserAchievementRequest> request) {
  if (!request) return 0;
  const std::string body = gameservices::json_object({{"AppId", request->app_id()},
                                                      {"ApiName", std::string_view(request->api_name())},
                                                      {"Token", std::string_view(request->user_token())}});
  const int result = Submit("/MyInfo/RevMyAchievement", body, true);
  if (result == 1) RequestMyAchievementInfo(Token(), static_cast<std::uint64_t>(request->app_id()));
  return result;
}

bool RavoAchievement::GetAppAchievementSubtotal(std::uint64_t appId, AchievementSubtotal* out) {
  if (out == nullptr) return false;
  *out = AchievementSubtotal{};
  chat::UserAppAchievement record;
  if (!GetMyAppAchievements(appId, &record)) return false;
  if (record.subtotal_size() == 4) {
    out->grade2 = record.subtotal(2);
    out->grade0 = record.subtotal(0);
    out->grade1 = record.subtotal(1);
    out->grade3 = record.subtotal(3);
  }
  // An empty list answers false before the division. The grade counts copied above stay in `out`.
  if (record.info_size() == 0) return false;
  // Counts only unlocked items of grades 0 to 3. For example, 3 unlocked of 12 entries gives 0.25.
  out->ratio = static_cast<float>(out->grade0 + out->grade1 + out->grade2 + out->grade3) /
               static_cast<float>(record.info_size());
  return true;
}

void RavoAchievement::GetAllAppsAchievementSubtotal(AchievementSubtotal* out) {
  if (out == nullptr) return;
  std::lock_guard lock(mutex_);
  *out = allApps_;
}

bool RavoAchievement::HasAchievements(std::uint64_t appId) {
  std::lock_guard lock(mutex_);
  auto it = mine_.find(appId);
  // Looks only in the cache and never fetches.
  return it != mine_.end() && it->second.info_size() > 0;
}

void RavoAchievement::OnLogin() {
  // Read before taking the lock, because the context's calls run outside `mutex_`.
  const std::string token = context_.UserId();
  {
    std::lock_guard lock(mutex_);
    token_ = token;
    // Drops everything of the previous user before the new fetches. Each accepted fetch then
    // queues its own platinum check.
    mine_.clear();
    friends_.clear();
    platinumSubmitted_.clear();
  }
  const auto apps = context_.InstalledApps();
  for (auto appId : apps) RequestMyAchievementInfo(token, appId);
  RequestSubtotallAllApp();
}

void RavoAchievement::OnLogout() {
  std::lock_guard lock(mutex_);
  token_.clear();
  mine_.clear();
  friends_.clear();
  platinumSubmitted_.clear();
}
