#pragma once
// Every key a deployment may set in ravo.json, with its type, its default and
// what it sets: one declared list, read by the code through these constants
// (Trel::deployment::get) and shown in the README's table, which a test keeps
// equal to it. A key in ravo.json that is not declared here is logged as
// unknown when the file is read; a declared key set to a value of another type
// or outside its limits stops the program that reads the file.
//
// The defaults point every address at the fake platform on this machine, so
// that nothing run from a build tree sends traffic elsewhere; the built-in
// tokens and keys are stand-ins that a real deployment replaces.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Trel {

// The values a deployment may give a key beyond its type. Integers: from
// `low` to `high`. Numbers: above `above`, at most `at_most`. Texts: one of
// `choices` when there are any.
template <class T>
struct key_limits {};
template <>
struct key_limits<std::int64_t> {
  std::int64_t low = INT64_MIN;
  std::int64_t high = INT64_MAX;
};
template <>
struct key_limits<double> {
  double above = -1e308;
  double at_most = 1e308;
};
template <>
struct key_limits<std::string_view> {
  std::span<const std::string_view> choices;
};

template <class T>
struct deployment_key {
  std::string_view name;
  T fallback;
  std::string_view description;  // one line
  bool secret = false;           // a token or key: its built-in value is not shown
  key_limits<T> valid{};
};

