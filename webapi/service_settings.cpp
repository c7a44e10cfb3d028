/*
 * Resolves each service address from the deployment and falls back to the local fake platform. Two
 * process-wide values live here: an optional API base override, guarded by a mutex, that wins over
 * the deployment, and the region number, kept as an atomic.
 */
#include "webapi/service_settings.h"

#include "foundation/deployment.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace ClientRequest {
namespace {

std::string setting(const char* key, const std::string& fallback) {
  return Trel::deployment::instance().get_string(key, fallback);
}
std::string fake_https() { return fmt::format("https://localhost:{}", kDefaultFakeHttpsPort); }

std::mutex api_base_mutex;
std::optional<std::string> api_base_override;  // guarded by api_base_mutex
// Relaxed ordering is enough: the region is a lone value, published with no other data.
std::atomic<int> region{0};

}  // namespace

std::string ApiBaseUrl() {
  {
    std::lock_guard lock(api_base_mutex);
    // Returned as a copy while the lock is held, so a concurrent SetApiBaseUrl cannot change it
    // mid-read.
    if (api_base_override) return *api_base_override;
  }
  return setting("ApiBaseUrl", fake_https() + "/");
}

void SetApiBaseUrl(std::string url) {
  std::lock_guard lock(api_base_mutex);
  if (url.empty())
    api_base_override.reset();
  else
    api_base_override = std::move(url);
}

std::string ApiRelayBaseUrl() { return setting("ApiRelayBaseUrl", fake_https()); }
std::string InfoServiceUrl() { return setting("InfoServiceUrl", fake_https()); }
std::string AccountServiceUrl() { return setting("AccountServiceUrl", fake_https()); }
std::string FallbackApiBaseUrl() { return setting("FallbackApiBaseUrl", fake_https() + "/"); }
std::string MemberServiceUrl() { return setting("MemberServiceUrl", fake_https()); }
std::string PackageDownloadUrl() {
  return setting("PackageDownloadUrl", fmt::format("http://localhost:{}", kDefaultFakeHttpPort));
}

int CurrentRegion() { return region.load(std::memory_order_relaxed); }
void SetCurrentRegion(int r) { region.store(r, std::memory_order_relaxed); }

}  // namespace ClientRequest
