// A torrent file comes from the platform over plain HTTP, or from the disk
// where another program may have put it: whatever its bytes, reading it must
// not crash, and a torrent it accepts keeps every file inside the download
// folder, under any root name, with seed addresses built from it.

#include "download/detail/kit_files.h"
#include "download/libtorrent_kit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> bytes(data, data + size);
  std::string why;
  auto ti = bt::detail::ParseTorrent(bytes, bt::LibtorrentKit::kMaxTorrentBytes, why);
  if (!ti) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  bt::detail::RenameRoot(*ti, "Root");
  const auto& files = ti->files();
  for (int i = 0; i < files.num_files(); ++i) {
    const std::string path = files.file_path(lt::file_index_t(i));
    if (path.empty() || path.front() == '/' || path == ".." || path.rfind("../", 0) == 0 ||
        path.find("/../") != std::string::npos)
      std::abort();
  }
  (void)bt::detail::WebSeedAddress(*ti, "http://127.0.0.1:8080/apps/1/2/unpackaged/");
  (void)bt::detail::WebSeedAddress(*ti, "http://127.0.0.1:8080/");
  return 0;
}
