#pragma once
// A folder of the client core on a small file system of its own: a tmpfs
// mounted in a user and mount namespace of the program's own, so a test can
// fill a volume without root and without touching the machine's.

#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Whether this system gives an unprivileged test such a namespace (some
// containers and kernels refuse one).
inline bool small_volumes_allowed() {
  platform::spawn_options quiet;
  quiet.search_path = true;
  const auto ended = platform::start_and_wait(
      {"unshare", "-Urm", "/bin/sh", "-c", "mount -t tmpfs -o size=1m none /tmp"}, quiet, std::chrono::seconds(30));
  return ended && *ended == 0;
}

// The words that start a program (its path appended as the last word) with
// `folder` a tmpfs of `size_mib` MiB, of which `filler_mib` are taken by a
// file "filler" before the program starts.
inline std::vector<std::string> on_small_volume(const std::filesystem::path& folder, std::uint64_t size_mib,
                                                std::uint64_t filler_mib = 0) {
  std::string script = "mount -t tmpfs -o size=" + std::to_string(size_mib) + "m none \"$0\"";
  if (filler_mib > 0) script += " && head -c " + std::to_string(filler_mib) + "m /dev/zero > \"$0/filler\"";
  script += " && exec \"$1\"";
  return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script, folder.string()};
}

}  // namespace test_support
