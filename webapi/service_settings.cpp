#include "webapi/service_settings.h"

#include "foundation/deployment.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace ClientRequest {
namespace {

std::string setting(const Trel::keys::text& key) { return Trel::deployment::instance().get(key); }

std::mutex api_base_mutex;
std::optional<std::string> api_base_override;  // guarded by api_base_mutex
std::atomic<int> region{0};

}  // namespace

std::string ApiBaseUrl() {
  {
    std::lock_guard lock(api_base_mutex);
    if (api_base_override) return *api_base_override;
  }
  return setting(Trel::keys::ApiBaseUrl);
}

void SetApiBaseUrl(std::string url) {
  std::lock_guard lock(api_base_mutex);
  if (url.empty())
    api_base_override.reset();
  else
    api_base_override = std::move(url);
}

std::string ApiRelayBaseUrl() { return setting(Trel::keys::ApiRelayBaseUrl); }
std::string InfoServiceUrl() { return setting(Trel::keys::InfoServiceUrl); }
std::string AccountServiceUrl() { return setting(Trel::keys::AccountServiceUrl); }
std::string PackageDownloadUrl() { return setting(Trel::keys::PackageDownloadUrl); }
std::string FallbackApiBaseUrl() { return setting(Trel::keys::FallbackApiBaseUrl); }
std::string MemberServiceUrl() { return setting(Trel::keys::MemberServiceUrl); }
std::string StatisticsServiceUrl() { return setting(Trel::keys::StatisticsServiceUrl); }

int CurrentRegion() { return region.load(std::memory_order_relaxed); }
void SetCurrentRegion(int r) { region.store(r, std::memory_order_relaxed); }

}  // namespace ClientRequest
