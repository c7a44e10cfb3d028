#include "updater/patch_information.h"

#include "foundation/text.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace updater {

namespace {

// Replies are small; a value nested deeper than this (the root is level 1) is
// not a version reply.
constexpr int kMaxDepth = 16;

// The info service's replies have been read leniently: comments, trailing
// commas, text after the reply, a byte order mark and raw control characters
// inside texts all pass. The reading stays so; it never recurses.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseCommentsFlag |
                                 rapidjson::kParseTrailingCommasFlag | rapidjson::kParseStopWhenDoneFlag;

// The reply with control characters inside its texts escaped, which the
// strict parser would refuse. Comments are passed over: a quote in one opens
// no text.
std::string escape_raw_controls(std::string_view reply) {
  static constexpr char hex[] = "0123456789abcdef";
  enum class at { value, text, text_escape, line_comment, block_comment } state = at::value;
  std::string out;
  out.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const char c = reply[i];
    const char next = i + 1 < reply.size() ? reply[i + 1] : '\0';
    switch (state) {
      case at::value:
        if (c == '"') state = at::text;
        if (c == '/' && next == '/') state = at::line_comment;
        if (c == '/' && next == '*') {
          out += "/*";
          ++i;
          state = at::block_comment;
          continue;
        }
        break;
      case at::text:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[c & 0xF];
          continue;
        }
        if (c == '\\') state = at::text_escape;
        if (c == '"') state = at::value;
        break;
      case at::text_escape: state = at::text; break;
      case at::line_comment:
        if (c == '\n') state = at::value;
        break;
      case at::block_comment:
        if (c == '*' && next == '/') {
          out += "*/";
          ++i;
          state = at::value;
          continue;
        }
        break;
    }
    out += c;
  }
  return out;
}

// Whether some value lies deeper than kMaxDepth; walked without recursion.
bool nests_too_deep(const rapidjson::Value& root) {
  std::vector<std::pair<const rapidjson::Value*, int>> open{{&root, 1}};
  while (!open.empty()) {
    const auto [v, depth] = open.back();
    open.pop_back();
    if (depth > kMaxDepth) return true;
    if (v->IsObject()) {
      for (const auto& m : v->GetObject()) open.emplace_back(&m.value, depth + 1);
    } else if (v->IsArray()) {
      for (const auto& e : v->GetArray()) open.emplace_back(&e, depth + 1);
    }
  }
  return false;
}

// The member of that name, the last one when the name comes twice (as the
// reply has always been read); null when none or `object` is not an object.
const rapidjson::Value* member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const rapidjson::Value* found = nullptr;
  for (const auto& m : object.GetObject())
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) found = &m.value;
  return found;
}

std::string trim(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  return std::string(first, text.end());
}

// A whole number in a floating-point value counts as an integer.
bool whole(double d) { return std::modf(d, &d) == 0.0; }
bool is_int64(const rapidjson::Value& v) {
  if (v.IsInt64()) return true;
  if (!v.IsDouble()) return false;
  const double d = v.GetDouble();
  return d >= -9223372036854775808.0 && d < 9223372036854775807.0 && whole(d);
}
bool is_uint64(const rapidjson::Value& v) {
  if (v.IsUint64()) return true;
  if (!v.IsDouble()) return false;
  const double d = v.GetDouble();
  return d >= 0 && d < 18446744073709551615.0 && whole(d);
}
std::int64_t as_int64(const rapidjson::Value& v) {
  return v.IsInt64() ? v.GetInt64() : static_cast<std::int64_t>(v.GetDouble());
}
std::uint64_t as_uint64(const rapidjson::Value& v) {
  return v.IsUint64() ? v.GetUint64() : static_cast<std::uint64_t>(v.GetDouble());
}

// A text member trimmed, an integer member in decimal, anything else "".
std::string text_of(const rapidjson::Value* v) {
  if (!v) return {};
  if (v->IsString()) return trim(std::string(v->GetString(), v->GetStringLength()));
  if (is_int64(*v)) return std::to_string(as_int64(*v));
  if (is_uint64(*v)) return std::to_string(as_uint64(*v));
  return {};
}

// A number, or a text read as atoi reads it; anything else 0.
long long int_of(const rapidjson::Value* v) {
  if (!v) return 0;
  if (is_int64(*v)) return as_int64(*v);
  if (is_uint64(*v)) return static_cast<long long>(as_uint64(*v));
  if (v->IsString()) return Trel::parse_int32(std::string(v->GetString(), v->GetStringLength()));
  return 0;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void fill(const rapidjson::Value& result, int region, PatchInformation& patch) {
  patch.version = text_of(member(result, "version"));
  patch.whatisnew = text_of(member(result, "whatisnew"));
  patch.versionType = static_cast<int>(int_of(member(result, "version_type")));
  const rapidjson::Value* incremental = member(result, "incremental");
  const rapidjson::Value* full = member(result, RegionKey(region));
  patch.valid = false;
  if (!incremental || !incremental->IsObject() || !full || !full->IsObject()) return;
  std::string url = text_of(member(*incremental, "downloadURL"));
  std::string checksum = text_of(member(*incremental, "checksum"));
  if (url.empty() || checksum.empty()) {
    url = text_of(member(*full, "downloadURL"));
    checksum = text_of(member(*full, "checksum"));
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
  std::string_view text = reply;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string escaped = escape_raw_controls(text);
  rapidjson::Document root;
  root.Parse<kParseFlags>(escaped.data(), escaped.size());
  if (root.HasParseError() || !root.IsObject() || root.ObjectEmpty() || nests_too_deep(root)) return kUnreadableReply;
  const rapidjson::Value* code_value = member(root, "resultCode");
  if (!code_value) return kUnreadableReply;
  const int code = static_cast<int>(int_of(code_value));
  // A "result" of another kind carries no package: nothing to read.
  const rapidjson::Value* result = member(root, "result");
  if (code == 1 && result && result->IsObject()) fill(*result, region, patch);
  return code;
}

}  // namespace updater
