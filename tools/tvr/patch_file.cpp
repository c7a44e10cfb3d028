/*
 * Turns the in-memory operations of patch.h into file operations. Inputs are mapped read-only with
 * mapped_file, the difference is read with pread through file_source, and output goes through
 * fd_sink into a temp_output created beside the destination. apply_file reads the header, maps the
 * source and decides whether the output may be replaced. It then applies the frames, copies a
 * source that already is the result, or returns early when that source is the output itself. Only
 * temp_output::commit puts bytes at the destination; any earlier return lets its destructor close
 * and unlink the temporary, so the destination keeps its old contents.
 */
#include "tools/tvr/patch_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tvr {
namespace {

// Formats a failed call as "<what>: <message>"; err is passed in because calls made after the
// failure may overwrite errno.
std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Closes its descriptor on destruction unless release hands it off; copying is deleted so a holder
// cannot be duplicated and close one descriptor twice.
class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A whole file mapped for reading. An empty file maps to an empty span.
class mapped_file {
 public:
  bool open(const std::string& path, std::string& error) {
    // The descriptor is closed when open returns, and the mapping stays valid after that, so only
    // data_ and size_ are kept.
    fd_holder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      error = os_error(path, errno);
      return false;
    }
    if (::fstat(fd.get(), &stat_) != 0 || !S_ISREG(stat_.st_mode)) {
      error = path + ": not a regular file";
      return false;
    }
    size_ = static_cast<std::size_t>(stat_.st_size);
    // mmap refuses a zero length, so an empty file keeps data_ null and bytes() gives an empty
    // span.
    if (size_ == 0) return true;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
      error = os_error(path, errno);
      return false;
    }
    ::madvise(p, size_, MADV_WILLNEED);
    data_ = static_cast<const std::uint8_t*>(p);
    return true;
  }
  ~mapped_file() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Kept so apply_file can compare device and inode with the output's and reuse the permission
  // bits.
  const struct stat& info() const { return stat_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  struct stat stat_ {};
};

// Loops because write may take only part of the data; EINTR retries, and a return of 0 counts as
// failure so the loop cannot spin without progress.
bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Like write_all but at an explicit offset advanced by each partial write; pwrite leaves the file
// position alone, so writing the header at 0 after the frames does not disturb where appends go.
bool pwrite_all(int fd, std::span<const std::uint8_t> data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

class file_source final : public byte_source {
 public:
  file_source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Written as out.size() > size_ - offset rather than a sum so nothing can wrap: with size 100,
    // offset 90 and 20 bytes wanted, 20 > 10 refuses it. A file shorter than recorded makes pread
    // return 0, which also gives false.
    if (offset > size_ || out.size() > size_ - offset) return false;
    while (!out.empty()) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out = out.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Serves as the result sink of apply_file and the difference sink of make_file: frames are
// appended at the file position, while write_header goes to offset 0.
class fd_sink final : public byte_sink, public diff_sink {
 public:
  explicit fd_sink(int fd) : fd_(fd) {}
  bool write(std::span<const std::uint8_t> data) override { return write_all(fd_, data); }
  bool write_header(std::span<const std::uint8_t> header) override { return pwrite_all(fd_, header, 0); }

 private:
  int fd_;
};

// Splits at the last slash: "a/b" gives {"a", "b"}, "/x" gives {"/", "x"}, and a bare "x" gives
// {".", "x"}.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The temporary that becomes the output: created beside it, removed unless
// committed.
class temp_output {
 public:
  explicit temp_output(std::string target) : target_(std::move(target)) {}
  ~temp_output() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temp_output(const temp_output&) = delete;
  temp_output& operator=(const temp_output&) = delete;

  bool create(std::string& error) {
    const auto [folder, name] = split_path(target_);
    folder_ = folder;
    const std::string prefix = "." + name + ".tvr-";
    // folder_ must be set first because remove_stale lists it, and stale names are removed before
    // mkostemp so the new temporary is not among them.
    remove_stale(prefix);
    // mkostemp replaces the six X characters, which is the length remove_stale matches after the
    // prefix.
    std::string pattern = folder + "/" + prefix + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error = os_error(pattern, errno);
      return false;
    }
    path_ = pattern;
    return true;
  }
  int fd() const { return fd_; }

  // Claims the space up front, so a full disk is found before any work.
  bool reserve(std::uint64_t size, std::string& error) {
    if (size == 0) return true;
    const int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    // EOPNOTSUPP and EINVAL mean the file system cannot reserve; the run then goes on without the
    // early check, so only other errors such as ENOSPC fail here.
    if (err == 0 || err == EOPNOTSUPP || err == EINVAL) return true;
    error = os_error(target_, err);
    return false;
  }

  // Flush, permissions, rename over the target, flush the folder.
  bool commit(mode_t mode, std::string& error) {
    // fsync comes before the rename so the data is on disk before the name points at it; a crash
    // then leaves either the old file or the whole result.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, mode) != 0) {
      error = os_error(path_, errno);
      return false;
    }
    // fd_ is taken out first so the destructor does not close it again, even when close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      error = os_error(path_, errno);
      return false;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      error = os_error(target_, errno);
      return false;
    }
    // Cleared once renamed, so the destructor no longer unlinks anything under the temporary name.
    path_.clear();
    // Flushing the folder makes the rename itself durable; the open and fsync results are not
    // checked, since the result is already in place.
    fd_holder dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
  }

 private:
  // Temporaries of a run that was killed: the same prefix and six characters.
  void remove_stale(const std::string& prefix) {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // Matches the prefix followed by exactly six characters, so ".game.pak.tvr-a1b2c3" is
      // removed and ".game.pak.tvr-keep-me" is not.
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
      }
    }
    ::closedir(dir);
  }

  std::string target_;
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace

