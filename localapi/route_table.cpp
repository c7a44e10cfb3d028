/*
 * Builds the local API's complete route list for one bus and its two access codes. Most routes
 * read values from the query or body through small reader objects, then call or post one bus
 * message through the bus_routes makers. Other routes go to the platform relay, the protobuf
 * bridge, the game-session routes, the packaging tool or client requests. Two routes carry an
 * access code in the path itself, so a request matches them only when it has that code. At the
 * end, each handler is wrapped so that a bus message no component answers becomes a 503 reply
 * naming the route's label.
 */
#include "localapi/route_table.h"

#include <boost/any.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>

#include "foundation/json.h"
#include "foundation/log.h"
#include "localapi/bus_routes.h"
#include "localapi/game_session_routes.h"
#include "localapi/protobuf_api.h"
#include "webapi/developer_requests.h"
#include "localapi/progress_reports.h"
#include "localapi/storage_route.h"
#include "webapi/library_requests.h"
#include "webapi/packaging_tool.h"
#include "webapi/relay.h"

namespace localapi {
namespace {

using Trel::http_get;
using Trel::http_post;
using Trel::http_request;
using Trel::http_response;
namespace bus = Trel::bus;

// "sync" of "/runapp": 1 when the body is not JSON at all, else its member.
struct sync_flag {
  // A parsed body gives body_int("sync") cast as it is to SyncSaveFlag, so {"sync":0} gives 0; a
  // body that does not parse gives 1.
  SyncSaveFlag operator()(const route_values& v) const {
    return static_cast<SyncSaveFlag>(v.body().parsed() ? v.body_int("sync") : 1);
  }
};

// "%s:%d" of a text member and the port member: a listener's address.
struct listener_address {
  // Name of the body member that holds the address text: "url" for /listener, "listener" for
  // /dellistener.
  const char* text;
  std::string operator()(const route_values& v) const {
    return fmt::format("{}:{}", v.body_text(text), v.body_int("port"));
  }
};

// Fixed reply of /appstart, /appquit and /user/<id>/gameplayed/; it has the same form
// FormatResultDataReply gives for empty data.
constexpr const char* kEmptyData = R"({"result":1,"data":})";

// The platform relay: the path, "?", then the query (GET) or the body
// (POST), with every "ApiRequest/" taken out.
void relay(const http_request& request, http_response& out) {
  // Uses the parsed query, not raw_query. Example: GET "/ApiRequest/user/info" with query "a=1"
  // gives "/ApiRequest/user/info?a=1", which the loop below turns into "/user/info?a=1".
  std::string text = request.path + "?" + (request.method == http_get ? request.query : request.body);
  constexpr std::string_view marker = "ApiRequest/";
  // The search resumes where a marker was cut out, so every later occurrence is removed as well,
  // including any in the query or body.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
  out.body = ForwardApiRequest(text);
}

// A launch-time report: "running" is state 1, "quit" state 2; "start" and
// anything else send nothing.
void launch_time_report(const http_request& request, http_response&) {
  route_values v(request);
  std::string status = v.body_text("status");
  // Example: "quit" gives 2; "start" gives 0 and the function returns without sending.
  int state = status == "running" ? 1 : status == "quit" ? 2 : 0;
  if (state == 0) return;
  // The value passes through int64 to uint64, so a sessionId of -1 becomes 18446744073709551615.
  auto session = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.body_int("sessionId")));
  ClientRequest::SendLauncheAppTime(v.body_uint64("appId"), v.body_int64("t"), state, session);
}

// {"result":<the int of the message>,"data":<the library folders after it>}
template <RavoMessage k>
Trel::http_handler library_folder_change(ravo_bus& b) {
  // One handler serves both adding (/applibs) and restoring (/restorelib) a folder; only the
  // message differs.
  return [&b](const http_request& request, http_response& out) {
    route_values values(request);
    int result = bus::call<k>(b, values.body_text("path"));
    // The folder list comes from a second bus call made after the change, so the reply shows the
    // folders as they are after that change.
    out.body = FormatResultDataReply(result, bus::call<kGetAppLibs>(b));
  };
}

