#include "updater/patch_information.h"

#include "foundation/text.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace updater {

namespace {

// Replies are small; anything deeper than this is not a version reply.
constexpr int kMaxDepth = 16;

std::string trim(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  return std::string(first, text.end());
}

// A text member trimmed, an integer member in decimal, anything else "".
std::string text_of(const Json::Value& v) {
  if (v.isString()) return trim(v.asString());
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  return {};
}

// A number, or a text read as atoi reads it; anything else 0.
long long int_of(const Json::Value& v) {
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return static_cast<long long>(v.asUInt64());
  if (v.isString()) return Trel::parse_int32(v.asString());
  return 0;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void fill(const Json::Value& result, int region, PatchInformation& patch) {
  patch.version = text_of(result["version"]);
  patch.whatisnew = text_of(result["whatisnew"]);
  patch.versionType = static_cast<int>(int_of(result["version_type"]));
  const Json::Value& incremental = result["incremental"];
  const Json::Value& full = result[RegionKey(region)];
  patch.valid = false;
  if (!incremental.isObject() || !full.isObject()) return;
  std::string url = text_of(incremental["downloadURL"]);
  std::string checksum = text_of(incremental["checksum"]);
  if (url.empty() || checksum.empty()) {
    url = text_of(full["downloadURL"]);
    checksum = text_of(full["checksum"]);
  }
  patch.downloadURL = url;
  patch.checksum = upper(checksum);
  patch.valid = !url.empty() && !checksum.empty();
}

}  // namespace

const char* RegionKey(int region) {
  switch (region) {
    case 2: return "internation";
    case 3: return "tw";
    case 4: return "english";
    default: return "mainland";
  }
}

int RegionFromArguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return 1;
  const std::string code = Trel::to_lower(args[1]);
  const char* codes[] = {"cn", "hk", "tw", "jp", "kr"};
  for (int i = 0; i < 5; ++i)
    if (code == codes[i]) return i + 1;
  return 0;
}

int ReadPatchReply(const std::string& reply, int region, PatchInformation& patch) {
  if (reply.empty()) return kNoReply;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxDepth;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;  // nested past the stack limit
  }
  if (!parsed || !root.isObject() || root.empty() || !root.isMember("resultCode")) return kUnreadableReply;
  const int code = static_cast<int>(int_of(root["resultCode"]));
  // A "result" of another kind carries no package: nothing to read.
  if (code == 1 && root["result"].isObject()) fill(root["result"], region, patch);
  return code;
}

}  // namespace updater
