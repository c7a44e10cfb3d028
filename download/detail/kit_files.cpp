#include "download/detail/kit_files.h"

#include <libtorrent/read_resume_data.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace bt::detail {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool IsSafeRelative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path))
    if (part == ".." || part == ".") return false;
  return true;
}

bool CopyRange(const std::string& from, const std::string& to, std::int64_t offset, std::int64_t size) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (out.fd < 0) return false;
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

bool WriteFileAtomically(const std::string& path, const char* data, std::size_t size) {
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const std::string temp = path + ".tmp";
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) return false;
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd.fd, data + done, size - done);
      if (n <= 0) {
        ::unlink(temp.c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.fd) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::vector<char>> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  std::vector<char> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.fd, out.data() + done, out.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::shared_ptr<lt::torrent_info> LoadTorrent(const std::string& path, std::size_t maxBytes, std::string& why) {
  auto bytes = ReadSmallFile(path, maxBytes);
  if (!bytes) {
    why = "missing, unreadable or larger than the limit";
    return nullptr;
  }
  std::shared_ptr<lt::torrent_info> ti;
  try {
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(maxBytes);
    ti = std::make_shared<lt::torrent_info>(lt::span<char const>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())),
                                            limits, lt::from_span);
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
  const auto& files = ti->files();
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    if (files.file_flags(fi) & lt::file_storage::flag_symlink) {
      why = "symbolic links are not accepted";
      return nullptr;
    }
    if (!IsSafeRelative(files.file_path(fi))) {
      why = "a file path leaves the download folder";
      return nullptr;
    }
  }
  return ti;
}

void RenameRoot(lt::torrent_info& ti, const std::string& rootName) {
  const auto& files = ti.files();
  if (files.num_files() == 1 && files.file_path(lt::file_index_t(0)) == ti.name()) return;
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    const std::string path = files.file_path(fi);
    const auto slash = path.find('/');
    if (slash == std::string::npos) continue;
    ti.rename_file(fi, rootName + path.substr(slash));
  }
}

std::optional<lt::add_torrent_params> ReadStatusFile(const std::string& path, std::size_t maxBytes,
                                                     const lt::info_hash_t& hashes) {
  auto bytes = ReadSmallFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  lt::error_code ec;
  lt::load_torrent_limits limits;
  limits.max_buffer_size = static_cast<int>(maxBytes);
  auto atp = lt::read_resume_data(lt::span<char const>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())), ec,
                                  limits);
  if (ec || atp.info_hashes != hashes) return std::nullopt;
  atp.ti.reset();  // the torrent file is the reference, not a copy in the status file
  return atp;
}

ReplaceResult CopyPieces(const lt::torrent_info& ti, const lt::torrent_handle& handle, const std::string& sourceFolder,
                         const std::string& targetFolder, const std::vector<int>& pieces,
                         const std::atomic<bool>& stop, const ReplaceProgress& progress) {
  const auto& files = ti.files();
  const int total = static_cast<int>(pieces.size());
  for (int n = 0; n < total; ++n) {
    if (stop) return ReplaceResult::Failed;
    const lt::piece_index_t piece(pieces[static_cast<std::size_t>(n)]);
    if (!handle.have_piece(piece)) return ReplaceResult::ReplaceAgain;
    for (const auto& slice : ti.map_block(piece, 0, ti.piece_size(piece))) {
      if (files.pad_file_at(slice.file_index)) continue;
      const std::string rel = files.file_path(slice.file_index);
      if (!IsSafeRelative(rel)) return ReplaceResult::Failed;
      if (!CopyRange((fs::path(sourceFolder) / rel).string(), (fs::path(targetFolder) / rel).string(), slice.offset,
                     slice.size))
        return ReplaceResult::Failed;
    }
    if (progress) progress(n + 1, total);
  }
  return ReplaceResult::Done;
}

}  // namespace bt::detail
