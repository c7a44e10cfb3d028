#include "download/bit_torrent_downloader.h"
#include "download/libtorrent_kit.h"

#include "foundation/deployment.h"
#include "foundation/log.h"

#include <algorithm>

namespace {

// The kit's settings from the deployment. Discovery that reaches outside
// addresses (DHT, local peer discovery, UPnP, NAT-PMP) stays off unless the
// deployment turns it on.
bt::KitSettings KitSettingsFromDeployment() {
  const auto& d = Trel::deployment::instance();
  bt::KitSettings s;
  using namespace Trel::keys;
  s.listenInterface = d.get(BtListenInterface);
  s.listenPort = static_cast<int>(d.get(BtListenPort));
  s.enableDht = d.get(BtEnableDht);
  s.enableLocalDiscovery = d.get(BtEnableLocalDiscovery);
  s.enablePortMapping = d.get(BtEnablePortMapping);
  s.enableUtp = d.get(BtEnableUtp);
  s.maxTotalConnections = static_cast<int>(d.get(BtMaxConnections));
  s.diskCacheMegabytes = static_cast<int>(d.get(BtDiskCacheMegabytes));
  // The authority the platform's own HTTPS servers use serves the seeds too.
  s.caBundle = d.get(CaBundle);
  s.webSeedRetry = std::chrono::duration_cast<std::chrono::seconds>(Trel::scaled(bt::kWebSeedRetry));
  s.webSeedTimeout = std::max(bt::kWebSeedTimeout,
                              std::chrono::duration_cast<std::chrono::seconds>(Trel::scaled(bt::kWebSeedTimeout)));
  return s;
}

}  // namespace

void StartDownloadKit(const std::string& entryName) {
  if (bt::current_kit()) return;
  try {
    bt::install_kit(std::make_shared<bt::LibtorrentKit>(KitSettingsFromDeployment()));
    Trel::log::info("download", "{}: BitTorrent kit started", entryName);
  } catch (const std::exception& e) {
    Trel::log::error("download", "{}: BitTorrent kit did not start: {}", entryName, e.what());
  }
}
