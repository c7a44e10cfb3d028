/*
 * Turns torrent and resume bytes into libtorrent objects only after bounding their size and
 * checking file paths twice. The first check uses the names libtorrent parsed, the second the raw
 * info dictionary. RenameRoot and WebSeedAddress decide how files are named on disk and fetched
 * from web seeds. DropOutsideFields strips a resume record to what it may decide. CopyPieces moves
 * verified piece ranges between folders through CopyRange.
 */
#include "download/detail/kit_files.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bt::detail {

namespace fs = std::filesystem;

namespace {

// Iterating a filesystem::path splits on '/', so "a/../b" yields a ".." element and is refused; a
// backslash is not a separator here.
bool IsSafeRelative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path))
    if (part == ".." || part == ".") return false;
  return true;
}

// One path element as a torrent gives it climbs out or is absolute: ".."
// among its parts, or a leading separator ("\\" counted as one).
bool ElementLeaves(std::string element) {
  // Backslashes become slashes first, so "a\\..\\b" splits into "a", "..", "b" and is caught.
  std::replace(element.begin(), element.end(), '\\', '/');
  if (!element.empty() && element.front() == '/') return true;
  // Using start <= size keeps the last part, and end falls back to size when find gives npos. For
  // "x/.." the loop checks "x" (0..1), then ".." (2..4).
  for (std::size_t start = 0; start <= element.size();) {
    const std::size_t end = std::min(element.find('/', start), element.size());
    if (element.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The first path of the raw info dictionary that climbs out of the download
// folder or is absolute, "" when none does. libtorrent quietly drops or
// rewrites such elements when it parses a torrent, so the files would be
// written under other names than the seeds serve and the download would sit
// still: the paths are judged as the torrent gives them.
std::string LeavingPath(const lt::torrent_info& ti) {
  // The info section is decoded again rather than read through ti.files(), whose names are the
  // ones libtorrent already rewrote.
  const auto section = ti.info_section();
  lt::error_code ec;
  const lt::bdecode_node info = lt::bdecode(section, ec);
  // Bytes that do not decode to a dictionary report no path.
  if (ec || info.type() != lt::bdecode_node::dict_t) return {};
  std::string name;
  // Both name keys are judged, and the first non-empty one becomes the prefix of every reported
  // path.
  for (const char* key : {"name", "name.utf-8"}) {
    const auto n = info.dict_find_string_value(key);
    if (ElementLeaves(std::string(n))) return std::string(n);
    if (name.empty()) name = std::string(n);
  }
  // v1: "files" is a list of dictionaries with a "path" list.
  const lt::bdecode_node files = info.dict_find_list("files");
  for (int i = 0; files && i < files.list_size(); ++i) {
    const lt::bdecode_node file = files.list_at(i);
    if (file.type() != lt::bdecode_node::dict_t) continue;
    for (const char* key : {"path", "path.utf-8"}) {
      const lt::bdecode_node path = file.dict_find_list(key);
      // The joined path serves only the message: name "g" with path ["..", "x"] reports "g/../x".
      std::string joined = name;
      bool leaves = false;
      for (int j = 0; path && j < path.list_size(); ++j) {
        const std::string element(path.list_string_value_at(j));
        joined += "/" + element;
        // Joining goes on after a leaving element, so the whole path is reported.
        leaves = leaves || ElementLeaves(element);
      }
      if (leaves) return joined;
    }
  }
  // v2: "file tree" nests one dictionary per path element; walked with a
  // list, not by recursion (bdecode bounds the depth).
  std::vector<std::pair<lt::bdecode_node, std::string>> open;
  if (const lt::bdecode_node tree = info.dict_find_dict("file tree")) open.emplace_back(tree, name);
  while (!open.empty()) {
    auto [node, prefix] = std::move(open.back());
    open.pop_back();
    for (int i = 0; i < node.dict_size(); ++i) {
      const auto [key, child] = node.dict_at(i);
      if (key.empty() || child.type() != lt::bdecode_node::dict_t) continue;  // "": a file's own entry
      const std::string path = prefix + "/" + std::string(key);
      // Entries come off a stack, so the path reported is the first leaving one met in that order,
      // not necessarily in file order.
      if (ElementLeaves(std::string(key))) return path;
      open.emplace_back(child, path);
    }
  }
  return {};
}

// Copies size bytes at offset from one file to the same offset of another, creating the target's
// folders. The target is opened without O_TRUNC, so its other bytes stay. A read that ends early
// gives false. A true result means fsync succeeded. A size of zero only fsyncs.
bool CopyRange(const std::string& from, const std::string& to, std::int64_t offset, std::int64_t size) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (out.fd < 0) return false;
  // The buffer holds at most 1 MiB; larger ranges take several rounds.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20)));
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(buf.size())));
    const ssize_t got = ::pread(in.fd, buf.data(), want, offset);
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(out.fd, buf.data() + done, static_cast<std::size_t>(got - done), offset + done);
      if (put <= 0) return false;
      done += put;
    }
    offset += got;
    size -= got;
  }
  return ::fsync(out.fd) == 0;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  // The three-character string includes the NUL, which a plain C string would end on.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::shared_ptr<lt::torrent_info> LoadTorrent(const std::string& path, std::size_t maxBytes, std::string& why) {
  auto bytes = ReadSmallFile(path, maxBytes);
  if (!bytes) {
    why = "missing, unreadable or larger than the limit";
    return nullptr;
  }
  // The size is checked again inside ParseTorrent, which also bounds libtorrent's own buffer with
  // maxBytes.
  return ParseTorrent(*bytes, maxBytes, why);
}

