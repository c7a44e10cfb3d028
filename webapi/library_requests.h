#pragma once
// Library, play-time and launch-time requests of the platform web API.

#include "webapi/client_request.h"
#include "webapi/platform_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ClientRequest {

// Which owned app ids GetBoughtAppList keeps.
enum BoughtAllAppFlag : int { All = 0, Games = 1, Dlcs = 2 };

// The app a play-time limit never applies to.
inline constexpr std::uint64_t kPlayTimeExemptApp = 10000623;
// Limit (and level 1) given where no limits apply.
inline constexpr std::int32_t kUnlimitedPlayTime = 15768000;

// The user's categories (the whole reply text lands in *text on success).
ResponseResult GetMyClassificationApps(std::string* text);
ResponseResult GetAppsWithoutRecent(std::string* text);
ResponseResult SaveMyClassificationApps(const std::string& json);

// The user's owned app ids admitted by the flag; replaces *ids on success.
ResponseResult GetBoughtAppList(int flag, std::vector<std::uint64_t>* ids);

// The play-time state of a user for one game; *text (optional) receives a
// summary JSON. A reply without a readable "CurDatetime" counts as failed.
ResponseResult GetAntiAddictionInfo(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo* info,
                                    std::string* text = nullptr);

// Play-time rules on a filled record (region number and app id decide
// whether limits apply at all).
void ApplyPlayTimeRules(AntiAddictionInfo& info, int region);

// A launch-time session for a running game; 0 when none was given.
std::uint64_t GetLauncheAppTimeSessionId(std::uint64_t appId);
// State 0 right after the session was opened (launch time 0), 1 running,
// 2 ended. Returns the platform's total play time, 0 when none.
std::int64_t SendLauncheAppTime(std::uint64_t appId, std::int64_t launchtime, std::int32_t state,
                                std::uint64_t sessionId);

}  // namespace ClientRequest
