#pragma once
// The app JSON object: the user interface's view of one game record, in a
// fixed key order that the user-interface program reads:
//   id, name, torrentURL, iconUrl, backgroundUrl, hCoverUrl, vCoverUrl,
//   storeUrl, officialWebsiteUrl, bbsUrl, version, packageId, packageSizeMB,
//   installDiskSpaceMB, cloudArchiveAuthority, chargingMethod, status,
//   statusText, isWebGame, realRunExe, configExePath, pinyin, firstLetter
// "name" and "realRunExe" are percent-encoded UTF-8 ("+" for a blank,
// upper-case hex); every text is JSON-escaped by the writer.

#include "library/app_information.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>

using AppJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the object into a larger document; nothing for a null record or
// one without a name. Asking whether it is a web game sets a web game's
// status to installed, as it always did.
void WriteAppInformationJson(const std::shared_ptr<AppInformation>& app, AppJsonWriter& writer);

// The object as text; "" for a null record or one without a name.
std::string AppInformationToJson(const std::shared_ptr<AppInformation>& app);

// The members (no braces) of the refund answer:
//   "app":<app JSON>,"isAppRunning":0|1,"isDownloading":0|1,"orderId":"<id>"
std::string FormatAppStateMembers(const std::string& appJson, bool isAppRunning, bool isDownloading,
                                  const std::string& orderId);
