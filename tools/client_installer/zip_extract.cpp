/*
 * Unpacks a zip archive entry by entry into a folder, stopping at the first entry it refuses or
 * cannot write and reporting the reason through extract_result. Each entry's name goes through
 * Trel::to_internal_path, is joined to the folder by Trel::safe_join, and is then checked for
 * links, encryption and repeats before anything is written. Folder entries only create
 * directories. File entries are streamed through one 64 KiB buffer into a file that must not exist
 * yet, and the count in the result covers only those files.
 */
#include "tools/client_installer/zip_extract.h"

#include "foundation/folders.h"

#include <sys/stat.h>
#include <unzip.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace client_installer {

namespace {

// Host system number held in the upper byte of the version-made-by field; only entries made on
// Unix carry a mode in the upper 16 bits of the external attributes.
constexpr int kMadeByUnix = 3;
constexpr std::size_t kBuffer = 1 << 16;

struct unz_closer {
  void operator()(void* z) const { unzClose(z); }
};

extract_result refused(std::string why) { return {false, std::move(why), 0}; }

bool is_link(const unz_file_info64& info) {
  // A Unix mode of 0120777 masked with S_IFMT gives S_IFLNK; entries made on other systems are
  // never taken for links.
  return (info.version >> 8) == kMadeByUnix && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

bool is_executable(const unz_file_info64& info) {
  return (info.version >> 8) == kMadeByUnix && ((info.external_fa >> 16) & 0111) != 0;
}

}  // namespace

extract_result ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& folder) {
  std::unique_ptr<void, unz_closer> z(unzOpen64(zip.c_str()));
  if (!z) return refused("not a zip archive");
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(z.get(), &global) != UNZ_OK) return refused("unreadable archive directory");
  // Checked against the central directory before any entry is touched, so an archive with too many
  // entries writes nothing.
  if (global.number_entry > kMaxEntries) return refused("too many entries");

  extract_result r;
  std::set<std::string> seen;
  std::vector<char> buffer(kBuffer);
  const std::string base = Trel::with_backslash(folder.string());
  for (int rc = unzGoToFirstFile(z.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(z.get())) {
    if (rc != UNZ_OK) return refused("unreadable archive entry");
    unz_file_info64 info{};
    char raw[4096] = {};
    // One byte is held back so the name stays zero-terminated; a name whose declared length
    // reaches that limit may have been cut short, so it is refused rather than used.
    if (unzGetCurrentFileInfo64(z.get(), &info, raw, sizeof raw - 1, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof raw - 1)
      return refused("entry name too long");
    std::string name = Trel::to_internal_path(raw);
    const bool folder_entry = !name.empty() && name.back() == '/';
    if (folder_entry) name.pop_back();
    auto target = Trel::safe_join(base, name);
    if (!target || name.empty()) return refused("entry outside the folder: " + std::string(raw));
    if (is_link(info)) return refused("link entry: " + name);
    if (info.flag & 1) return refused("encrypted entry: " + name);
    // Compared after the trailing slash is removed, so "a/" and "a" count as the same entry.
    if (!seen.insert(name).second) return refused("entry given twice: " + name);

    std::error_code ec;
    const std::filesystem::path path(*target);
    if (folder_entry) {
      std::filesystem::create_directories(path, ec);
      if (ec) return refused("cannot create " + name + ": " + ec.message());
      continue;
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return refused("cannot create the folder of " + name + ": " + ec.message());
    if (unzOpenCurrentFile(z.get()) != UNZ_OK) return refused("cannot read " + name);
    // "x": a name that reached the disk some other way is not overwritten.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wbxe"), &std::fclose);
    if (!out) {
      unzCloseCurrentFile(z.get());
      return refused("cannot write " + name);
    }
    int n = 0;
    while ((n = unzReadCurrentFile(z.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n)) {
        unzCloseCurrentFile(z.get());
        return refused("cannot write " + name);
      }
    }
    // Closing after the whole entry checks its CRC.
    const int closed = unzCloseCurrentFile(z.get());
    if (n < 0 || closed != UNZ_OK) return refused("damaged entry: " + name);
    // release() hands the stream to fclose so the unique_ptr does not close it a second time; a
    // failing fclose can be the first report that buffered data did not reach the disk.
    if (std::fclose(out.release()) != 0) return refused("cannot write " + name);
    // Entries not made on Unix get 0644.
    std::filesystem::permissions(path, is_executable(info) ? std::filesystem::perms(0755) : std::filesystem::perms(0644),
                                 ec);
    ++r.files;
  }
  r.ok = true;
  return r;
}

}  // namespace client_installer
