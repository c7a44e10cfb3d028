/*
 * Builds package, app, redistributable and version records from the platform web API's replies.
 * Each request sends one signed GET through the ClientRequest helpers with a success callback that
 * parses the reply's data into a local captured by reference and returns it, so when the callback
 * does not run or refuses the data the result stays at its empty start. ParsePackageRecord is the
 * shared reader: it fills a PackageRecord member by member, turns torrent file names into download
 * addresses, refuses a project name or setup path that would leave the install folder, and derives
 * the download choice, disk space and update behaviour.
 */
#include "webapi/package_requests.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "webapi/detail/record_reply.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

using Trel::json::get_int;
using Trel::json::get_int64;
using Trel::json::get_string;

// An empty file name gives an empty address, which later tests read as "no such torrent". Example:
// app 1001, package 7, "a.torrent" gives PackageDownloadUrl() followed by
// "/apps/1001/7/torrent/a.torrent"; the record's appId and packageId must already be set.
std::string torrent_address(const PackageRecord& task, const std::string& file) {
  if (file.empty()) return {};
  return ClientRequest::PackageDownloadUrl() + fmt::format("/apps/{}/{}/torrent/{}", task.appId, task.packageId, file);
}

// Refuses '/', '\\', ':', "." and ".."; the empty name passes here and is handled by the callers.
bool is_folder_name(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos && name != "." && name != ".." &&
         name.find(':') == std::string::npos;
}

// A relative path inside the install folder, "/" separated; empty when the
// text would leave it (absolute, drive letter or a ".." part).
std::string relative_path(std::string text) {
  // Backslashes become '/' first, so Windows-style paths are checked and returned in the same
  // form.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text[0] == '/' || text.find(':') != std::string::npos) return {};
  std::size_t start = 0;
  // The bound includes the end, so the last part is checked too, even an empty one after a
  // trailing '/'. Example: "bin/../x.exe" meets the part ".." and gives empty; "..." is a plain
  // name and passes.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0) return {};
    start = end + 1;
  }
  return text;
}

// Only onSuccess is set; the other callbacks keep their defaults.
ClientRequest::Callbacks success_only(ClientRequest::SuccessCallback onSuccess) {
  ClientRequest::Callbacks c;
  c.onSuccess = std::move(onSuccess);
  return c;
}

// appId is set before parsing because the torrent addresses are built from it; a refused record
// gives null.
std::shared_ptr<PackageRecord> parse_task(std::uint64_t appId, const rapidjson::Value& object) {
  auto task = std::make_shared<PackageRecord>();
  task->appId = appId;
  if (!ParsePackageRecord(object, *task)) return nullptr;
  return task;
}

// A package record: read member by member, its arrays and objects unread.
std::shared_ptr<PackageRecord> request_task(std::uint64_t appId, const std::string& path, const std::string& query) {
  std::shared_ptr<PackageRecord> task;
  webapi::detail::get_user_signed_record(ClientRequest::ApiBaseUrl() + path, query,
                                         success_only([&](ClientRequest::Response& r) {
                                           // The parse decides the answer given to the helper, so
                                           // a refused record reports Failure and leaves task
                                           // null.
                                           task = parse_task(appId, r.data);
                                           return task ? ClientRequest::ResponseResult::Success
                                                       : ClientRequest::ResponseResult::Failure;
                                         }));
  return task;
}

}  // namespace

