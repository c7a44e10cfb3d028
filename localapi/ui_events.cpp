// The user-interface events: for each event message the station hears, the
// push route and the body the UI program parses. The routes and bodies are
// its contract, spelling included; texts placed between quotes are JSON-
// escaped, which leaves every ordinary text byte for byte as it was.

#include <fmt/format.h>

#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "localapi/broadcast_station.h"
#include "proto/chat_cpp/chat.pb.h"

namespace {

using Trel::json::escape;
using ull = unsigned long long;
using persona = std::shared_ptr<chat::PersonaInformation>;

// A JSON text from outside placed unquoted: kept as it is when it is JSON,
// else carried as a JSON string so that the push stays parsable.
std::string json_or_string(const std::string& text) {
  // The text is returned unchanged when it parses as JSON, and is otherwise escaped and quoted.
  // For example, {"done":3} passes through as it is, while abc becomes "abc".
  if (Trel::json_document(text).parsed()) return text;
  return "\"" + escape(text) + "\"";
}

}  // namespace

// Every subscription is registered under the name "broadcast". A handler does one of three things:
// it pushes a finished body at once, it hands enqueue a producer that builds the body later, or it
// gives app_event the id and a function that builds the body from the app's text. Each such
// function places that app text unquoted, as JSON.
void broadcast_station::subscribe_events() {
  namespace bus = Trel::bus;
  const std::string me = "broadcast";
  auto& b = bus_;

  bus::subscribe<kChatMessage>(b, [this](std::shared_ptr<chat::UserChatMessage> message, persona from) {
    // When missing reports the chat component absent, the event is dropped. The three chat routes
    // share the told_chat_ flag.
    if (missing(parts_.chat, told_chat_, "chat component", "/chatmsg")) return;
    broadcast("/chatmsg", parts_.chat->chat_message_json(std::move(message), std::move(from)));
  }, me);
  bus::subscribe<kPushNotification>(b, [this](std::shared_ptr<chat::PushNotificationMessage> note, persona from) {
    if (missing(parts_.chat, told_chat_, "chat component", "/notify")) return;
    // The converter looks the app up itself; it may ask the platform, so it runs on the push sequence.
    const std::size_t bytes = note ? note->summary().size() + note->url().size() + note->content().size() : 0;
    // note and from are moved into the producer, so both live until it runs.
    enqueue("/notify", [this, note = std::move(note), from = std::move(from)]() -> std::optional<std::string> {
      auto body = parts_.chat->notification_json(note, from);
      // An empty converter result becomes no body. The /friendfeed producer differs: it returns
      // feed_json's result as it is.
      if (body.empty()) return std::nullopt;
      return body;
    }, bytes);
  }, me);
  bus::subscribe<kFriendFeed>(b, [this](std::shared_ptr<chat::UserFeedMessage> feed, persona from) {
    if (missing(parts_.chat, told_chat_, "chat component", "/friendfeed")) return;
    const std::size_t bytes = feed ? feed->param().size() : 0;
    enqueue("/friendfeed", [this, feed = std::move(feed), from = std::move(from)]() -> std::optional<std::string> {
      return parts_.chat->feed_json(feed, from);
    }, bytes);
  }, me);
  bus::subscribe<kAppUpdateFinish>(b, [this](ull id, std::string result, std::string log,
                                             std::shared_ptr<DownloadTaskInfo>) {
    // result and log go between quotes, so they are escaped once, when captured. The app text is
    // placed raw.
    app_event("/appUpdateFinish", id, [result = escape(result), log = escape(log)](const std::string& app) {
      // Doubled braces are fmt's literal braces. For example, app {"id":7}, result ok and an empty
      // log give {"app":{"id":7},"resultCode":"ok","errorLog":"","notifyType":103}.
      return fmt::format(R"({{"app":{},"resultCode":"{}","errorLog":"{}","notifyType":{}}})", app, result, log, 103);
    });
  }, me);
  // The string argument is ignored. The error number is placed unquoted.
  bus::subscribe<kInstallAppFinish>(b, [this](ull id, std::string, int error) {
    app_event("/installAppFinish", id, [error](const std::string& app) {
      return fmt::format(R"({{"app":{},"error_code":{},"notifyType":{}}})", app, error, 100);
    });
  }, me);
  bus::subscribe<kUninstallAppFinish>(b, [this](ull id) {
    app_event("/unInstallAppFinish", id, [](const std::string& app) { return R"({"app":)" + app + "}"; });
  }, me);
  bus::subscribe<kRecheckAppResult>(b, [this](std::shared_ptr<DownloadTaskInfo> task) {
    if (missing(parts_.tasks, told_tasks_, "download engine", "/recheckAppResult")) return;
    broadcast("/recheckAppResult", parts_.tasks->task_json(task));
  }, me);
  bus::subscribe<kClientUpdateReady>(b, [this](std::string version, std::string whatIsNew) {
    // version is JSON-escaped, but whatIsNew is URL-encoded instead, so the UI receives it
    // percent-encoded.
    broadcast("/clientUpdateReady", fmt::format(R"({{"version":"{}","whatIsNew":"{}","isUpdateReady":true}})",
                                                escape(version), Trel::url_encode(whatIsNew)));
  }, me);
  // route points to a string literal, so it stays valid for as long as the returned handler lives.
  auto app_only = [this](const char* route) {
    return [this, route](ull id) {
      app_event(route, id, [](const std::string& app) { return R"({"app":)" + app + "}"; });
    };
  };
  // kAppStart carries a second, long long value, which this wrapper drops so that the id-only
  // handler fits.
  bus::subscribe<kAppStart>(b, [app = app_only("/appStart")](ull id, long long) { app(id); }, me);
  bus::subscribe<kAppQuit>(b, app_only("/appQuit"), me);
  bus::subscribe<kAppExitsAbnormally>(b, [this](ull id, int code) {
    app_event("/appExitsAbnormally", id, [code](const std::string& app) {
      // The key order and the blank after the comma are part of the contract.
      return fmt::format(R"({{"exitCode":{}, "app":{}}})", code, app);
    });
  }, me);
  // One handler serves two events. state is placed unquoted and unescaped, so it must already be
  // JSON.
  auto anti_addiction = [this](ull id, std::string state) {
    app_event("/antiAddiction", id, [state = std::move(state)](const std::string& app) {
      return fmt::format(R"({{"app":{},"antiAddiction":{}}})", app, state);
    });
  };
  bus::subscribe<kAntiAddiction>(b, anti_addiction, me);
  bus::subscribe<kAntiAddictionUnhealthyTime>(b, anti_addiction, me);
  bus::subscribe<kAntiAddictionTimeOver>(b, [](ull, std::string) {}, me);  // heard, never pushed
  bus::subscribe<kCloudArchiveTaskResult>(b, [this](ull id, std::string status) {
    app_event("/cloudArchiveTaskResult", id, [status = escape(status)](const std::string& app) {
      return fmt::format(R"({{"app":{},"status":"{}"}})", app, status);
    });
  }, me);
  bus::subscribe<kRemoteStorageProgress>(b, [this](ull id, std::string task) {
    // A task text that is not JSON is sent as a string, so the push still parses.
    app_event("/remoteStorageTaskProcess", id, [task = json_or_string(task)](const std::string& app) {
      return fmt::format(R"({{"app":{},"task":{}}})", app, task);
    });
  }, me);
  bus::subscribe<kCommandLine>(b, [this](RavoMessage command, ull id) { broadcast_cmdline(command, id); }, me);
  bus::subscribe<kOpenWebGame>(b, app_only("/openwebgame"), me);
  auto text_as_body = [this](const char* route) {
    // The event's text becomes the whole body, with no escaping.
    return [this, route](std::string text) { broadcast(route, std::move(text)); };
  };
  bus::subscribe<kRelogin>(b, text_as_body("/relogin"), me);
  bus::subscribe<kOpenUri>(b, text_as_body("/openuri"), me);
  bus::subscribe<kNewWindow>(b, text_as_body("/newwindow"), me);
  bus::subscribe<kRefundResponse>(b, text_as_body("/refundresponse"), me);
  bus::subscribe<kZipFileFinish>(b, text_as_body("/zipfilefinish"), me);
  bus::subscribe<kAppClassificationChanged>(b, [this](std::string action, std::string tag, ull id, int index) {
    app_event("/appclassificationchanged", id,
              [action = escape(action), tag = escape(tag), index](const std::string& app) {
                return fmt::format(R"({{"tagAction":"{}","tag":"{}","insertIndex":{},"app":{}}})", action, tag,
                                   index, app);
              });
  }, me);
  auto app_as_body = [this](const char* route) {
    // The body is the app's JSON and nothing else.
    return [this, route](ull id) { app_event(route, id, [](const std::string& app) { return app; }); };
  };
  bus::subscribe<kUploadPackage>(b, app_as_body("/uploadpackage"), me);
  bus::subscribe<kInstallLocal>(b, app_as_body("/installlocal"), me);
  bus::subscribe<kCreateUpdateTask>(b, [this](ull id, int result, std::string text) {
    // text is escaped and sent under the key "s".
    app_event("/createupdatetask", id, [result, text = escape(text)](const std::string& app) {
      return fmt::format(R"({{"app":{},"resultCode":{},"s":"{}"}})", app, result, text);
    });
  }, me);
}
