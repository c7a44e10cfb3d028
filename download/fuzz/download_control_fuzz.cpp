// The download-control reply comes from the platform and names the
// trackers and seed servers every download uses: whatever its bytes and
// nesting, reading it must not crash and must keep the lists within their
// bounds, twice in a row as on a refresh.

#include "download/download_nodes.h"
#include "foundation/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void CheckList(const std::vector<std::string>& urls) {
  if (urls.size() > kMaxUrlsPerEntry) std::abort();
  for (const auto& u : urls)
    if (u.size() > kMaxUrlLength) std::abort();
}

template <class Map>
void CheckServers(const Map& servers) {
  if (servers.size() > kMaxServerEntries) std::abort();
  for (const auto& [key, urls] : servers) CheckList(urls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rapidjson::Document doc;
  if (Trel::json::parse(doc, text) != Trel::json::parse_error::none) return 0;
  // The whole reply ({"resultCode":1,"result":{...}}) or its result alone.
  const rapidjson::Value* result = Trel::json::find(doc, "result");
  const rapidjson::Value& reply = result ? *result : doc;
  DownloadNodes nodes;
  for (int round = 0; round < 2; ++round) {
    const bool listed = ParseDownloadControl(nodes, reply);
    if (listed != !nodes.http_servers.empty()) std::abort();
    if (nodes.trackers.size() > kMaxServerEntries) std::abort();
    for (const auto& t : nodes.trackers)
      if (t.size() > kMaxUrlLength) std::abort();
    CheckServers(nodes.http_servers);
    CheckServers(nodes.temp_http_servers);
    if (round == 0) CheckServers(nodes.update_http_servers);
  }
  SeedTarget target;
  target.appId = 123;
  target.packageId = 456;
  for (const auto& base : nodes.GetServerSet()) (void)SeedUrl(base, target);
  (void)nodes.GetUpdateServers();
  (void)nodes.GetTempServers(123);
  return 0;
}
