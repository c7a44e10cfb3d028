/*
 * Reads the platform's download-control reply into DownloadNodes, keeping only addresses that pass
 * the length, character and scheme checks and cutting lists at fixed limits, and fetches that
 * reply with a signed request. SeedUrl turns a seed server's base address and a task's type into
 * the package's seed address, and AddSources feeds the trackers and those seed addresses to the
 * task's running download through the current kit.
 */
#include "download/download_nodes.h"

#include "download/bit_torrent_downloader.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>

namespace {

bool IsServerUrl(const std::string& url) {
  // An address passes only when it is non-empty, within the length limit, has no byte at or below
  // space nor DEL, and starts with one of the three schemes exactly as written.
  if (url.empty() || url.size() > kMaxUrlLength) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;  // no spaces or control bytes in an address
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("ftp://");
}

std::vector<std::string> ServerUrls(const rapidjson::Value& object) {
  std::vector<std::string> urls;
  for (auto& url : ReadStringArray(object, "urls")) {
    // The cap counts accepted addresses: rejected ones do not use up a slot.
    if (urls.size() == kMaxUrlsPerEntry) break;
    if (IsServerUrl(url)) urls.push_back(std::move(url));
  }
  return urls;
}

// Walks the array member `key` of `source`, at most kMaxServerEntries
// objects, each given to `take`.
template <class Take>
void ForEachEntry(const rapidjson::Value& source, const char* key, Take take) {
  const rapidjson::Value* list = Trel::json::find(source, key);
  if (!list || !list->IsArray()) return;
  std::size_t n = 0;
  for (const auto& entry : list->GetArray()) {
    if (!entry.IsObject()) continue;
    // Non-object elements neither count nor trigger the cut; with 257 objects the first 256 are
    // taken and the 257th logs and stops the walk.
    if (n++ == kMaxServerEntries) {
      Trel::log::warning("download", "download control: more than {} \"{}\" entries, the rest ignored",
                         kMaxServerEntries, key);
      return;
    }
    take(entry);
  }
}

std::set<std::string> AllUrls(const std::map<std::string, std::vector<std::string>>& servers) {
  std::set<std::string> out;
  // A set keeps each address once and sorted, even when several names list it.
  for (const auto& [name, urls] : servers) out.insert(urls.begin(), urls.end());
  return out;
}

}  // namespace

std::set<std::string> DownloadNodes::GetServerSet() const { return AllUrls(http_servers); }

std::set<std::string> DownloadNodes::GetUpdateServers() const {
  auto out = AllUrls(update_http_servers);
  // The update servers fall back to the ordinary server set when no update entry gave any address.
  return out.empty() ? GetServerSet() : out;
}

std::set<std::string> DownloadNodes::GetTempServers(std::uint64_t appId) const {
  auto it = temp_http_servers.find(appId);
  if (it == temp_http_servers.end()) return {};
  // An unknown game yields an empty set rather than the general servers.
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> ReadStringArray(const rapidjson::Value& object, const char* key) {
  std::vector<std::string> out;
  const rapidjson::Value* list = Trel::json::find(object, key);
  if (!list || !list->IsArray()) return out;
  for (const auto& v : list->GetArray())
    if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
  return out;
}

bool ParseDownloadControl(DownloadNodes& nodes, const rapidjson::Value& data) {
  // A static empty object stands in for a missing section, so every read below sees the same
  // result as an object without that key.
  static const rapidjson::Value kNone(rapidjson::kObjectType);
  const rapidjson::Value* speed = Trel::json::find(data, "downloadSpeed");
  nodes.maxDownloadSpeed = Trel::json::get_int(speed ? *speed : kNone, "maxDownloadSpeed");

  const rapidjson::Value* found = Trel::json::find(data, "downloadSource");
  const rapidjson::Value& source = found ? *found : kNone;
  // Ordinary, temporary and tracker lists are replaced on each reply; update servers are not
  // cleared here.
  nodes.http_servers.clear();
  nodes.temp_http_servers.clear();
  nodes.trackers.clear();
  for (auto& t : ReadStringArray(source, "trackers")) {
    if (nodes.trackers.size() == kMaxServerEntries) break;
    if (t.size() <= kMaxUrlLength && (IsServerUrl(t) || t.starts_with("udp://"))) nodes.trackers.push_back(std::move(t));
  }
  ForEachEntry(source, "http_servers", [&](const rapidjson::Value& e) {
    // emplace keeps the first entry of a name or app id when a reply repeats it.
    nodes.http_servers.emplace(Trel::json::get_string(e, "name"), ServerUrls(e));
  });
  ForEachEntry(source, "temp_http_servers", [&](const rapidjson::Value& e) {
    nodes.temp_http_servers.emplace(Trel::json::get_uint64(e, "appId"), ServerUrls(e));
  });
  // Update servers are only ever added to: a name keeps the list it first came with.
  ForEachEntry(source, "update_http_servers", [&](const rapidjson::Value& e) {
    nodes.update_http_servers.emplace(Trel::json::get_string(e, "name"), ServerUrls(e));
  });
  return !nodes.http_servers.empty();
}

bool RequestDownloadServersEx(DownloadNodes& nodes, std::uint64_t appId) {
  bool listed = false;
  ClientRequest::Callbacks callbacks;
  // The callback runs inside the request call and sets listed through the reference; it always
  // answers Success, so the request's own result decides failure.
  callbacks.onSuccess = [&](ClientRequest::Response& r) {
    listed = ParseDownloadControl(nodes, r.data);
    return ClientRequest::ResponseResult::Success;
  };
  auto result = ClientRequest::GetUserSigned(ClientRequest::ApiBaseUrl() + "InfoBox/downloadcontrol",
                                             fmt::format("appId={}", appId), callbacks);
  return result == ClientRequest::ResponseResult::Success && listed;
}

std::string SeedUrl(const std::string& base, const SeedTarget& task) {
  // An installer package uses the base unchanged, whatever its type.
  if (!task.setupExePath.empty()) return base;
  std::string kind;
  // A type 4 task with a source package is a patch; without one it falls under the loose-files
  // path.
  if (task.type == 4 && task.fromPackageId != 0)
    kind = "patch";
  else if (task.type == 0 || task.type == 1 || task.type == 4 || task.type == 6)
    kind = task.postfix.empty() ? "unpackaged" : "unpackaged_" + task.postfix;
  else if (task.type == 5)
    kind = "7zip";
  else
    return {};
  std::string trimmed = base;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return fmt::format("{}/apps/{}/{}/{}/", trimmed, task.appId, task.packageId, kind);
}

void AddSources(const DownloadNodes& nodes, BitTorrentDownLoader& download, const SeedTarget& task) {
  auto kit = bt::current_kit();
  // Nothing is added when there is no kit or the download has not started, since there is no
  // handle to add to.
  if (!kit || !download.IsStarted()) return;
  const bt::KitHandle h = download.GetHandle();
  for (const auto& tracker : nodes.trackers) kit->AddTracker(h, tracker);
  auto add = [&](const std::set<std::string>& bases) {
    for (const auto& base : bases)
      if (auto url = SeedUrl(base, task); !url.empty()) kit->AddHttpSource(h, url);
  };
  add(task.seedServers);
  // An installer package takes the task's own seed addresses only.
  if (task.setupExePath.empty()) add(nodes.GetTempServers(task.appId));
}
