// The file version of a program on disk. The local API answers "/version"
// with the client program's, as often as it is asked, and finding the stamp
// means reading the program. The text is kept with the identity of the file
// it came from and read again only when a stat shows another file at the
// path: the Updater's new program (another inode), one rewritten in place
// (another size or time), a folder on the way swapped whole.
//
// A stat per call costs about a third of a microsecond. Inotify watches on
// the file and every folder above it were tried instead: the first watch on
// a folder walks every cached entry of that folder (13 ms for /tmp on a
// machine that runs tests), on the first "/version" of the start.

#include "webapi/hardware_info.h"

#include "foundation/version.h"
#include "platform/file_identity.h"
#include "platform/known_folders.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#ifndef RAVO_VERSION
#define RAVO_VERSION ""
#endif

namespace Trel {
namespace {

using platform::file_identity;

std::optional<file_identity> identify(const std::string& path) { return platform::identify_file(path); }

std::string sidecar_of(const std::string& path) { return path + ".version"; }

// The first line of "<path>.version", written beside an unstamped program.
std::string read_sidecar(const std::string& path) {
  std::ifstream in(sidecar_of(path));
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

struct known_version {
  file_identity program;
  // When the text came from the sidecar file, that must be the same file too
  // (or still be missing); a stamp or the running program's own version
  // depend on the program file alone.
  bool from_sidecar = false;
  std::optional<file_identity> sidecar;
  std::string text;
};

// Paths are the programs of this system (the client, the Updater's target):
// a handful. The bound only keeps a caller with ever new paths from growing it.
constexpr std::size_t kMaxKnownPaths = 16;

std::mutex known_mutex;
std::unordered_map<std::string, known_version> known;  // guarded by known_mutex

}  // namespace

std::string CLocalConfigure::GetFileVersion(const std::string& path) {
  const auto program = identify(path);
  if (program) {
    std::unique_lock lock(known_mutex);
    if (auto it = known.find(path); it != known.end() && it->second.program == *program) {
      if (!it->second.from_sidecar) return it->second.text;
      known_version kept = it->second;
      lock.unlock();
      if (kept.sidecar == identify(sidecar_of(path))) return kept.text;
    }
  }
  // Identified before reading: a file replaced meanwhile has another identity
  // than the one kept, so the next call reads again.
  known_version read{program.value_or(file_identity{}), false, std::nullopt, {}};
  // A program built here carries its version in its file, as a Windows
  // program carries a version resource.
  read.text = read_version_stamp(path);
  if (read.text.empty()) {
    std::error_code ec;
    const auto self = platform::executable_path();
    if (!self.empty() && std::filesystem::equivalent(self, path, ec)) {
      read.text = RAVO_VERSION;
    } else {
      read.from_sidecar = true;
      read.sidecar = identify(sidecar_of(path));
      read.text = read_sidecar(path);
    }
  }
  if (program) {
    std::lock_guard lock(known_mutex);
    if (known.size() >= kMaxKnownPaths && !known.contains(path)) known.clear();
    known.insert_or_assign(path, read);
  }
  return read.text;
}

}  // namespace Trel
