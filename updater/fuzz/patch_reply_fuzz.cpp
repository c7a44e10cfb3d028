// Version replies of any bytes through the Updater's reader, for every
// region: nothing may crash, and a valid record always has both texts.
#include "updater/patch_information.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  for (int region = 0; region <= 5; ++region) {
    updater::PatchInformation patch;
    updater::ReadPatchReply(reply, region, patch);
    if (patch.valid && (patch.downloadURL.empty() || patch.checksum.empty())) std::abort();
  }
  return 0;
}
