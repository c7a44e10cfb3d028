#include "foundation/deployment_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace Trel {
namespace {

deployment_key_info row(const keys::text& k) {
  return {k.name, "text", std::string(k.fallback), k.description, k.secret};
}
deployment_key_info row(const keys::integer& k) {
  return {k.name, "integer", fmt::format("{}", k.fallback), k.description, k.secret};
}
deployment_key_info row(const keys::number& k) {
  return {k.name, "number", fmt::format("{}", k.fallback), k.description, k.secret};
}
deployment_key_info row(const keys::flag& k) {
  return {k.name, "flag", k.fallback ? "true" : "false", k.description, k.secret};
}

}  // namespace

std::span<const deployment_key_info> declared_deployment_keys() {
  using namespace keys;
  static const std::vector<deployment_key_info> all = {
      row(TimeScale),         row(LocalApiPort),     row(LocalApiAccessCode), row(LocalApiTokenAccessCode),
      row(LocalApiAllowedOrigin), row(CaBundle),     row(ApiBaseUrl),         row(ApiRelayBaseUrl),
      row(InfoServiceUrl),    row(AchievementServiceUrl), row(AccountServiceUrl), row(FallbackApiBaseUrl), row(MemberServiceUrl), row(TokenRefreshInterval),
      row(StatisticsServiceUrl),
      row(PackageDownloadUrl), row(ServiceDomain),
      row(ChatDiscoveryHostLabel), row(ChatDiscoveryBaseUrl), row(WebSiteUrl),  row(SystemToken),        row(RequestCipherKey),
      row(RequestCipherIv),   row(RestartToken),      row(DocumentServiceUrl), row(ObjectStoreAllowHttp), row(SevenZipPath),
      row(ProgramFilesX86Folder),
      row(BtListenInterface), row(BtListenPort), row(BtEnableDht), row(BtEnableLocalDiscovery), row(BtEnablePortMapping),
      row(BtEnableUtp), row(BtMaxConnections), row(BtDiskCacheMegabytes),
      row(DownloadProxyHost), row(DownloadProxyPort), row(DownloadProxyUser), row(DownloadProxyPassword),
      row(LogLevel), row(LogFileMegabytes), row(LogToStderr),
  };
  return all;
}

const deployment_key_info* find_deployment_key(std::string_view name) {
  const auto all = declared_deployment_keys();
  const auto it = std::find_if(all.begin(), all.end(), [&](const auto& k) { return k.name == name; });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace Trel
