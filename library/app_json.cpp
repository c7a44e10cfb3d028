/*
 * Turns a game record into the user interface's JSON. WriteAppInformationJson streams the members
 * into a caller's writer, so the object can sit inside a larger document, and AppInformationToJson
 * gives it a buffer of its own. FormatAppStateMembers embeds such text unparsed in a state object
 * and returns the members without braces for the caller to splice.
 */
#include "library/app_json.h"

#include "foundation/text.h"
#include "foundation/url.h"

namespace {

void text(AppJsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  // The explicit length keeps a value holding a zero byte from being cut short.
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

void WriteAppInformationJson(const std::shared_ptr<AppInformation>& app, AppJsonWriter& w) {
  if (!app || app->name.empty()) return;
  w.StartObject();
  w.Key("id");
  w.Uint64(app->appId);
  // Only name and realRunExe are converted to UTF-8 and percent-encoded; every other text goes out
  // as stored.
  text(w, "name", Trel::url_encode(Trel::ansi_to_utf8(app->name)));
  text(w, "torrentURL", app->torrentUrl);
  text(w, "iconUrl", app->iconUrl);
  text(w, "backgroundUrl", app->backgroundUrl);
  text(w, "hCoverUrl", app->hCoverUrl);
  text(w, "vCoverUrl", app->vCoverUrl);
  text(w, "storeUrl", app->GetStoreUrl());
  text(w, "officialWebsiteUrl", app->officialWebsiteUrl);
  text(w, "bbsUrl", app->bbsUrl);
  text(w, "version", app->version);
  w.Key("packageId");
  w.Int(app->packageId);
  w.Key("packageSizeMB");
  w.Int64(app->downloadDiskSpaceMB);
  w.Key("installDiskSpaceMB");
  w.Int64(app->installDiskSpaceMB);
  w.Key("cloudArchiveAuthority");
  w.Int(app->cloudArchiveAuthority);
  w.Key("chargingMethod");
  w.Int(app->chargingMethod);
  w.Key("status");
  w.String(AppStatusWord(app->GetStatus()));
  text(w, "statusText", "");
  w.Key("isWebGame");
  w.Bool(app->IsWebGame());
  text(w, "realRunExe", Trel::url_encode(Trel::ansi_to_utf8(app->realRunExePath)));
  text(w, "configExePath", app->configExePath);
  text(w, "pinyin", "");
  text(w, "firstLetter", "");
  w.EndObject();
}

std::string AppInformationToJson(const std::shared_ptr<AppInformation>& app) {
  if (!app || app->name.empty()) return {};
  rapidjson::StringBuffer buffer;
  AppJsonWriter writer(buffer);
  WriteAppInformationJson(app, writer);
  return {buffer.GetString(), buffer.GetSize()};
}

std::string FormatAppStateMembers(const std::string& appJson, bool isAppRunning, bool isDownloading,
                                  const std::string& orderId) {
  rapidjson::StringBuffer buffer;
  AppJsonWriter w(buffer);
  w.StartObject();
  w.Key("app");
  // appJson is inserted as is, without checking, so it must already be one complete JSON object,
  // such as AppInformationToJson's result.
  w.RawValue(appJson.data(), appJson.size(), rapidjson::kObjectType);
  w.Key("isAppRunning");
  w.Int(isAppRunning ? 1 : 0);
  w.Key("isDownloading");
  w.Int(isDownloading ? 1 : 0);
  text(w, "orderId", orderId);
  w.EndObject();
  // The answer is the object's members without its braces.
  std::string members(buffer.GetString(), buffer.GetSize());
  // For example, {"app":{...},"isAppRunning":1,...} becomes "app":{...},"isAppRunning":1,... The
  // object always has members, so the text is always longer than two characters.
  return members.substr(1, members.size() - 2);
}