bool ParsePackageRecord(const rapidjson::Value& object, PackageRecord& task) {
  // Read in full: package ids of 2^31 and above must not turn negative.
  task.packageId = get_int64(object, "packageId");
  task.projectName = get_string(object, "projectName");
  task.name = get_string(object, "shortName");
  // Built only after packageId is read, since the address contains it.
  task.torrentUrl = torrent_address(task, get_string(object, "torrentUrl"));
  task.p7zTorrentUrl = torrent_address(task, get_string(object, "p7zTorrentUrl"));
  task.patchTorrentUrl = torrent_address(task, get_string(object, "patchTorrentUrl"));
  task.iconUrl = get_string(object, "iconImage");
  task.hCoverUrl = get_string(object, "hPoster");
  task.vCoverUrl = get_string(object, "vposter");

  // The project name becomes the install folder's name and the setup program
  // is run from inside it: neither may point elsewhere.
  if (!task.projectName.empty() && !is_folder_name(task.projectName)) {
    Trel::log::warning("webapi", "package {} refused: project name is not a folder name", task.packageId);
    return false;
  }
  // A setup path is only checked when present, and it needs a project name: "Game" with
  // "bin\\setup.exe" gives "Game/bin/setup.exe", while "..\\x.exe" refuses the record.
  if (std::string setup = get_string(object, "setupExePath"); !setup.empty()) {
    std::string inside = relative_path(setup);
    if (inside.empty() || task.projectName.empty()) {
      Trel::log::warning("webapi", "package {} refused: setup program outside the install folder", task.packageId);
      return false;
    }
    task.setupExePath = task.projectName + "/" + inside;
  }

  task.version = get_string(object, "appVersion");
  task.lastUpdatedTime = get_int64(object, "versionTime");
  task.packageSizeMB = get_int(object, "packageSizeMB");
  task.installDiskSpaceMB = get_int(object, "installSizeMB");
  // The install space is raised to at least 1.25 times the package size, truncated: a 1000 MB
  // package with 1100 MB install gives 1250.
  auto least = static_cast<std::int32_t>(static_cast<double>(task.packageSizeMB) * 1.25);
  if (task.installDiskSpaceMB < least) task.installDiskSpaceMB = least;

  // The 7z torrent is preferred with type 5; otherwise the plain torrent with type 0, which is
  // empty when neither came.
  if (!task.p7zTorrentUrl.empty()) {
    task.downloadTorrentURL = task.p7zTorrentUrl;
    task.type = 5;
  } else {
    task.downloadTorrentURL = task.torrentUrl;
    task.type = 0;
  }
  // fromPackageId is only read when a patch torrent exists, else 0.
  task.fromPackageId = task.patchTorrentUrl.empty() ? 0 : get_int64(object, "fromPackageId");

  std::int32_t self_update = get_int(object, "isSelfUpdate");
  task.isSelfUpdate = self_update == 1;
  // Values 0 to 3 are kept and any other becomes 1: -1 or 7 both give 1.
  task.autoUpdateBehavior = self_update >= 0 && self_update <= 3 ? self_update : 1;
  task.password = get_string(object, "password");
  task.postfix = get_string(object, "postfix");
  return true;
}

