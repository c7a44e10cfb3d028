#pragma once
// The Updater's version query: which client version is current and where its
// package lies, read from the info service's reply.

#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct PatchInformation {
  bool valid = false;  // a download address and a checksum were found
  std::string version;
  int versionType = 0;  // 1: a forced update
  std::string whatisnew;
  std::string checksum;  // upper case
  std::string downloadURL;
};

// Reply codes beside the service's own "resultCode".
inline constexpr int kNoReply = -1;
inline constexpr int kUnreadableReply = 2147483647;

// The package entry of a region number: 1 "mainland", 2 "internation",
// 3 "tw", 4 "english", any other "mainland".
const char* RegionKey(int region);

// The region of the command line (args[0] is the program): none 1; the first
// argument without letter case "CN" 1, "HK" 2, "TW" 3, "JP" 4, "KR" 5; any
// other text 0.
int RegionFromArguments(const std::vector<std::string>& args);

// Reads the reply into `patch` and returns its code: 1 with "result" read,
// kNoReply for an empty reply, kUnreadableReply when it is not a JSON object
// with "resultCode", else the code. The record is filled only on 1.
int ReadPatchReply(const std::string& reply, int region, PatchInformation& patch);

}  // namespace updater
