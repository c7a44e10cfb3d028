#pragma once
// A stand-in for the 7-Zip console whose unpack never ends by itself: it
// lists one harmless entry, shows 5 % and then sleeps, either ending on
// SIGTERM or (`ignoresTerm`) only on SIGKILL. For the stop of an unpack.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tasktest {

inline std::filesystem::path MakeEndlessTool(const std::filesystem::path& folder, bool ignoresTerm) {
  const auto tool = folder / (ignoresTerm ? "endless-7zz-stubborn" : "endless-7zz");
  std::ofstream(tool) << "#!/bin/sh\n"
                         "if [ \"$1\" = l ]; then\n"
                         "  printf 'Path = p.7z\\nType = 7z\\n\\n----------\\nPath = a.txt\\nAttributes = A -rw-r--r--\\n'\n"
                         "  exit 0\n"
                         "fi\n"
                      << (ignoresTerm ? "trap '' TERM\n" : "")
                      << "printf '  5%%'\n"
                         "exec sleep 60\n";
  ::chmod(tool.c_str(), 0755);
  return tool;
}

}  // namespace tasktest