namespace keys {

using text = deployment_key<std::string_view>;
using integer = deployment_key<std::int64_t>;
using number = deployment_key<double>;
using flag = deployment_key<bool>;

// Time and the local API.
inline constexpr number TimeScale{.name = "TimeScale",
                                  .fallback = 1.0,
                                  .description = "multiplies every interval of the system (ticks, retries, time-outs)",
                                  .valid = {.above = 0, .at_most = 1000}};
inline constexpr integer LocalApiPort{.name = "LocalApiPort",
                                      .fallback = 5222,
                                      .description = "port of the local HTTP API on the loopback address",
                                      .valid = {1, 65535}};
inline constexpr text LocalApiAccessCode{"LocalApiAccessCode", "QWMZRTHKPLBXNEVCDYFGUJSAOIWTQRMZKPLHXBVNE",
                                         "code in the local API paths that give out the signed-in user", true};
inline constexpr text LocalApiTokenAccessCode{"LocalApiTokenAccessCode", "ZPLXKMQWNVBRTEYCUHGJDFSAIOMKQPWZLXNRVBTYE",
                                              "code in the local API path that gives out the user's token", true};
inline constexpr text LocalApiAllowedOrigin{"LocalApiAllowedOrigin", "",
                                            "the one browser Origin the local API accepts (the platform's web site)"};

// The platform's services.
inline constexpr text CaBundle{"CaBundle", "", "PEM file of the certificate authorities HTTPS trusts; empty: the system's"};
inline constexpr text ApiBaseUrl{"ApiBaseUrl", "https://localhost:18443/", "platform web API base address, ending in /"};
inline constexpr text ApiRelayBaseUrl{"ApiRelayBaseUrl", "https://localhost:18443", "relay of the platform web API"};
inline constexpr text InfoServiceUrl{"InfoServiceUrl", "https://localhost:18443", "information service"};
inline constexpr text AchievementServiceUrl{"AchievementServiceUrl", "https://localhost:18443",
                                            "information service that keeps achievements and game time"};
inline constexpr text AccountServiceUrl{"AccountServiceUrl", "https://localhost:18443", "account service"};
inline constexpr text FallbackApiBaseUrl{"FallbackApiBaseUrl", "https://localhost:18443/",
                                         "platform web API base taken when the first one refuses a log-in, ending in /"};
inline constexpr text MemberServiceUrl{"MemberServiceUrl", "https://localhost:18443", "member information service"};
inline constexpr integer TokenRefreshInterval{
    .name = "TokenRefreshInterval",
    .fallback = 6000,
    .description = "seconds between refreshes of the login token and machine code (times TimeScale)",
    .valid = {1, 31'536'000}};
inline constexpr text StatisticsServiceUrl{"StatisticsServiceUrl", "https://localhost:18443/gather.ashx",
                                           "the statistics endpoint, its path included"};
inline constexpr text PackageDownloadUrl{"PackageDownloadUrl", "http://localhost:18080",
                                         "scheme and host that package and torrent addresses are completed with"};
inline constexpr text ServiceDomain{"ServiceDomain", "localhost", "the platform's domain"};
inline constexpr text ChatDiscoveryHostLabel{"ChatDiscoveryHostLabel", "chat",
                                             "host label of the chat server's discovery service under ServiceDomain"};
inline constexpr text ChatDiscoveryBaseUrl{"ChatDiscoveryBaseUrl", "",
                                           "chat server discovery base address; empty: https://<ChatDiscoveryHostLabel>.<ServiceDomain>/api"};
inline constexpr text WebSiteUrl{"WebSiteUrl", "https://localhost:18443/", "the platform's web site"};

// The platform's fixed tokens and keys.
inline constexpr text SystemToken{"SystemToken", "5f2b8c1e9a7d4e6f8b0c3a1d2e4f6a8b9c0d1e2f",
                                  "token of the requests signed by the system", true};
inline constexpr text RequestCipherKey{"RequestCipherKey", "rv8Key01", "DES key of enciphered request fields", true};
inline constexpr text RequestCipherIv{"RequestCipherIv", "rv8Iv_02", "DES initial vector of enciphered request fields",
                                      true};
inline constexpr text RestartToken{"RestartToken", "7C1E5A0D93B84F62A5D0E18B3C47F926",
                                   "parameter of the program that restarts the client core", true};

// Cloud saves.
inline constexpr text DocumentServiceUrl{"DocumentServiceUrl", "http://localhost:65421",
                                         "document service that keeps save-data backups (upload.aspx, download.aspx)"};
inline constexpr integer ObjectStoreAllowHttp{
    .name = "ObjectStoreAllowHttp",
    .fallback = 0,
    .description = "1 lets the cloud-save transfer reach a plain-HTTP storage endpoint (tests only)",
    .valid = {0, 1}};

// Installing.
inline constexpr text SevenZipPath{"SevenZipPath", "/usr/bin/7zz", "the 7-Zip console that unpacks 7z game packages"};
inline constexpr text ProgramFilesX86Folder{"ProgramFilesX86Folder", "",
                                            "folder standing for Program Files (x86): no installer runs in a download folder below it"};

// The BitTorrent kit and the download proxy.
inline constexpr text BtListenInterface{"BtListenInterface", "0.0.0.0", "address the BitTorrent kit accepts peers on"};
inline constexpr integer BtListenPort{.name = "BtListenPort",
                                      .fallback = 0,
                                      .description = "port the BitTorrent kit accepts peers on; 0: a free one",
                                      .valid = {0, 65535}};
inline constexpr flag BtEnableDht{"BtEnableDht", false, "lets the BitTorrent kit look for peers in the DHT"};
inline constexpr flag BtEnableLocalDiscovery{"BtEnableLocalDiscovery", false,
                                             "lets the BitTorrent kit look for peers on the local network"};
inline constexpr flag BtEnablePortMapping{"BtEnablePortMapping", false,
                                          "lets the BitTorrent kit open its port on the router (UPnP, NAT-PMP)"};
inline constexpr flag BtEnableUtp{"BtEnableUtp", false, "lets peers connect over uTP besides TCP"};
inline constexpr integer BtMaxConnections{.name = "BtMaxConnections",
                                          .fallback = 10,
                                          .description = "most connections of the BitTorrent kit at once",
                                          .valid = {1, 65535}};
// The kit counts the queue in bytes of an int.
inline constexpr integer BtDiskCacheMegabytes{.name = "BtDiskCacheMegabytes",
                                              .fallback = 32,
                                              .description = "MiB of downloaded data the BitTorrent kit queues for the disk",
                                              .valid = {1, 1024}};
inline constexpr text DownloadProxyHost{"DownloadProxyHost", "",
                                        "HTTP proxy a stalled download's seeds switch to; empty: none"};
inline constexpr integer DownloadProxyPort{.name = "DownloadProxyPort",
                                           .fallback = 1080,
                                           .description = "port of the download proxy",
                                           .valid = {1, 65535}};
inline constexpr text DownloadProxyUser{"DownloadProxyUser", "", "account name at the download proxy"};
inline constexpr text DownloadProxyPassword{"DownloadProxyPassword", "", "password at the download proxy"};

// The log.
inline constexpr std::string_view kLogLevels[] = {"error", "warning", "info", "debug"};
inline constexpr text LogLevel{.name = "LogLevel",
                               .fallback = "info",
                               .description = "least important lines the log keeps: error, warning, info or debug",
                               .valid = {kLogLevels}};
inline constexpr integer LogFileMegabytes{.name = "LogFileMegabytes",
                                          .fallback = 8,
                                          .description = "MiB at which a log file starts afresh, the last three kept as <name>.1 to .3",
                                          .valid = {1, 1024}};
inline constexpr flag LogToStderr{"LogToStderr", false,
                                  "log lines also go to standard error when it is not a terminal"};

}  // namespace keys

// One row of the declared list.
struct deployment_key_info {
  std::string_view name;
  std::string_view type;  // "text", "integer", "number", "flag"
  std::string fallback;   // the default as ravo.json would write it
  std::string_view description;
  bool secret = false;
  key_limits<std::int64_t> integers{};
  key_limits<double> numbers{};
  key_limits<std::string_view> texts{};
};

// The declared keys, in the README's order.
std::span<const deployment_key_info> declared_deployment_keys();
// The declared key of that name (letter case counts); null when none.
const deployment_key_info* find_deployment_key(std::string_view name);
// What a key takes, for messages: "an integer from 1 to 65535", "true or false", ...
std::string expected_value(const deployment_key_info& key);

}  // namespace Trel