outcome apply_file(const apply_request& request, std::string& error) {
  fd_holder diff_fd(::open(request.diff_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat diff_stat {};
  if (diff_fd.get() < 0 || ::fstat(diff_fd.get(), &diff_stat) != 0 || !S_ISREG(diff_stat.st_mode)) {
    error = diff_fd.get() < 0 ? os_error(request.diff_path, errno) : request.diff_path + ": not a regular file";
    return outcome::bad_difference;
  }
  const file_source diff(diff_fd.get(), static_cast<std::uint64_t>(diff_stat.st_size));
  diff_header header;
  if (!read_header(diff, header, error)) return outcome::bad_difference;

  mapped_file source;
  if (!source.open(request.old_path, error)) return outcome::source_unreadable;

  struct stat out_stat {};
  // The output is examined before anything is created; without force an existing output ends the
  // run with no temporary made.
  const bool out_exists = ::stat(request.out_path.c_str(), &out_stat) == 0;
  if (out_exists && !request.force) {
    error = request.out_path + ": exists";
    return outcome::output_exists;
  }
  if (out_exists && !S_ISREG(out_stat.st_mode)) {
    error = request.out_path + ": not a regular file";
    return outcome::output_failed;
  }
  // Same device and inode means the output is the source file itself, as in an in-place apply.
  const bool out_is_source =
      out_exists && out_stat.st_dev == source.info().st_dev && out_stat.st_ino == source.info().st_ino;

  bool copy_source = false;
  // A source that fails the size and digest check but already equals the result is a finished
  // earlier run: nothing is done when it is also the output, otherwise it is copied to the output.
  if (!is_source_of(header, source.bytes())) {
    if (!is_result_of(header, source.bytes())) {
      error = "the source's size or digest differs from the difference's";
      return outcome::wrong_source;
    }
    if (out_is_source) return outcome::ok;  // applied by an earlier run
    copy_source = true;
  }

  temp_output temp(request.out_path);
  // Space for target_size bytes is claimed before decoding, so a disk that is too small fails here
  // with the destination untouched.
  if (!temp.create(error) || !temp.reserve(header.target_size, error)) return outcome::output_failed;
  fd_sink sink(temp.fd());
  if (copy_source) {
    if (!sink.write(source.bytes())) {
      error = os_error(request.out_path, errno);
      return outcome::output_failed;
    }
  } else if (const outcome o = apply_frames(header, diff, source.bytes(), sink, error); o != outcome::ok) {
    return o;
  }
  // A replaced file keeps its own permission bits and a new one takes the source's; the 07777 mask
  // keeps setuid, setgid and sticky but drops the file type bits.
  const mode_t mode = (out_exists ? out_stat.st_mode : source.info().st_mode) & 07777;
  return temp.commit(mode, error) ? outcome::ok : outcome::output_failed;
}

// Both inputs are mapped whole, and the difference goes through a temporary that commit gives mode
// 0644 and renames over diff_path.
outcome make_file(const std::string& old_path, const std::string& new_path, const std::string& diff_path,
                  const make_options& options, std::string& error) {
  mapped_file source;
  mapped_file target;
  if (!source.open(old_path, error)) return outcome::source_unreadable;
  // A new file that cannot be opened is also reported as source_unreadable.
  if (!target.open(new_path, error)) return outcome::source_unreadable;
  temp_output temp(diff_path);
  if (!temp.create(error)) return outcome::output_failed;
  fd_sink sink(temp.fd());
  if (const outcome o = make_diff(source.bytes(), target.bytes(), options, sink, error); o != outcome::ok) return o;
  return temp.commit(0644, error) ? outcome::ok : outcome::output_failed;
}

}  // namespace tvr
