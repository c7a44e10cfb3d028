#pragma once
// Every key a deployment may set in ravo.json, with its type, its default and
// what it sets: one declared list, read by the code through these constants
// (Trel::deployment::get) and shown in the README's table, which a test keeps
// equal to it. A key in ravo.json that is not declared here is logged as
// unknown when the file is read.
//
// The defaults point every address at the fake platform on this machine, so
// that nothing run from a build tree sends traffic elsewhere; the built-in
// tokens and keys are stand-ins that a real deployment replaces.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Trel {

template <class T>
struct deployment_key {
  std::string_view name;
  T fallback;
  std::string_view description;  // one line
  bool secret = false;           // a token or key: its built-in value is not shown
};

namespace keys {

using text = deployment_key<std::string_view>;
using integer = deployment_key<std::int64_t>;
using number = deployment_key<double>;
using flag = deployment_key<bool>;

// Time and the local API.
inline constexpr number TimeScale{"TimeScale", 1.0, "multiplies every interval of the system (ticks, retries, time-outs)"};
inline constexpr integer LocalApiPort{"LocalApiPort", 5222, "port of the local HTTP API on the loopback address"};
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
inline constexpr integer TokenRefreshInterval{"TokenRefreshInterval", 6000,
                                              "seconds between refreshes of the login token and machine code (times TimeScale)"};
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
inline constexpr integer ObjectStoreAllowHttp{"ObjectStoreAllowHttp", 0,
                                              "1 lets the cloud-save transfer reach a plain-HTTP storage endpoint (tests only)"};

// Installing.
inline constexpr text SevenZipPath{"SevenZipPath", "/usr/bin/7zz", "the 7-Zip console that unpacks 7z game packages"};
inline constexpr text ProgramFilesX86Folder{"ProgramFilesX86Folder", "",
                                            "folder standing for Program Files (x86): no installer runs in a download folder below it"};

// The BitTorrent kit and the download proxy.
inline constexpr text BtListenInterface{"BtListenInterface", "0.0.0.0", "address the BitTorrent kit accepts peers on"};
inline constexpr integer BtListenPort{"BtListenPort", 0, "port the BitTorrent kit accepts peers on; 0: a free one"};
inline constexpr flag BtEnableDht{"BtEnableDht", false, "lets the BitTorrent kit look for peers in the DHT"};
inline constexpr flag BtEnableLocalDiscovery{"BtEnableLocalDiscovery", false,
                                             "lets the BitTorrent kit look for peers on the local network"};
inline constexpr flag BtEnablePortMapping{"BtEnablePortMapping", false,
                                          "lets the BitTorrent kit open its port on the router (UPnP, NAT-PMP)"};
inline constexpr flag BtEnableUtp{"BtEnableUtp", false, "lets peers connect over uTP besides TCP"};
inline constexpr integer BtMaxConnections{"BtMaxConnections", 10, "most connections of the BitTorrent kit at once"};
inline constexpr integer BtDiskCacheMegabytes{"BtDiskCacheMegabytes", 32,
                                              "MiB of downloaded data the BitTorrent kit queues for the disk"};
inline constexpr text DownloadProxyHost{"DownloadProxyHost", "",
                                        "HTTP proxy a stalled download's seeds switch to; empty: none"};
inline constexpr integer DownloadProxyPort{"DownloadProxyPort", 1080, "port of the download proxy"};
inline constexpr text DownloadProxyUser{"DownloadProxyUser", "", "account name at the download proxy"};
inline constexpr text DownloadProxyPassword{"DownloadProxyPassword", "", "password at the download proxy"};

// The log.
inline constexpr text LogLevel{"LogLevel", "info", "least important lines the log keeps: error, warning, info or debug"};
inline constexpr integer LogFileMegabytes{"LogFileMegabytes", 8,
                                          "MiB at which a log file starts afresh, the last three kept as <name>.1 to .3"};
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
};

// The declared keys, in the README's order.
std::span<const deployment_key_info> declared_deployment_keys();
// The declared key of that name (letter case counts); null when none.
const deployment_key_info* find_deployment_key(std::string_view name);

}  // namespace Trel
