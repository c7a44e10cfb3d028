/*
 * Builds the library, play-time and launch-time requests. Each sets a success callback that copies
 * what it needs out of the reply into the caller's storage or a local, then sends a signed user
 * request or, for the play-time check, a plain GET judged by "resultCode" and "result".
 * ApplyPlayTimeRules is the pure part of GetAntiAddictionInfo, run on the record once the reply
 * has filled it.
 */
#include "webapi/library_requests.h"

#include "foundation/json.h"
#include "webapi/detail/json_read.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ClientRequest {
namespace {

constexpr int kRegionCN = 2;

// Seconds since the Unix epoch by the system clock, sent as "localtime".
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ResponseResult copy_whole_reply(const std::string& query, std::string* text) {
  Callbacks callbacks;
  // On success *text gets the whole reply text, not just its data member; on failure it is left as
  // it was.
  callbacks.onSuccess = [text](Response& r) {
    *text = r.text;
    return ResponseResult::Success;
  };
  return GetUserSigned(ApiBaseUrl() + "Box/mygame", query, callbacks);
}

bool admitted(int flag, std::int64_t id) {
  switch (flag) {
    // Flag 0 (All) admits every id, 1 (Games) ids 100000 to 99999999, 2 (Dlcs) 100000000 to
    // 2147483646; any other flag admits none, so the list comes back empty.
    case 0:
      return true;
    case 1:
      return id >= 100000 && id <= 99999999;
    case 2:
      return id >= 100000000 && id <= 2147483646;
    default:
      return false;
  }
}

std::int32_t age_level(std::int32_t age) {
  // Age -1 is level 3; for example 12 gives 5, 17 gives 2, 18 or more gives 1, and any other
  // negative age gives 4.
  if (age == -1) return 3;
  if (age < 8) return 4;
  if (age < 16) return 5;
  if (age < 18) return 2;
  return 1;
}

}  // namespace

ResponseResult GetMyClassificationApps(std::string* text) { return copy_whole_reply("", text); }

ResponseResult GetAppsWithoutRecent(std::string* text) { return copy_whole_reply("notname=1", text); }

ResponseResult SaveMyClassificationApps(const std::string& json) {
  return PostUserSigned(ApiBaseUrl() + "Box/mygame", json);
}

ResponseResult GetBoughtAppList(int flag, std::vector<std::uint64_t>* ids) {
  // Without a target nothing is sent.
  if (!ids) return ResponseResult::Failure;
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    std::vector<std::uint64_t> kept;
    // Data that is not an array still counts as success and empties *ids.
    if (r.data.IsArray()) {
      for (const auto& element : r.data.GetArray()) {
        // Read in full: an id of 2^31 or more must not turn negative.
        std::int64_t id = Trel::json::get_int64(element, "gameid");
        if (admitted(flag, id)) kept.push_back(static_cast<std::uint64_t>(id));
      }
    }
    *ids = std::move(kept);
    return ResponseResult::Success;
  };
  return GetUserSigned(ApiBaseUrl() + "Box/MyActiveGames", fmt::format("IsDLC={}", flag), callbacks);
}

void ApplyPlayTimeRules(AntiAddictionInfo& info, int region) {
  info.ageLevel = age_level(info.age);
  // Level 3 has no play time at all; every level but 1 has none from 22:00 up to 08:00.
  if (info.ageLevel == 3 || (info.ageLevel != 1 && (info.currentHour >= 22 || info.currentHour < 8)))
    info.dailyLimitPlayTime = 0;
  info.playedTime = 0;
  // Outside region 2, and for the exempt app, the limits above are replaced by kUnlimitedPlayTime
  // at level 1.
  if (region != kRegionCN || info.appId == kPlayTimeExemptApp) {
    info.dailyLimitPlayTime = kUnlimitedPlayTime;
    info.ageLevel = 1;
  }
  // With playedTime at 0, this cut only applies to a limit below 5: a limit of 3 gives played 3
  // and remaining 0, while a limit of 120 leaves 120 remaining.
  if (info.playedTime > info.dailyLimitPlayTime - 5) info.playedTime = info.dailyLimitPlayTime;
  info.remainPlayTime = std::max(0, info.dailyLimitPlayTime - info.playedTime);
}

ResponseResult GetAntiAddictionInfo(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo* info,
                                    std::string* text) {
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    if (!r.data.IsObject() || !info) return ResponseResult::Failure;
    // Without the platform's time of day the curfew cannot be judged; an
    // hour left over from a new or older record would decide it wrongly.
    std::string datetime = Trel::json::get_string(r.data, "CurDatetime");
    std::optional<std::int64_t> hour;
    // For text shaped "YYYY-MM-DD HH:MM...", characters 11 and 12 are the hour and the first ten
    // are the date.
    if (datetime.size() >= 15) hour = webapi::detail::parse_decimal(std::string_view(datetime).substr(11, 2));
    if (!hour || *hour < 0 || *hour > 23) return ResponseResult::Failure;

    info->ravoId = ravoId;
    info->appId = appId;
    info->age = Trel::json::get_int(r.data, "Age");
    info->currentTime = Trel::json::get_int64(r.data, "CurTimestamp");
    info->currentDate = datetime.substr(0, 10);
    info->currentHour = static_cast<std::int32_t>(*hour);
    info->isHoliday = Trel::json::get_bool(r.data, "IsHoliday");
    info->dailyLimitPlayTime = Trel::json::get_int(r.data, "dailyLimitPlayTime");
    // The limit from the reply is the starting point that the rules may zero or replace.
    ApplyPlayTimeRules(*info, CurrentRegion());
    if (text) {
      *text = fmt::format(
          R"({{"ravoId":{},"currentTime":{},"isHoliday":{},"dailyLimitPlayTime":{},"remainPalyTime":{},"ageLevel":{},"todayHour":{}}})",
          info->ravoId, info->currentTime, info->isHoliday ? 1 : 0, info->dailyLimitPlayTime, info->remainPlayTime,
          info->ageLevel, info->currentHour);
    }
    return ResponseResult::Success;
  };
  return GetRequest(AccountServiceUrl() + "/Handler/identityCheck.ashx", fmt::format("ravoid={}", ravoId),
                    "resultCode", "result", callbacks);
}

std::uint64_t GetLauncheAppTimeSessionId(std::uint64_t appId) {
  std::uint64_t session = 0;
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    session = Trel::json::get_uint64(r.data, "sessionId");
    return ResponseResult::Success;
  };
  // The post's result is dropped: session stays 0 unless the success callback ran.
  PostUserSigned(ApiBaseUrl() + "Box/launchapptime", fmt::format(R"({{"appId":{},"localtime":{}}})", appId, unix_now()),
                 callbacks);
  return session;
}

std::int64_t SendLauncheAppTime(std::uint64_t appId, std::int64_t launchtime, std::int32_t state,
                                std::uint64_t sessionId) {
  std::int64_t total = 0;
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    total = Trel::json::get_int64(r.data, "totaltime");
    return ResponseResult::Success;
  };
  // The request's own result is not returned; total stays 0 unless the success callback ran.
  PutUserSigned(ApiBaseUrl() + "Box/launchapptime",
                fmt::format(R"({{"state":{},"sessionId":{},"launchtime":{},"appId":{},"localtime":{}}})", state,
                            sessionId, launchtime, appId, unix_now()),
                callbacks);
  return total;
}

}  // namespace ClientRequest