namespace ClientRequest {

using Trel::url_encode;

std::shared_ptr<AppInformation> RequestAppByID(std::uint64_t appId, const AppInformationParser& parse) {
  // App ids below kFirstAppId and an empty parser are refused without a request.
  if (appId < kFirstAppId || !parse) return nullptr;
  std::shared_ptr<AppInformation> app;
  // The app record is read member by member: its arrays and objects unread.
  webapi::detail::get_system_signed_record(ApiBaseUrl() + "Game/app",
                                           fmt::format("appid={}&langauge={}&versiontype=0", appId, CurrentRegion()),
                                           success_only([&](Response& r) {
                                             // Success is reported even when the parser returns
                                             // null, so the caller sees null in both cases.
                                             app = parse(r.data);
                                             return ResponseResult::Success;
                                           }));
  return app;
}

ResponseResult RequestEnvironmentByID(std::uint64_t appId, std::map<std::uint64_t, std::shared_ptr<AppRedist>>& redists) {
  // Cleared first, so a failed request leaves an empty map; the helper's result is returned as it
  // stands.
  redists.clear();
  return GetUserSignedWithKeys(
      ApiBaseUrl() + "Game/environments", fmt::format("gameid={}", appId), "resultCode", "resultList",
      success_only([&](Response& r) {
        // Data that is not an array counts as success with no entries.
        if (!r.data.IsArray()) return ResponseResult::Success;
        for (const auto& element : r.data.GetArray()) {
          auto redist = std::make_shared<AppRedist>();
          if (Trel::json::find(element, "xeC_ID")) redist->id = Trel::json::get_uint64(element, "xeC_ID");
          redist->name = get_string(element, "xeC_Name");
          redist->disc = get_string(element, "xeC_Disc");
          redist->fileUrl = get_string(element, "xeC_FileUrl");
          redist->englishName = get_string(element, "xeC_EnglishName");
          redist->parameters = get_string(element, "xeC_Parameters");
          std::string guids = get_string(element, "xeC_GUID");
          // Split on commas, empty parts kept: "a,,b" gives "a", "", "b", "a," gives "a", "", and
          // an empty text gives none.
          for (std::size_t start = 0; !guids.empty() && start <= guids.size();) {
            std::size_t comma = std::min(guids.find(',', start), guids.size());
            redist->guids.push_back(guids.substr(start, comma - start));
            start = comma + 1;
          }
          redist->md5 = get_string(element, "xeC_MD5");
          redist->size = get_int(element, "xeC_Size");
          redists.emplace(redist->id, std::move(redist));  // the first record of an id stays
        }
        return ResponseResult::Success;
      }));
}

std::string RequestStoreUrl(std::uint64_t appId) {
  std::string url;
  GetSystemSigned(ApiBaseUrl() + "Box/BoxStoreUrl", fmt::format("gameid={}&area={}", appId, CurrentRegion()),
                  success_only([&](Response& r) {
                    // Null data leaves the address empty; any other value is turned into text by
                    // Trel::json::to_string.
                    if (!r.data.IsNull()) url = Trel::json::to_string(r.data);
                    return ResponseResult::Success;
                  }));
  return url;
}

std::shared_ptr<PackageRecord> RequestTaskInfo(std::uint64_t appId) {
  return request_task(appId, "Game/app", fmt::format("appid={}&langauge=1&versiontype=0", appId));
}

std::shared_ptr<PackageRecord> RequestTaskInfoByVersion(std::uint64_t appId, const std::string& version) {
  // The version name is URL-encoded, as it may hold characters not allowed in a query.
  return request_task(appId, "Game/AppByVersion",
                      fmt::format("AppId={}&versionName={}", appId, url_encode(version)));
}

std::vector<std::shared_ptr<PackageRecord>> PublishRecord(std::uint64_t appId, const std::string& version) {
  std::vector<std::shared_ptr<PackageRecord>> tasks;
  GetUserSigned(ApiBaseUrl() + "Game/publishRecord",
                fmt::format("appid={}&versionName={}", appId, url_encode(version)), success_only([&](Response& r) {
                  // Records refused by ParsePackageRecord are skipped, so the list may be shorter
                  // than the reply's array.
                  if (!r.data.IsArray()) return ResponseResult::Failure;
                  for (const auto& element : r.data.GetArray())
                    if (auto task = parse_task(appId, element)) tasks.push_back(std::move(task));
                  return ResponseResult::Success;
                }));
  return tasks;
}

std::vector<std::shared_ptr<PackageRecord>> GetAppAllVersion(std::uint64_t appId) {
  std::vector<std::shared_ptr<PackageRecord>> tasks;
  GetUserSigned(ApiBaseUrl() + "Game/GameVersionInfo", fmt::format("appId={}", appId),
                success_only([&](Response& r) {
                  const auto* versions = Trel::json::find(r.data, "versions");
                  // A missing or non-array "versions" member reports Failure and leaves the list
                  // empty.
                  if (!versions || !versions->IsArray()) return ResponseResult::Failure;
                  std::string name = get_string(r.data, "name");
                  std::string icon = get_string(r.data, "icon");
                  const auto& list = versions->GetArray();
                  // Walks from the last element to the first, so the list comes out in reverse of
                  // the reply's order; the post-decrement test also handles an empty array without
                  // wrapping.
                  for (auto i = list.Size(); i-- > 0;) {
                    auto task = std::make_shared<PackageRecord>();
                    task->appId = appId;
                    task->name = name;
                    task->iconUrl = icon;
                    if (ParsePackageRecord(list[i], *task)) tasks.push_back(std::move(task));
                  }
                  return ResponseResult::Success;
                }));
  return tasks;
}

}  // namespace ClientRequest