std::shared_ptr<lt::torrent_info> ParseTorrent(const std::vector<char>& bytes, std::size_t maxBytes, std::string& why) {
  if (bytes.size() > maxBytes) {
    why = "larger than the limit";
    return nullptr;
  }
  std::shared_ptr<lt::torrent_info> ti;
  try {
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(maxBytes);
    ti = std::make_shared<lt::torrent_info>(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                                            limits, lt::from_span);
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
  const auto& files = ti->files();
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    // Any file flagged as a symbolic link refuses the whole torrent.
    if (files.file_flags(fi) & lt::file_storage::flag_symlink) {
      why = "symbolic links are not accepted";
      return nullptr;
    }
    // These are libtorrent's parsed names; LeavingPath below judges the raw ones.
    if (!IsSafeRelative(files.file_path(fi))) {
      why = "a file path leaves the download folder: " + files.file_path(fi);
      return nullptr;
    }
  }
  if (const std::string path = LeavingPath(*ti); !path.empty()) {
    why = "a file path leaves the download folder: " + path;
    return nullptr;
  }
  return ti;
}

void RenameRoot(lt::torrent_info& ti, const std::string& rootName) {
  const auto& files = ti.files();
  // For other torrents, paths without '/' are skipped and the first element of the rest is
  // replaced: "game/data.bin" with rootName "g2" becomes "g2/data.bin".
  if (files.num_files() == 1 && files.file_path(lt::file_index_t(0)) == ti.name()) return;
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    const std::string path = files.file_path(fi);
    const auto slash = path.find('/');
    if (slash == std::string::npos) continue;
    ti.rename_file(fi, rootName + path.substr(slash));
  }
}

std::string WebSeedAddress(const lt::torrent_info& ti, const std::string& base) {
  // orig_files keeps the torrent's own names, so RenameRoot does not change what web seeds are
  // asked for.
  const auto& files = ti.orig_files();
  // Only a base ending in '/' is extended; any other base, or a torrent of several files, gets the
  // base unchanged.
  if (files.num_files() != 1 || base.empty() || base.back() != '/') return base;
  const std::string path = files.file_path(lt::file_index_t(0));
  if (path == files.name()) return base;  // a true single-file torrent
  static const char* hex = "0123456789ABCDEF";
  std::string out = base;
  for (unsigned char c : path) {
    // Letters, digits, '/', the unreserved and sub-delimiter marks, ':' and '@' stay as they are.
    // Each other byte becomes %XX in uppercase hex, so a space gives "%20".
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<lt::add_torrent_params> ReadStatusFile(const std::string& path, std::size_t maxBytes,
                                                     const lt::info_hash_t& hashes) {
  auto bytes = ReadSmallFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  return ParseStatusFile(*bytes, maxBytes, hashes);
}

std::optional<lt::add_torrent_params> ParseStatusFile(const std::vector<char>& bytes, std::size_t maxBytes,
                                                      const lt::info_hash_t& hashes) {
  if (bytes.size() > maxBytes) return std::nullopt;
  lt::error_code ec;
  lt::load_torrent_limits limits;
  limits.max_buffer_size = static_cast<int>(maxBytes);
  auto atp = lt::read_resume_data(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
                                  limits);
  // A record that fails to parse, or whose hashes belong to another torrent, is refused.
  if (ec || atp.info_hashes != hashes) return std::nullopt;
  atp.ti.reset();  // the torrent file is the reference, not a copy in the status file
  return atp;
}

void DropOutsideFields(lt::add_torrent_params& atp) {
  atp.url_seeds.clear();
  atp.http_seeds.clear();
  atp.trackers.clear();
  atp.tracker_tiers.clear();
  atp.renamed_files.clear();
  atp.name.clear();
  // These mode flags are cleared so that only the caller's flags decide pausing, seeding and
  // management.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::seed_mode |
                 lt::torrent_flags::upload_mode | lt::torrent_flags::share_mode |
                 lt::torrent_flags::stop_when_ready | lt::torrent_flags::super_seeding);
}

ReplaceResult CopyPieces(const lt::torrent_info& ti, const lt::torrent_handle& handle, const std::string& sourceFolder,
                         const std::string& targetFolder, const std::vector<int>& pieces,
                         const std::atomic<bool>& stop, const ReplaceProgress& progress) {
  const auto& files = ti.files();
  const int total = static_cast<int>(pieces.size());
  for (int n = 0; n < total; ++n) {
    // Stop is checked before each piece, so pieces already copied stay in the target.
    if (stop) return ReplaceResult::Failed;
    const lt::piece_index_t piece(pieces[static_cast<std::size_t>(n)]);
    // Possession is checked just before each piece is copied, not once for the whole list.
    if (!handle.have_piece(piece)) return ReplaceResult::ReplaceAgain;
    // map_block splits the whole piece into file ranges. Pad files have no bytes to copy and are
    // skipped.
    for (const auto& slice : ti.map_block(piece, 0, ti.piece_size(piece))) {
      if (files.pad_file_at(slice.file_index)) continue;
      const std::string rel = files.file_path(slice.file_index);
      // Each file's path is checked again before it is joined to either folder.
      if (!IsSafeRelative(rel)) return ReplaceResult::Failed;
      if (!CopyRange((fs::path(sourceFolder) / rel).string(), (fs::path(targetFolder) / rel).string(), slice.offset,
                     slice.size))
        return ReplaceResult::Failed;
    }
    // Progress counts pieces done out of the list's length, so the third of ten reports 3, 10.
    if (progress) progress(n + 1, total);
  }
  return ReplaceResult::Done;
}

}  // namespace bt::detail
