#pragma once
// The download servers the platform names for games: trackers and HTTP seed
// servers, fetched with the download-control request, and how a task's seed
// addresses are built from them.

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class BitTorrentDownLoader;

struct DownloadNodes {
  std::vector<std::string> trackers;
  std::map<std::string, std::vector<std::string>> http_servers;         // name -> base addresses
  std::map<std::string, std::vector<std::string>> update_http_servers;  // name -> base addresses
  std::map<std::uint64_t, std::vector<std::string>> temp_http_servers;  // app id -> base addresses
  std::int32_t maxDownloadSpeed = 0;  // KB/s; the kit's download ceiling

  // Every http_servers address, sorted, each once.
  std::set<std::string> GetServerSet() const;
  // Every update_http_servers address; GetServerSet when there is none.
  std::set<std::string> GetUpdateServers() const;
  // The extra seed servers of one game; empty when it has none.
  std::set<std::string> GetTempServers(std::uint64_t appId) const;
};

// The platform's download-control reply limits: lists longer than these are
// cut (the rest is ignored and logged), addresses longer than kMaxUrlLength
// and addresses that are not http, https or ftp are skipped.
inline constexpr std::size_t kMaxServerEntries = 256;
inline constexpr std::size_t kMaxUrlsPerEntry = 64;
inline constexpr std::size_t kMaxUrlLength = 2048;

// The string elements of the array member `key`, in order; empty when the
// member is missing or not an array.
std::vector<std::string> ReadStringArray(const rapidjson::Value& object, const char* key);

// Reads a download-control reply's data object into nodes; true when
// http_servers is not empty afterwards.
bool ParseDownloadControl(DownloadNodes& nodes, const rapidjson::Value& data);

// One signed GET of "InfoBox/downloadcontrol?appId=<appId>"; true when the
// call succeeded and listed at least one "http_servers" entry. A failure or
// no reply leaves nodes as they were.
bool RequestDownloadServersEx(DownloadNodes& nodes, std::uint64_t appId);

// What AddSources reads of a task (the task record fills it).
struct SeedTarget {
  std::uint64_t appId = 0;
  std::int64_t packageId = 0;
  std::int32_t type = 0;            // task type: 0, 1, 4, 6 loose files, 5 7z archive
  std::int64_t fromPackageId = 0;   // non-zero on a patch (type 4)
  std::string postfix;
  std::string setupExePath;         // non-empty: an installer package
  std::set<std::string> seedServers;
};

// The seed address of one base address for a task: the base without one
// trailing "/", then the package's path; the base unchanged for an installer
// package; "" when the task's type has no seed path.
std::string SeedUrl(const std::string& base, const SeedTarget& task);

// Adds every tracker and every seed address of the task (its seed servers,
// then the game's temporary servers) to the task's running download. Safe to
// repeat: addresses already there are not added again.
void AddSources(const DownloadNodes& nodes, BitTorrentDownLoader& download, const SeedTarget& task);
