#include "download/bit_torrent_downloader.h"

#include "foundation/log.h"

void StartDownloadKit(const std::string& entryName) {
  if (bt::current_kit()) return;
  Trel::log::warning("download", "{}: no BitTorrent kit available yet", entryName);
}