// The game services fetch what a started game needs (its downloadable
// contents) before the game is answered, without holding the bus meanwhile.
void game_started(ravo_bus& b, unsigned long long appId) {
  try {
    // The message answers with a future; the wait below holds only this request, not the bus.
    auto done = bus::call<kGameServicesAppStart>(b, appId);
    // After two minutes the route answers anyway; the wait ends, but the game services' work is
    // not stopped.
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
      Trel::log::warning("localapi", "the game services did not finish the start of app {} in time", appId);
  } catch (const boost::bad_any_cast&) {
    // Caught here, so /appstart still answers with the fixed reply instead of taking the 503 of
    // the outer wrapper.
    Trel::log::warning("localapi", "the game services are not running");
  }
}

}  // namespace

namespace {

void answer_not_available(const std::string& what, http_response& out) {
  Trel::log::warning("localapi", "{} is not available yet in this build", what);
  // Gives result 0 with the text "not available yet: <what>", which FormatResultTextReply escapes.
  out.status = 503;
  out.body = FormatResultTextReply(0, "not available yet: " + what);
}

// The bus raises bad_any_cast for a message that no component answers: the
// component is not part of this build yet.
Trel::http_handler unavailable_when_unanswered(Trel::http_handler handler, std::string label) {
  return [handler = std::move(handler), label = std::move(label)](const http_request& request, http_response& out) {
    try {
      handler(request, out);
    } catch (const boost::bad_any_cast&) {
      // Any status or body the handler wrote before the throw is dropped, so the 503 reply stands
      // alone.
      out = http_response{};
      answer_not_available(label, out);
    }
  };
}

// A settings change: refused when nested too deeply, an error when it could
// not be saved (the previous settings then stay), else the settings.
void set_settings(ravo_bus& b, const http_request& request, http_response& out) {
  rapidjson::Document probe;
  // Only too-deep nesting is refused here; any other parse outcome, including a body that is not
  // JSON, goes on to the bus.
  if (Trel::json::parse(probe, request.body) == Trel::json::parse_error::too_deep) {
    out.status = 400;
    out.body = FormatResultTextReply(0, "settings not applied: nested too deeply");
    return;
  }
  std::string reply = bus::call<kSetSettings>(b, request.body);
  // The settings component reports a failed save as an empty text.
  if (reply.empty()) {
    out.status = 500;
    out.body = FormatResultTextReply(0, "settings not saved");
    return;
  }
  out.body = std::move(reply);
}

}  // namespace

Trel::http_handler not_available_yet(std::string what) {
  // Each call makes its own handler holding its own copy of what; the warning is logged once per
  // request.
  return [what = std::move(what)](const http_request&, http_response& out) { answer_not_available(what, out); };
}

