#pragma once
// Records that the platform requests fill: a game package, a runtime
// prerequisite and a play-time record. They hold the fields these requests
// write; the game library and the download engine build on them (the download
// engine's task record, DownloadTaskInfo, is a package record with its
// download state).

#include <cstdint>
#include <string>
#include <vector>

// One game package, filled from one package object of the platform. The
// names in the comments are the task database's keys.
struct PackageRecord {
  std::uint64_t appId = 0;
  std::int64_t packageId = 0;                // "packageId"
  std::string projectName;                   // "projectName"
  std::string name;                          // "name"
  std::string torrentUrl;
  std::string p7zTorrentUrl;
  std::string patchTorrentUrl;
  std::string iconUrl;                       // "iconUrl"
  std::string hCoverUrl;                     // "hCoverUrl"
  std::string vCoverUrl;                     // "vCoverUrl"
  std::string setupExePath;                  // "setupExePath", relative to the install folder, "/" separated
  std::string version;                       // "version"
  std::int64_t lastUpdatedTime = 0;          // "lastUpdatedTime"
  std::int32_t packageSizeMB = 0;            // "packageSizeMB"
  std::int32_t installDiskSpaceMB = 0;       // "installDiskSpaceMB"
  std::string downloadTorrentURL;            // "downloadTorrentURL"
  std::int32_t type = 0;                     // "type": 0 torrent package, 5 7z package
  std::int64_t fromPackageId = 0;            // the package a patch starts from
  bool isSelfUpdate = false;
  std::int32_t autoUpdateBehavior = 0;       // self-update kind, 0 to 3
  std::string password;                      // "password" (archive password)
  std::string postfix;
};

// One runtime prerequisite of a game.
struct AppRedist {
  std::uint64_t id = 2147483647;
  std::string name;
  std::string disc;
  std::string fileUrl;
  std::string englishName;
  std::string parameters;
  std::vector<std::string> guids;
  std::string md5;
  std::int32_t size = 0;
};

// A user's play-time state for one game.
struct AntiAddictionInfo {
  std::uint64_t ravoId = 0;
  std::uint64_t appId = 0;
  std::int32_t age = 0;                 // -1: identity not verified
  std::int64_t currentTime = 0;         // platform's Unix time
  std::string currentDate;              // YYYY-MM-DD
  std::int32_t currentHour = 0;
  bool isHoliday = false;
  std::int32_t dailyLimitPlayTime = 0;
  std::int32_t remainPlayTime = 0;
  std::int32_t playedTime = 0;
  std::int32_t ageLevel = 0;            // 1 adult, 2 16-17, 3 not verified, 4 under 8, 5 8-15
};
