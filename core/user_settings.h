#pragma once
// The user's preferences and game library folders, as kept in setting.json.

#include <cstdint>
#include <string>
#include <vector>

struct UserSettings {
  std::string userName;
  std::string passWord;  // clear text in memory; protected in the file
  bool isRemeberMe = false;
  bool isAutoLogin = false;
  int onClickCloseButton = 2;  // 0, 1 or 2
  int onRunApp = 1;            // 0 or 1
  bool isAutoRun = false;
  bool isRemindMeQuit = false;
  std::vector<std::string> libraryFolders;  // "downloadPath"; each ends in "/"
  int speedLimit = 8192;                    // download limit, KB/s
  int uploadLimit = 0;
  bool isSpeedLimit = true;
  bool isUploadLimit = false;
  int defaultPathIndex = 0;
  bool customTempDownloadPath = false;
  std::string tempDownloadPath;
  std::string screenshotpath;
  std::string capturehotkey;
  std::string startrechotkey;
  std::string stoprechotkey;
  int width = 0;
  int height = 0;
  int behavior = 0;  // update behaviour, 0 to 3
  std::string skip;  // skipped client version
  std::string language;
  std::string region;
  int startupType = 0;  // 0 or 1

  bool operator==(const UserSettings&) const = default;
};

// The account part that a log-in and a restart write.
struct AccountRecord {
  std::string userName;
  std::string passWord;
  bool isRemeberMe = false;
  bool isAutoLogin = false;
};