std::vector<route> build_route_table(const route_context& context) {
  ravo_bus& b = context.bus;
  // Copied out of context; the patterns and the sornravo body below are built from these copies.
  const std::string user_code = context.currentUserAccessCode;
  const std::string sornravo_body = "token=" + user_code;
  // Shared by every route that takes appId from the body; each handler gets its own copy.
  const body_uint64 appId{"appId"};

  // Account, game session and platform bridge.
  std::vector<route> r;
  // Only a GET to "/token=" followed by the exact code matches. The label is used in place of the
  // pattern, so the 503 reply and its log name the route without the code.
  r.push_back({http_get, "/token=" + user_code, bus_reply<kGetCurrentUser>(b), "/token=<access code>"});
  // The body must equal "token=" plus the access code exactly; any other body leaves the reply
  // body empty.
  r.push_back({http_post, "/sornravo/", [&b, sornravo_body](const http_request& request, http_response& out) {
                 if (request.body == sornravo_body) out.body = bus::call<kGetCurrentUser>(b);
               }});
  r.push_back({http_get, "/token=" + context.currentUserTokenAccessCode, bus_reply<kGetCurrentUserToken>(b),
               "/token=<token access code>"});
  r.push_back({http_post, "/dlcslist",
               bus_result_data<kGetDlcList>(b, body_uint64{"ravoId"}, body_text{"token"}, appId)});
  r.push_back({http_post, "/isdlcinstalled",
               bus_result_data<kIsDlcInstalled>(b, body_uint64{"ravoId"}, body_text{"token"}, appId,
                                                body_uint64{"dlcId"})});
  // These depend on set_game_session having wired the game launch; until then they answer 503.
  r.push_back({http_post, "/overlaywindow", overlay_window_route()});
  r.push_back({http_get, "/antiaddiction", anti_addiction_route()});
  // The regex captures are never read; the reply is always an empty body.
  r.push_back({http_get, "^/myachievement/([0-9]+)/([0-9]+)/(.+)/$", fixed_reply("")});
  r.push_back({http_get, "/server_unixtime", [](const http_request&, http_response& out) {
                 out.body = FormatResultDataReply(1, std::to_string(ClientRequest::GetServerUnixTime()));
               }});
  // The game is answered only after the game services finish their start work or the two-minute
  // limit passes.
  r.push_back({http_get, "/appstart", [&b](const http_request& request, http_response& out) {
                 game_started(b, query_uint64{"id"}(route_values(request)));
                 out.body = kEmptyData;
               }});
  r.push_back({http_get, "/appquit", fixed_reply(kEmptyData)});
  // The GET form answers at once; this POST form also posts kAppQuit with the body's appId before
  // it answers.
  r.push_back({http_post, "/appquit", [&b, appId](const http_request& request, http_response& out) {
                 bus::post<kAppQuit>(b, appId(route_values(request)));
                 out.body = kEmptyData;
               }});
  // Both methods share relay, which takes the query for GET and the body for POST.
  r.push_back({http_get, "^/ApiRequest/(.+)$", relay});
  r.push_back({http_post, "^/ApiRequest/(.+)$", relay});
  r.push_back({http_post, "^/protoapi/(.+)$",
               [bridge = std::make_shared<ProtobufApi>(b)](const http_request& request, http_response& out) {
                 // substr(10) removes "/protoapi/" and leaves the full type name; one bridge is
                 // made per table and shared by every request.
                 out.body = bridge->Handle(request.path.substr(10), request.body);
               }});
  r.push_back({http_post, "/shutdownapp", shutdown_app_route()});
  r.push_back({http_get, "/friendslist", bus_reply<kGetFriendsList>(b)});
  r.push_back({http_get, "^/user/([0-9]+)/gameplayed/$", fixed_reply(kEmptyData)});
  r.push_back({http_post, "/getLauncheAppTimeSessionId", [appId](const http_request& request, http_response& out) {
                 auto app = appId(route_values(request));
                 auto session = ClientRequest::GetLauncheAppTimeSessionId(app);
                 // Right after getting the id, reports state 0 with time 0 under it; the unsigned
                 // id is cast to int64 for {"sessionId":n}.
                 ClientRequest::SendLauncheAppTime(app, 0, 0, session);
                 out.body = FormatSessionIdReply(static_cast<std::int64_t>(session));
               }});
  r.push_back({http_post, "/sendLauncheAppTime", launch_time_report});
  // Shared by the three sign-in routes; /otp reads only username.
  const body_text username{"username"}, password{"password"}, otp{"otp"};
  const body_bool remember{"isRememberMe"}, automatic{"isAutoLogin"};
  r.push_back({http_post, "/login", bus_reply<kLogin>(b, username, password, otp, remember, automatic)});
  r.push_back({http_post, "/otplogin", bus_reply<kLoginWithVerify>(b, username, password, otp, remember, automatic)});
  r.push_back({http_post, "/otp", bus_reply<kSendOtp>(b, username)});

  // Library, settings and download tasks.
  const body_text tag{"tag"};
  r.push_back({http_get, "/tags", bus_reply<kGetTags>(b)});
  r.push_back({http_get, "/tag", bus_reply<kGetTag>(b, query_text{"tag"})});
  r.push_back({http_get, "/appTagsWithoutRecent", bus_reply<kGetAppTagsWithoutRecent>(b)});
  r.push_back({http_post, "/taggingapp", bus_reply<kTagApp>(b, tag, appId)});
  r.push_back({http_post, "/customtaggingapp", bus_reply<kCustomTagApp>(b, tag, appId)});
  r.push_back({http_post, "/untaggingapp", bus_reply<kUntagApp>(b, tag, appId)});
  r.push_back({http_get, "/manifest", bus_reply<kGetManifest>(b, query_uint64{"appId"})});
  r.push_back({http_post, "/manifest", bus_reply<kSetManifest>(b, whole_body{})});
  r.push_back({http_get, "/appstore", bus_reply<kGetAppStoreUrl>(b, query_uint64{"id"})});
  r.push_back({http_get, "/app", [&b](const http_request& request, http_response& out) {
                 // /app and /forceapp differ only in the bool sent with the id: false here, true
                 // for /forceapp.
                 out.body = bus::call<kGetApp>(b, route_values(request).query_uint64("id"), false);
               }});
  r.push_back({http_get, "/forceapp", [&b](const http_request& request, http_response& out) {
                 out.body = bus::call<kGetApp>(b, route_values(request).query_uint64("id"), true);
               }});
  r.push_back({http_get, "/appstatus", bus_reply<kGetAppStatus>(b, query_uint64{"id"})});
  r.push_back({http_get, "/apps", bus_reply<kGetApps>(b)});
  r.push_back({http_post, "/sortfliterapps", bus_reply<kSortFilterApps>(b, body_text{"sortBy"}, body_text{"filter"})});
  r.push_back({http_post, "/runapp", [&b](const http_request& request, http_response& out) {
                 route_values values(request);
                 std::string reply = bus::call<kRunApp>(b, values.body_uint64("id"), sync_flag{}(values));
                 // kRunApp's text serves as both flag and data: empty text gives
                 // {"result":0,"data":}, any other text gives result 1 with that text inserted as
                 // JSON.
                 out.body = FormatResultDataReply(reply.empty() ? 0 : 1, reply);
               }});
  r.push_back({http_post, "/uninstallapp", bus_reply<kUninstallApp>(b, appId)});
  r.push_back({http_post, "/createlink", bus_reply<kCreateLink>(b, appId)});
  r.push_back({http_post, "/clearsettings", bus_post<kClearSettings>(b)});
  r.push_back({http_get, "/settings", bus_reply<kGetSettings>(b)});
  r.push_back({http_post, "/settings", [&b](const http_request& request, http_response& out) {
                 set_settings(b, request, out);
               }});
  r.push_back({http_get, "/applibs", bus_reply<kGetAppLibs>(b)});
  r.push_back({http_post, "/applibs", library_folder_change<kAddAppLib>(b)});
  r.push_back({http_post, "/restorelib", library_folder_change<kRestoreAppLib>(b)});
  r.push_back({http_get, "/appversions", bus_reply<kGetAppVersions>(b, query_uint64{"appId"})});
  r.push_back({http_post, "/task",
               bus_reply<kCreateTask>(b, appId, body_text{"libraryFolder"}, body_text{"version"})});
  r.push_back({http_post, "/reinstall", bus_reply<kReinstallApp>(b, appId)});
  r.push_back({http_post, "/redownload", bus_reply<kRedownload>(b, appId)});
  r.push_back({http_post, "/deltask", bus_reply<kDeleteTask>(b, appId)});
  r.push_back({http_post, "/pausetask", bus_reply<kPauseTask>(b, appId)});
  r.push_back({http_post, "/resumetask", bus_reply<kResumeTask>(b, appId)});
  r.push_back({http_get, "/tasks", bus_reply<kGetTasks>(b)});
  r.push_back({http_post, "/recheckapp", bus_reply<kRecheckApp>(b, appId)});
  r.push_back({http_get, "/recheckapptask", bus_reply<kGetRecheckAppTask>(b, query_uint64{"appId"})});
  r.push_back({http_post, "/repairapp", bus_reply<kRepairApp>(b, appId)});
  r.push_back({http_post, "/bantask", bus_reply<kBanTask>(b, appId)});
  r.push_back({http_post, "/resetdownloadcount", bus_reply<kResetDownloadCount>(b)});
  r.push_back({http_post, "/resetappdownloadcount", bus_reply<kResetAppDownloadCount>(b, appId)});
  r.push_back({http_post, "/clearappdownloadfiles", bus_reply<kClearAppDownloadFiles>(b, appId)});
  r.push_back({http_post, "/preappaction", bus_reply<kPreAppAction>(b, appId)});
  r.push_back({http_get, "/redists", bus_reply<kGetRedists>(b, query_uint64{"appId"})});
  r.push_back({http_post, "/rediststask", bus_reply<kCreateRedistsTask>(b, appId)});
  r.push_back({http_get, "/rediststask", bus_reply<kGetRedistsTask>(b, query_uint64{"appId"})});
  r.push_back({http_post, "/delrediststask", bus_reply<kDeleteRedistsTask>(b, appId)});
  r.push_back({http_post, "/checkappupdate", bus_reply<kCheckAppUpdate>(b, appId)});
  r.push_back({http_post, "/updateapp", bus_reply<kUpdateApp>(b, appId)});
  // A true result gives {"result":1,"data":} and a false one result 0, both with nothing after the
  // colon.
  r.push_back({http_get, "/openappconfig", bus_flag_data<kOpenAppConfig>(b, query_uint64{"appId"})});
  r.push_back({http_get, "/openappdir", bus_flag_data<kOpenAppDir>(b, query_uint64{"appId"})});
  r.push_back({http_get, "/openappsavedir", bus_flag_data<kOpenAppSaveDir>(b, query_uint64{"appId"})});

  // Social, cloud saves, listener and client control.
  const body_uint64 toRavoId{"toRavoId"};
  const body_text content{"content"};
  const query_uint64 queryAppId{"appId"};
  r.push_back({http_get, "/notifications", bus_reply<kGetNotifications>(b)});
  r.push_back({http_post, "/notification", bus_reply<kHandleNotification>(b, body_uint64{"id"}, body_text{"opt"})});
  r.push_back({http_post, "/befriend", bus_result_data<kBefriend>(b, toRavoId, content)});
  r.push_back({http_post, "/remarkname", bus_flag_data<kRemarkName>(b, toRavoId, content)});
  r.push_back({http_post, "/delfriend", bus_flag_data<kDeleteFriend>(b, toRavoId)});
  r.push_back({http_post, "/chatmsg", bus_post<kSendChatMessage>(b, toRavoId, content)});
  r.push_back({http_get, "/cloudarchive", bus_reply<kGetCloudArchive>(b, queryAppId)});
  // These reply {"result":1|0,"data":""}, with quoted empty data, unlike the bus_flag_data routes.
  r.push_back({http_post, "/upcloudarchive", bus_flag_text<kUploadCloudArchive>(b, appId)});
  r.push_back({http_post, "/downcloudarchive", bus_flag_text<kDownloadCloudArchive>(b, appId)});
  r.push_back({http_post, "/restorefromlocal", bus_flag_text<kRestoreFromLocal>(b, appId)});
  r.push_back({http_get, "/cloudarchiveprogress", bus_reply<kGetCloudArchiveProgress>(b, queryAppId)});
  r.push_back({http_get, "/remotestorage", bus_reply<kGetRemoteStorage>(b, queryAppId)});
  r.push_back({http_post, "/remotestorageup", bus_flag_text<kRemoteStorageUp>(b, appId)});
  r.push_back({http_post, "/remotestoragedown", bus_flag_text<kRemoteStorageDown>(b, appId)});
  // Stovra's reports (each with its run's ticket): every one goes to the user
  // interface, an upload that completed also becomes the cloud record (both
  // through the bus); the last report of each app is answered to GET.
  auto last_reports = std::make_shared<progress_reports>();
  // One store per table, shared by this GET and the POST below, which fills it; an app with no
  // report gets an empty body.
  r.push_back({http_get, "/remotestorageprogress", [last_reports](const http_request& request, http_response& out) {
                 out.body = last_reports->last(route_values(request).query_uint64("appId"));
               }});
  r.push_back({http_post, "/remotestorageprogress", storage_progress_route(b, last_reports)});
  // Both join their address member with "port" as text:port before sending it on the bus.
  r.push_back({http_post, "/listener", bus_reply<kAddListener>(b, listener_address{"url"})});
  r.push_back({http_post, "/dellistener", bus_reply<kRemoveListener>(b, listener_address{"listener"})});
  // GET routes that only post a message and reply with an empty body.
  r.push_back({http_get, "/switchuser", bus_post<kSwitchUser>(b)});
  r.push_back({http_get, "/version", bus_reply<kGetVersion>(b)});
  r.push_back({http_get, "/updateclient", bus_post<kUpdateClient>(b)});
  r.push_back({http_get, "/prequit", bus_reply<kPreQuit>(b)});
  r.push_back({http_post, "/oss", storage_credentials_route()});

  // Developer and packaging tools; the local install; the test route.
  r.push_back({http_post, "/builddiff", [&b](const http_request& request, http_response&) {
                 // A fresh PackagingTool on every request; the reply is empty whatever the tool
                 // does.
                 route_values v(request);
                 PackagingTool(b).BuildDiff({v.body_text("folder"), v.body_text("zipFilePath"),
                                             v.body_text("developerPath"), v.body_uint64("appId"),
                                             v.body_int("fromPackageId")});
               }});
  r.push_back({http_post, "/zipfolder", [&b](const http_request& request, http_response&) {
                 route_values v(request);
                 PackagingTool(b).ZipFolder(v.body_text("folder"), v.body_text("zipFilePath"));
               }});
  r.push_back({http_post, "/developerapps", bus_reply<kGetDeveloperApps>(b)});
  // The platform's text on success, an empty body otherwise.
  r.push_back({http_post, "/getpackages", [appId](const http_request& request, http_response& out) {
                 // The request writes its result into out.body through the pointer.
                 ClientRequest::GetPackages(appId(route_values(request)), &out.body);
               }});
  r.push_back({http_post, "/package", [appId](const http_request& request, http_response& out) {
                 ClientRequest::CreatePackage(appId(route_values(request)), request.body, &out.body);
               }});
  r.push_back({http_post, "/delpackage", [appId](const http_request& request, http_response& out) {
                 route_values v(request);
                 ClientRequest::DeletePackage(appId(v), v.body_int("packageId"), &out.body);
               }});
  r.push_back({http_post, "/installappfromlocal",
               bus_reply<kInstallAppFromLocal>(b, appId, body_text{"srcDirectory"}, body_text{"libraryDirectory"})});
  r.push_back({http_post, "/testAppHash", [&b, appId](const http_request& request, http_response&) {
                 // Hashing runs only when InstalledFolder yields a folder for the app; otherwise
                 // nothing happens, and both ways the reply is empty.
                 if (auto folder = PackagingTool::InstalledFolder(appId(route_values(request))))
                   PackagingTool(b).TestAppHash(*folder);
               }});
  r.push_back({http_post, "/test", fixed_reply("")});
  // Runs once all routes are added, so every handler is wrapped, including those that catch
  // bad_any_cast themselves.
  for (auto& one : r) {
    // Labels given above, such as those of the token routes, are kept; the rest fall back to the
    // pattern.
    if (one.label.empty()) one.label = one.pattern;
    one.handler = unavailable_when_unanswered(std::move(one.handler), one.label);
  }
  return r;
}

}  // namespace localapi
