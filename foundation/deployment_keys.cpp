/*
 * Turns each typed key constant of deployment_keys.h into one uniform row, keeps the rows in a
 * single list built on first use, and answers lookups by name and the wording of what a key takes.
 * The deployment parser finds keys only through this list, so a constant left out of it is
 * reported as unknown.
 */
#include "foundation/deployment_keys.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

namespace Trel {
namespace {

// Each overload copies its own kind's limits into the matching row field; the other limit fields
// keep their defaults and go unread, because expected_value and the parser pick the field by the
// type string.
deployment_key_info row(const keys::text& k) {
  return {.name = k.name, .type = "text", .fallback = std::string(k.fallback), .description = k.description,
          .secret = k.secret, .texts = k.valid};
}
deployment_key_info row(const keys::integer& k) {
  return {.name = k.name, .type = "integer", .fallback = fmt::format("{}", k.fallback), .description = k.description,
          .secret = k.secret, .integers = k.valid};
}
deployment_key_info row(const keys::number& k) {
  return {.name = k.name, .type = "number", .fallback = fmt::format("{}", k.fallback), .description = k.description,
          .secret = k.secret, .numbers = k.valid};
}
// A flag has no limits beyond its type, so the positional form leaves all three limit fields at
// their defaults; the fallback is written "true" or "false", as ravo.json would.
deployment_key_info row(const keys::flag& k) {
  return {k.name, "flag", k.fallback ? "true" : "false", k.description, k.secret};
}

}  // namespace

// The function-local static is built once, with thread-safe initialisation, and lives to the end
// of the program, so pointers from find_deployment_key stay valid.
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

// Linear search with exact comparison, so "timescale" does not find TimeScale; a name declared
// twice resolves to its first row.
const deployment_key_info* find_deployment_key(std::string_view name) {
  const auto all = declared_deployment_keys();
  const auto it = std::find_if(all.begin(), all.end(), [&](const auto& k) { return k.name == name; });
  return it == all.end() ? nullptr : &*it;
}

// LocalApiPort gives "an integer from 1 to 65535" and TimeScale "a number above 0 and at most
// 1000"; a text with no choices falls through to "a text".
std::string expected_value(const deployment_key_info& key) {
  if (key.type == "integer") return fmt::format("an integer from {} to {}", key.integers.low, key.integers.high);
  if (key.type == "number") return fmt::format("a number above {} and at most {}", key.numbers.above, key.numbers.at_most);
  if (key.type == "flag") return "true or false";
  if (!key.texts.choices.empty()) return fmt::format("one of \"{}\"", fmt::join(key.texts.choices, "\", \""));
  return "a text";
}

}  // namespace Trel
