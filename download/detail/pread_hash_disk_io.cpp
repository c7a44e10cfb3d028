#include "download/detail/pread_hash_disk_io.h"

#include "foundation/worker.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bt::detail {

namespace {

using HashHandler = std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>;
using ReadHandler = std::function<void(lt::disk_buffer_holder, lt::storage_error const&)>;
using WriteHandler = std::function<void(lt::storage_error const&)>;
using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

// Read in pieces that stay in the core's cache between the copy and the hash.
constexpr std::size_t kReadChunk = 256 << 10;

// An open file, shared by the jobs that use it: closed when the storage
// lets it go and the last job is done with it.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

struct Slice {
  std::shared_ptr<OpenFile> file;  // null: a pad file (zeros)
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// A block a peer asked for, read into a buffer of our own.
struct ReadJob {
  lt::storage_index_t storage;
  lt::peer_request request;
  lt::disk_job_flags_t flags;
  std::vector<Slice> slices;
  ReadHandler handler;
};

struct HashJob {
  lt::storage_index_t storage;
  lt::piece_index_t piece;
  lt::disk_job_flags_t flags;
  std::vector<Slice> slices;
  HashHandler handler;
};

struct FreeBuffer {
  void operator()(char* b) const { std::free(b); }
};
using Buffer = std::unique_ptr<char, FreeBuffer>;

// A received block on its way to its files, in a buffer of our own.
struct WriteJob {
  lt::storage_index_t storage;
  lt::peer_request request;
  lt::disk_job_flags_t flags;
  Buffer buffer;
  std::vector<Slice> slices;
  std::shared_ptr<lt::disk_observer> observer;
  WriteHandler handler;
  bool written = false;
};

// A call held back until the storage's writes of our own are on disk.
struct Deferred {
  bool fence;  // waits for the writes issued before it; a write held behind one does not
  std::function<void()> run;
  std::unique_ptr<WriteJob> write;  // or this write
};

// What the network thread knows of one torrent's storage.
struct Storage {
  lt::storage_holder inner;  // the storage in libtorrent's back end
  lt::sha1_hash torrent;     // its info hash, the check gate's key
  lt::file_storage files;    // with the names the files have on disk
  std::string path;
  Priorities priorities;
  int prioritiesChanging = 0;
  bool own = true;  // false once renamed or moved: libtorrent reads, writes and hashes
  bool allocate = false;  // files preallocated: libtorrent writes
  std::map<lt::piece_index_t, int> writing;  // writes not yet completed, ours and libtorrent's
  std::map<lt::piece_index_t, std::vector<std::function<void()>>> waiting;  // reads and hashes waiting for them
  int ownWrites = 0;  // our writes not yet completed
  std::deque<Deferred> deferred;  // calls waiting for them
  std::map<lt::file_index_t, std::shared_ptr<OpenFile>> open;      // for reading, kept until the files are let go
  std::map<lt::file_index_t, std::shared_ptr<OpenFile>> writable;  // for writing, likewise
};

// Reads `size` bytes at `offset`: false on an error or a file that ends early.
bool ReadAll(int fd, char* out, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadSlice(const Slice& s, char* out, std::size_t size, std::int64_t offset) {
  if (s.file) return ReadAll(s.file->fd, out, size, s.offset + offset);
  std::fill(out, out + size, 0);  // a pad file
  return true;
}

bool HashSlices(const std::vector<Slice>& slices, lt::hasher& h) {
  thread_local std::vector<char> buffer(kReadChunk);
  for (const Slice& s : slices) {
    for (std::int64_t done = 0; done < s.size;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(s.size - done, kReadChunk));
      if (!ReadSlice(s, buffer.data(), n, done)) return false;
      h.update(buffer.data(), static_cast<int>(n));
      done += static_cast<std::int64_t>(n);
    }
  }
  return true;
}

// The CPU time this thread has spent.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How long the writer's runs of adjacent blocks are: 32 KiB or 1 MiB,
// whichever has cost it less CPU time per byte of late, the other tried on
// every sixteenth batch. The kernel caches a write in folios as large as
// the write. On an idle machine 1 MiB runs cost the least (a 1 GiB
// download peer to peer on two cores: about 0.1 s of CPU less than 32 KiB
// runs); beside other programs, on a virtual machine, folios larger than
// 32 KiB (order 3, the largest the per-CPU lists of freed pages hold) at
// times cost several times as much to fill, their copy slowed page by
// page (1 MiB runs: 3.0 s of CPU for the same download, 32 KiB runs 1.8 s).
class RunChooser {
 public:
  static constexpr std::size_t kRuns[2] = {32 << 10, 1 << 20};

  // The run length (an index into kRuns) for the next batch.
  int Next() {
    ++batches_;
    for (int i = 0; i < 2; ++i)
      if (cost_[i] < 0) return i;  // not measured yet
    const int best = cost_[0] <= cost_[1] ? 0 : 1;
    return batches_ % kExplore == 0 ? 1 - best : best;
  }

  // A batch of `bytes` written in runs of kRuns[choice] took `cpu`.
  void Done(int choice, std::size_t bytes, std::chrono::nanoseconds cpu) {
    if (bytes < kMeasured) return;  // too few to tell
    const double sample = static_cast<double>(cpu.count()) / static_cast<double>(bytes);
    double& cost = cost_[choice];
    cost = cost < 0 ? sample : cost + (sample - cost) / 4;
  }

 private:
  static constexpr std::uint64_t kExplore = 16;
  static constexpr std::size_t kMeasured = 512 << 10;
  double cost_[2] = {-1, -1};  // CPU nanoseconds per byte, a moving average
  std::uint64_t batches_ = 0;
};

// Buffers for the blocks peers ask for, kept for reuse. A freshly allocated
// block costs a page fault for each of its pages, and glibc hands freed
// memory of a thread's arena back to the kernel soon after (madvise, with a
// TLB flush on every core): measured on a seeding session, that churn cost
// a third of its CPU time. A buffer carries its length in front of it,
// since libtorrent frees it by address alone. The pool keeps at most
// `kPooled` idle buffers and lets all of them go once peers stop asking.
class BlockPool {
 public:
  static constexpr int kBlock = 16 << 10;  // what peers ask for
  static constexpr std::size_t kHeader = 64;  // keeps the block 64-byte aligned

  ~BlockPool() { Trim(); }

  char* Get(int length) {
    char* raw = nullptr;
    if (length <= kBlock) {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        raw = idle_.back();
        idle_.pop_back();
      }
    }
    if (!raw) raw = static_cast<char*>(std::malloc(kHeader + static_cast<std::size_t>(std::max(length, kBlock))));
    if (!raw) return nullptr;
    std::memcpy(raw, &length, sizeof length);
    return raw + kHeader;
  }

  void Put(char* block) {
    char* raw = block - kHeader;
    int length = 0;
    std::memcpy(&length, raw, sizeof length);
    if (length <= kBlock) {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kPooled) {
        idle_.push_back(raw);
        return;
      }
    }
    std::free(raw);
  }

  bool Empty() {
    std::lock_guard lock(mutex_);
    return idle_.empty();
  }

  // Frees a block without a pool.
  static void Release(char* block) {
    if (block) std::free(block - kHeader);
  }

  void Trim() {
    std::vector<char*> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
    for (char* raw : idle) std::free(raw);
  }

 private:
  // A peer's send buffer holds up to 16 MiB: enough for one peer at full speed.
  static constexpr std::size_t kPooled = 1024;
  std::mutex mutex_;
  std::vector<char*> idle_;
};

// The block's bytes in a buffer of the pool, or null.
char* ReadBlock(BlockPool& pool, const std::vector<Slice>& slices, int length) {
  char* buffer = pool.Get(length);
  if (!buffer) return nullptr;
  std::int64_t at = 0;
  for (const Slice& s : slices) {
    if (at + s.size > length || !ReadSlice(s, buffer + at, static_cast<std::size_t>(s.size), 0)) {
      pool.Put(buffer);
      return nullptr;
    }
    at += s.size;
  }
  if (at == length) return buffer;
  pool.Put(buffer);
  return nullptr;
}

// Writes `iov` (`count` entries, `size` bytes) at `offset`, resuming after short writes.
bool WriteAll(int fd, iovec* iov, int count, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwritev(fd, iov, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size -= static_cast<std::size_t>(n);
    offset += n;
    for (std::size_t left = static_cast<std::size_t>(n); left > 0 && count > 0;) {
      const std::size_t step = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + step;
      iov->iov_len -= step;
      left -= step;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return true;
}

class PreadHashDiskIoImpl final : public lt::disk_interface, lt::buffer_allocator_interface {
 public:
  PreadHashDiskIoImpl(lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters,
                      std::shared_ptr<CheckGate> gate)
      : settings_(settings),
        ios_(ios),
        inner_(lt::mmap_disk_io_constructor(ios, settings, counters)),
        gate_(std::move(gate)),
        trim_(ios) {
    ReadSettings();
    // The first worker serves peers' reads, the others hash; a lone worker
    // does both.
    const int threads = std::clamp(settings.get_int(lt::settings_pack::hashing_threads), 1, 8);
    lone_ = threads == 1;
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this, i] { Work(i == 0); });
    writer_.start([this](std::stop_token stop) { WriteLoop(stop); });
  }

  ~PreadHashDiskIoImpl() override {
    *alive_ = false;
    StopWorkers();
    storages_.clear();  // each hands its storage back to libtorrent's back end
  }

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    lt::storage_holder inner = inner_->new_torrent(p, torrent);
    const lt::storage_index_t idx = inner;
    Storage& s = storages_[idx];
    s.inner = std::move(inner);
    s.files = p.mapped_files ? *p.mapped_files : p.files;
    s.path = p.path;
    s.priorities = p.priorities;
    s.allocate = p.mode == lt::storage_mode_allocate;
    s.torrent = p.info_hash;
    return lt::storage_holder(idx, *this);
  }

  // libtorrent lets go of the storage: it goes once our writes to it are done.
  void remove_torrent(lt::storage_index_t idx) override {
    Fence(idx, [this, idx] { storages_.erase(idx); });
  }

  // A block for a peer: read with pread in our threads once no write of its
  // piece is pending, unless it is anything unusual (as for hashing).
  void async_read(lt::storage_index_t storage, lt::peer_request const& r, ReadHandler handler,
                  lt::disk_job_flags_t flags) override {
    if (Storage* s = Writing(storage, r.piece)) {
      Hold(*s, r.piece, [this, storage, r, flags, handler = std::move(handler)]() mutable {
        async_read(storage, r, std::move(handler), flags);
      });
      return;
    }
    auto it = storages_.find(storage);
    ReadJob job{storage, r, flags, {}, std::move(handler)};
    if (it == storages_.end() || r.length <= 0 || r.length > kMaxBlock ||
        !Slices(it->second, r.piece, r.start, r.length, job.slices, false)) {
      inner_->async_read(storage, r, std::move(job.handler), flags);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(std::move(job));
      if (reading_) return;  // the reader takes it with the others
    }
    readWake_.notify_one();
  }

  // A received block: copied into a buffer of ours and written by our
  // writer, which joins runs of adjacent blocks into one write.
  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o, WriteHandler handler, lt::disk_job_flags_t flags) override {
    auto it = storages_.find(storage);
    if (it == storages_.end()) return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
    Storage& s = it->second;
    if (r.length <= 0 || r.length > BlockPool::kBlock) {  // not a block: libtorrent's
      ++s.writing[r.piece];
      return inner_->async_write(storage, r, buf, std::move(o), Completion(storage, r.piece, std::move(handler)), flags);
    }
    WriteJob job{storage, r, flags, TakeBuffer(), {}, o, std::move(handler)};
    std::memcpy(job.buffer.get(), buf, static_cast<std::size_t>(r.length));
    ++s.writing[r.piece];
    queuedBytes_ += r.length;
    ++writeSerial_;
    if (s.deferred.empty()) {
      Write(s, std::move(job));
    } else {  // after the calls waiting for earlier writes
      s.deferred.push_back({false, {}, std::make_unique<WriteJob>(std::move(job))});
    }
    if (queuedBytes_ <= writeLimit_) return false;
    observers_.push_back(std::move(o));
    return true;
  }

  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags, HashHandler handler) override {
    // libtorrent's hashes read the file too: all wait for the piece's writes.
    if (Storage* s = Writing(storage, piece)) {
      Hold(*s, piece, [this, storage, piece, v2, flags, handler = std::move(handler)]() mutable {
        async_hash(storage, piece, v2, flags, std::move(handler));
      });
      return;
    }
    auto it = storages_.find(storage);
    // v2 block hashes and checks stay libtorrent's.
    if (it == storages_.end() || !it->second.own || !v2.empty() || !(flags & lt::disk_interface::v1_hash) ||
        (flags & lt::disk_interface::volatile_read)) {
      inner_->async_hash(storage, piece, v2, flags, std::move(handler));
      return;
    }
    Dispatch(storage, it->second, piece, flags, std::move(handler));
  }

  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    if (Storage* s = Writing(storage, piece)) {
      Hold(*s, piece, [this, storage, piece, offset, flags, handler = std::move(handler)]() mutable {
        async_hash2(storage, piece, offset, flags, std::move(handler));
      });
      return;
    }
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }

  // The calls below work on the files as a whole: each waits for the writes
  // of ours issued before it.
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    Disown(storage);
    LetGo(storage);
    Fence(storage, [this, storage, p = std::move(p), flags, handler = std::move(handler)]() mutable {
      inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
    });
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    LetGo(storage);
    Fence(storage, [this, storage, handler = std::move(handler)]() mutable {
      inner_->async_release_files(storage, std::move(handler));
    });
  }

  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    auto it = storages_.find(storage);
    if (gate_ && it != storages_.end()) {
      // Held: the check runs on the network thread once the gate lets it go
      // (libtorrent keeps the resume data until the check's handler runs).
      auto check = std::make_shared<std::function<void()>>(
          [this, storage, resume_data, links = std::move(links), handler = std::move(handler)]() mutable {
            CheckFiles(storage, resume_data, std::move(links), std::move(handler));
            inner_->submit_jobs();
          });
      const bool held = gate_->Defer(it->second.torrent, [this, alive = alive_, check] {
        boost::asio::post(ios_, [alive, check] {
          if (*alive) (*check)();
        });
      });
      if (!held) (*check)();
      return;
    }
    CheckFiles(storage, resume_data, std::move(links), std::move(handler));
  }

  void CheckFiles(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                  lt::aux::vector<std::string, lt::file_index_t> links,
                  std::function<void(lt::status_t, lt::storage_error const&)> handler) {
    LetGo(storage);
    Fence(storage, [this, storage, resume_data, links = std::move(links), handler = std::move(handler)]() mutable {
      inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
    });
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    LetGo(storage);
    Fence(storage, [this, storage, handler = std::move(handler)]() mutable {
      inner_->async_stop_torrent(storage, std::move(handler));
    });
  }

  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    Disown(storage);
    LetGo(storage);
    Fence(storage, [this, storage, index, name = std::move(name), handler = std::move(handler)]() mutable {
      inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
    });
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    LetGo(storage);
    Fence(storage, [this, storage, options, handler = std::move(handler)]() mutable {
      inner_->async_delete_files(storage, options, std::move(handler));
    });
  }

  void async_set_file_priority(lt::storage_index_t storage, Priorities prio,
                               std::function<void(lt::storage_error const&, Priorities)> handler) override {
    auto it = storages_.find(storage);
    if (it != storages_.end()) ++it->second.prioritiesChanging;
    LetGo(storage);  // files may move in or out of the part file
    Fence(storage, [this, storage, prio = std::move(prio), handler = std::move(handler)]() mutable {
      inner_->async_set_file_priority(
          storage, std::move(prio),
          [this, alive = alive_, storage, handler = std::move(handler)](lt::storage_error const& e, Priorities now) {
            if (*alive) {
              auto it = storages_.find(storage);
              if (it != storages_.end()) {
                --it->second.prioritiesChanging;
                it->second.priorities = now;
              }
            }
            handler(e, std::move(now));
          });
    });
  }

  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    Fence(storage, [this, storage, index, handler = std::move(handler)]() mutable {
      inner_->async_clear_piece(storage, index, std::move(handler));
    });
  }

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }

  void abort(bool wait) override {
    trim_.cancel();  // a pending timer would hold the session's shutdown
    StopWorkers();
    inner_->abort(wait);
  }

  void submit_jobs() override { inner_->submit_jobs(); }

  void settings_updated() override {
    ReadSettings();
    inner_->settings_updated();
  }

 private:
  // A 16 KiB block, or what a peer may ask at most.
  static constexpr int kMaxBlock = 4 << 20;
  // Read handles, and write handles, kept per storage.
  static constexpr std::size_t kMaxOpenFiles = 32;

  void ReadSettings() { writeLimit_ = std::max(settings_.get_int(lt::settings_pack::max_queued_disk_bytes), 1 << 20); }

  void free_disk_buffer(char* b) override { pool_.Put(b); }

  // Closes our handles of the storage's files (jobs in flight keep theirs).
  void LetGo(lt::storage_index_t storage) {
    auto it = storages_.find(storage);
    if (it == storages_.end()) return;
    it->second.open.clear();
    it->second.writable.clear();
  }

  // A storage keeps a few handles, the oldest let go first: a game of many
  // thousand files must not take every descriptor the process has (its
  // sockets, libtorrent's own files). Jobs in flight keep theirs.
  std::shared_ptr<OpenFile> Open(Storage& s, lt::file_index_t file, bool write) {
    auto& open = write ? s.writable : s.open;
    if (auto found = open.find(file); found != open.end()) return found->second;
    const std::string path = s.files.file_path(file, s.path);
    int fd = -1;
    if (!write) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      // As libtorrent creates them: its folders made, executables marked.
      const mode_t mode = (s.files.file_flags(file) & lt::file_storage::flag_executable) ? 0777 : 0666;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
      std::error_code ec;
      if (fd < 0 && errno == ENOENT && std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec))
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    }
    if (fd < 0) return nullptr;
    if (open.size() >= kMaxOpenFiles) open.erase(open.begin());
    return open[file] = std::make_shared<OpenFile>(fd);
  }

  void Disown(lt::storage_index_t storage) {
    auto it = storages_.find(storage);
    if (it != storages_.end()) it->second.own = false;
  }

  // The storage, when a write of the piece is still in flight.
  Storage* Writing(lt::storage_index_t storage, lt::piece_index_t piece) {
    auto it = storages_.find(storage);
    return it != storages_.end() && it->second.writing.count(piece) ? &it->second : nullptr;
  }

  // Runs `call` once the piece's writes are done (and asks the writer not to wait for more).
  void Hold(Storage& s, lt::piece_index_t piece, std::function<void()> call) {
    s.waiting[piece].push_back(std::move(call));
    Flush();
  }

  // Runs `call` once the storage's writes of ours issued so far are done
  // (and the calls held back before it have run).
  void Fence(lt::storage_index_t storage, std::function<void()> call) {
    auto it = storages_.find(storage);
    if (it == storages_.end() || (it->second.ownWrites == 0 && it->second.deferred.empty())) {
      call();
      return;
    }
    it->second.deferred.push_back({true, std::move(call), nullptr});
    Flush();
  }

  // Runs the held-back calls that no longer wait for a write.
  void RunDeferred(lt::storage_index_t storage) {
    for (;;) {
      auto it = storages_.find(storage);  // a call may remove the storage
      if (it == storages_.end() || it->second.deferred.empty()) break;
      Storage& s = it->second;
      if (s.deferred.front().fence && s.ownWrites > 0) break;
      Deferred next = std::move(s.deferred.front());
      s.deferred.pop_front();
      if (next.write) {
        Write(s, std::move(*next.write));
      } else {
        next.run();
      }
    }
    inner_->submit_jobs();
  }

  void Write(Storage& s, WriteJob job) {
    // Pieces touching a file kept in the part file, preallocated storages
    // and anything unusual are libtorrent's.
    if (s.allocate || !Slices(s, job.request.piece, job.request.start, job.request.length, job.slices, true)) {
      queuedBytes_ -= job.request.length;  // no peer is let go from inside libtorrent's call
      inner_->async_write(job.storage, job.request, job.buffer.get(), std::move(job.observer),
                          Completion(job.storage, job.request.piece, std::move(job.handler)), job.flags);
      GiveBack(std::move(job.buffer));
      return;
    }
    ++s.ownWrites;
    const auto length = static_cast<std::size_t>(job.request.length);
    bool wake = false;
    {
      std::lock_guard lock(writeMutex_);
      writeBytes_ += length;
      writes_.push_back(std::move(job));
      wake = writerState_ == WriterState::kIdle || (writerState_ == WriterState::kGathering && writeBytes_ >= kGatherBytes);
      if (wake) writerState_ = WriterState::kBusy;
    }
    if (wake) writeWake_.notify_one();
  }

  // A write's handler that first lets the reads and hashes waiting for its piece go.
  WriteHandler Completion(lt::storage_index_t storage, lt::piece_index_t piece, WriteHandler handler) {
    return [this, alive = alive_, storage, piece, handler = std::move(handler)](lt::storage_error const& e) {
      if (*alive) WriteDone(storage, piece);
      handler(e);
    };
  }

  // Asks the writer to write what it holds now, not to wait for more.
  void Flush() {
    bool wake = false;
    {
      std::lock_guard lock(writeMutex_);
      if (writes_.empty()) return;
      flush_ = true;
      wake = writerState_ != WriterState::kBusy;
      if (wake) writerState_ = WriterState::kBusy;
    }
    if (wake) writeWake_.notify_one();
  }

  // The writer's blocks, back on the network thread.
  void WritesDone(std::vector<WriteJob> jobs) {
    std::vector<lt::storage_index_t> settled;
    for (WriteJob& job : jobs) {
      Unqueue(job.request.length);
      auto it = storages_.find(job.storage);  // kept until our writes to it are done
      if (it != storages_.end() && --it->second.ownWrites == 0) settled.push_back(job.storage);
      if (job.written) {
        GiveBack(std::move(job.buffer));
        WriteDone(job.storage, job.request.piece);
        job.handler(lt::storage_error());
      } else if (it != storages_.end()) {
        // libtorrent writes it again and says what is wrong.
        inner_->async_write(job.storage, job.request, job.buffer.get(), std::move(job.observer),
                            Completion(job.storage, job.request.piece, std::move(job.handler)), job.flags);
        GiveBack(std::move(job.buffer));
      }
    }
    for (lt::storage_index_t storage : settled) RunDeferred(storage);
    inner_->submit_jobs();
    if (queuedBytes_ == 0) ArmTrim();
  }

  // Our queue shrank: peers held back for it read again below half of it.
  void Unqueue(int length) {
    queuedBytes_ -= length;
    if (observers_.empty() || queuedBytes_ > writeLimit_ / 2) return;
    auto observers = std::move(observers_);
    observers_.clear();
    for (auto& weak : observers)
      if (auto o = weak.lock()) o->on_disk();
  }

  Buffer TakeBuffer() {
    if (spare_.empty()) {
      char* b = static_cast<char*>(std::malloc(BlockPool::kBlock));
      if (!b) throw std::bad_alloc();
      return Buffer(b);
    }
    Buffer b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void GiveBack(Buffer b) {
    if (spare_.size() < static_cast<std::size_t>(writeLimit_ / BlockPool::kBlock) + 64) spare_.push_back(std::move(b));
  }

  // Once no block has come for a while, the spare write buffers go back.
  void ArmTrim() {
    if (trimArmed_ || spare_.empty()) return;
    trimArmed_ = true;
    trim_.expires_after(kIdle);
    trim_.async_wait([this, alive = alive_, serial = writeSerial_](boost::system::error_code const& ec) {
      if (ec || !*alive) return;
      trimArmed_ = false;
      if (serial == writeSerial_ && queuedBytes_ == 0) {
        spare_.clear();
        spare_.shrink_to_fit();
      } else if (queuedBytes_ == 0) {
        ArmTrim();
      }
    });
  }

  void WriteDone(lt::storage_index_t storage, lt::piece_index_t piece) {
    auto it = storages_.find(storage);
    if (it == storages_.end()) return;
    Storage& s = it->second;
    auto w = s.writing.find(piece);
    if (w == s.writing.end() || --w->second > 0) return;
    s.writing.erase(w);
    auto q = s.waiting.find(piece);
    if (q == s.waiting.end()) return;
    auto calls = std::move(q->second);
    s.waiting.erase(q);
    for (auto& call : calls) call();
    inner_->submit_jobs();
  }

  // The file ranges of `length` bytes at `start` in the piece, or nothing
  // when libtorrent must read or write them.
  bool Slices(Storage& s, lt::piece_index_t piece, int start, int length, std::vector<Slice>& out, bool write) {
    if (!s.own || s.prioritiesChanging > 0 || piece < lt::piece_index_t(0) || piece >= s.files.end_piece() ||
        start < 0 || start + length > s.files.piece_size(piece))
      return false;
    for (const lt::file_slice& fs : s.files.map_block(piece, start, length)) {
      if (fs.file_index < s.priorities.end_index() && s.priorities[fs.file_index] == lt::dont_download) return false;
      if (s.files.file_flags(fs.file_index) & lt::file_storage::flag_symlink) return false;
      Slice slice;
      if (!s.files.pad_file_at(fs.file_index) && !(slice.file = Open(s, fs.file_index, write))) return false;
      slice.offset = fs.offset;
      slice.size = fs.size;
      out.push_back(std::move(slice));
    }
    return true;
  }

  void Dispatch(lt::storage_index_t storage, Storage& s, lt::piece_index_t piece, lt::disk_job_flags_t flags,
                HashHandler handler) {
    HashJob job{storage, piece, flags, {}, std::move(handler)};
    if (!Slices(s, piece, 0, s.files.piece_size(piece), job.slices, false)) {
      inner_->async_hash(storage, piece, {}, flags, std::move(job.handler));
      inner_->submit_jobs();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    (lone_ ? readWake_ : wake_).notify_one();
  }

  // One worker, the reader, serves every peer read: woken by each batch of
  // requests, the same thread stays warm on its core. When any idle worker
  // took them, a seeding session with two to four workers served a peer at
  // half the speed of one with a single worker (each batch woke a cold
  // thread elsewhere), while a downloading session hashes faster with more.
  void Work(bool reader) {
    const bool hashes = !reader || lone_;
    std::condition_variable& wake = reader ? readWake_ : wake_;
    for (;;) {
      HashJob job;
      {
        std::unique_lock lock(mutex_);
        const auto busy = [this, reader, hashes] {
          return stopping_ || (hashes && !queue_.empty()) || (reader && !reads_.empty() && !reading_);
        };
        if (pool_.Empty()) {
          wake.wait(lock, busy);
        } else if (!wake.wait_for(lock, kIdle, busy)) {
          lock.unlock();
          pool_.Trim();  // peers stopped asking: the idle buffers go back
          continue;
        }
        if (stopping_) return;
        if (reader && !reads_.empty() && !reading_) {  // a peer waits for these
          // Several blocks at once, each batch answered in one hand-over to
          // the network thread: a block is a few microseconds of copying,
          // and a wake per block cost more than the reading.
          reading_ = true;
          while (!reads_.empty() && !stopping_) {
            std::vector<ReadJob> reads;
            while (!reads_.empty() && reads.size() < kReadBatch) {
              reads.push_back(std::move(reads_.front()));
              reads_.pop_front();
            }
            lock.unlock();
            Read(std::move(reads));
            lock.lock();
          }
          reading_ = false;
          continue;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      lt::hasher h;
      const bool ok = HashSlices(job.slices, h);
      job.slices.clear();
      const lt::sha1_hash hash = ok ? h.final() : lt::sha1_hash();
      boost::asio::post(ios_, [this, alive = alive_, ok, hash, job = std::move(job)]() mutable {
        if (!*alive) return;
        if (ok) {
          job.handler(job.piece, hash, lt::storage_error());
          return;
        }
        // libtorrent reads it again and says what is wrong.
        if (!storages_.count(job.storage)) return;
        inner_->async_hash(job.storage, job.piece, {}, job.flags, std::move(job.handler));
        inner_->submit_jobs();
      });
    }
  }

  void Read(std::vector<ReadJob> jobs) {
    std::vector<char*> blocks;
    blocks.reserve(jobs.size());
    for (ReadJob& job : jobs) {
      blocks.push_back(ReadBlock(pool_, job.slices, job.request.length));
      job.slices.clear();  // lets go of the files here, not on the network thread
    }
    boost::asio::post(ios_, [this, alive = alive_, blocks = std::move(blocks), jobs = std::move(jobs)]() mutable {
      if (!*alive) {  // the back end, and its pool, are gone
        for (char* block : blocks) BlockPool::Release(block);
        return;
      }
      bool resubmitted = false;
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        ReadJob& job = jobs[i];
        if (blocks[i]) {
          job.handler(lt::disk_buffer_holder(*this, blocks[i], job.request.length), lt::storage_error());
          continue;
        }
        // libtorrent reads it again and says what is wrong.
        if (!storages_.count(job.storage)) continue;
        inner_->async_read(job.storage, job.request, std::move(job.handler), job.flags);
        resubmitted = true;
      }
      if (resubmitted) inner_->submit_jobs();
    });
  }

  // The writer: takes the queued blocks (waiting a moment for a run's worth
  // unless something waits for them), writes runs of adjacent blocks of a
  // file with one pwritev each, and hands each batch back to the network
  // thread in one post. Runs are 32 KiB or 1 MiB (see RunChooser), batches
  // a megabyte or more; the network thread, which copies every received
  // byte, no longer meets the writers on libtorrent's buffer and queue locks.
  // Asked to stop, it still writes what it holds: nothing received is lost.
  void WriteLoop(const std::stop_token& stop) {
    std::unique_lock lock(writeMutex_);
    for (;;) {
      if (writes_.empty()) {
        if (stop.stop_requested()) return;
        writerState_ = WriterState::kIdle;
        writeWake_.wait(lock, stop, [this] { return !writes_.empty(); });
        writerState_ = WriterState::kBusy;
        continue;
      }
      if (writeBytes_ < kGatherBytes && !flush_ && !stop.stop_requested()) {
        writerState_ = WriterState::kGathering;
        writeWake_.wait_for(lock, stop, kGather, [this] { return flush_ || writeBytes_ >= kGatherBytes; });
        writerState_ = WriterState::kBusy;
      }
      std::vector<WriteJob> batch;
      std::size_t bytes = 0;
      while (!writes_.empty() && bytes < kWriteBatch) {
        bytes += static_cast<std::size_t>(writes_.front().request.length);
        batch.push_back(std::move(writes_.front()));
        writes_.pop_front();
      }
      writeBytes_ -= bytes;
      if (writes_.empty()) flush_ = false;
      lock.unlock();
      const int choice = runs_.Next();
      const auto cpu = ThreadCpu();
      WriteBatch(batch, RunChooser::kRuns[choice]);
      runs_.Done(choice, bytes, ThreadCpu() - cpu);
      for (WriteJob& job : batch) job.slices.clear();  // lets go of the files here, not on the network thread
      boost::asio::post(ios_, [this, alive = alive_, batch = std::move(batch)]() mutable {
        if (*alive) WritesDone(std::move(batch));
      });
      lock.lock();
    }
  }

  // Writes the blocks, adjacent ranges of one file joined into runs of up
  // to `maxRun` that end on a multiple of it.
  static void WriteBatch(std::vector<WriteJob>& jobs, std::size_t maxRun) {
    struct Piece {
      std::size_t job;
      const Slice* slice;
      std::int64_t at;  // in the block
    };
    std::vector<Piece> run;
    std::vector<iovec> iov;
    std::size_t runBytes = 0;
    std::vector<char> failed(jobs.size(), 0);
    const auto flush = [&] {
      if (run.empty()) return;
      iov.clear();
      for (const Piece& p : run)
        iov.push_back({jobs[p.job].buffer.get() + p.at, static_cast<std::size_t>(p.slice->size)});
      if (!WriteAll(run.front().slice->file->fd, iov.data(), static_cast<int>(iov.size()), runBytes,
                    run.front().slice->offset))
        for (const Piece& p : run) failed[p.job] = 1;
      run.clear();
      runBytes = 0;
    };
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      std::int64_t at = 0;
      for (const Slice& s : jobs[j].slices) {
        if (s.file) {  // pad files are not written
          const Slice* last = run.empty() ? nullptr : run.back().slice;
          if (last && (last->file != s.file || last->offset + last->size != s.offset ||
                       runBytes + static_cast<std::size_t>(s.size) > maxRun || run.size() >= kMaxIov))
            flush();
          run.push_back({j, &s, at});
          runBytes += static_cast<std::size_t>(s.size);
          if ((s.offset + s.size) % static_cast<std::int64_t>(maxRun) == 0) flush();
        }
        at += s.size;
      }
    }
    flush();
    for (std::size_t j = 0; j < jobs.size(); ++j) jobs[j].written = !failed[j];
  }

  void StopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      reads_.clear();
    }
    wake_.notify_all();
    readWake_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    writer_.stop();  // after what it holds is written
  }

  // How many peer reads one worker takes at a time.
  static constexpr std::size_t kReadBatch = 64;
  // After this long without a job the read buffers' pool is emptied (and
  // after this long without a block received, the write buffers).
  static constexpr std::chrono::seconds kIdle{5};
  // The bytes the writer waits for before it writes (unless something
  // waits for them), the most it takes at a time, and how long it waits.
  static constexpr std::size_t kGatherBytes = 1 << 20;
  static constexpr std::size_t kMaxIov = 256;
  static constexpr std::size_t kWriteBatch = 4 << 20;
  static constexpr std::chrono::milliseconds kGather{5};

  enum class WriterState { kBusy, kIdle, kGathering };

  const lt::settings_interface& settings_;
  BlockPool pool_;  // declared before the workers' state: outlives every job
  lt::io_context& ios_;
  std::unique_ptr<lt::disk_interface> inner_;
  std::shared_ptr<CheckGate> gate_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<lt::storage_index_t, Storage> storages_;  // network thread only

  // Network thread only: the bytes received and not yet written, the peers
  // waiting for that to shrink, and spare buffers.
  int queuedBytes_ = 0;
  int writeLimit_ = 0;
  std::vector<std::weak_ptr<lt::disk_observer>> observers_;
  std::vector<Buffer> spare_;
  std::uint64_t writeSerial_ = 0;
  boost::asio::steady_timer trim_;
  bool trimArmed_ = false;

  std::mutex mutex_;  // guards queue_, reads_, stopping_, reading_
  std::condition_variable wake_;      // the hashing workers'
  std::condition_variable readWake_;  // the reader's
  bool lone_ = false;                 // one worker reads and hashes
  std::deque<HashJob> queue_;
  std::deque<ReadJob> reads_;
  bool stopping_ = false;
  bool reading_ = false;  // a worker is serving reads_
  std::vector<std::thread> workers_;

  std::mutex writeMutex_;  // guards writes_, writeBytes_, flush_, writerState_
  std::condition_variable_any writeWake_;
  RunChooser runs_;  // the writer's own
  std::deque<WriteJob> writes_;
  std::size_t writeBytes_ = 0;
  bool flush_ = false;
  WriterState writerState_ = WriterState::kBusy;
  Trel::worker writer_{"disk writer"};
};

}  // namespace

void CheckGate::Hold(const lt::sha1_hash& torrent) {
  std::lock_guard lock(mutex_);
  held_.insert(torrent);
}

void CheckGate::Release(const lt::sha1_hash& torrent) {
  std::function<void()> check;
  {
    std::lock_guard lock(mutex_);
    held_.erase(torrent);
    auto it = waiting_.find(torrent);
    if (it == waiting_.end()) return;
    check = std::move(it->second);
    waiting_.erase(it);
  }
  check();
}

bool CheckGate::Defer(const lt::sha1_hash& torrent, std::function<void()> check) {
  std::lock_guard lock(mutex_);
  if (!held_.count(torrent)) return false;
  waiting_[torrent] = std::move(check);
  return true;
}

lt::disk_io_constructor_type PreadHashDiskIo(std::shared_ptr<CheckGate> gate) {
  return [gate](lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters) {
    return std::unique_ptr<lt::disk_interface>(new PreadHashDiskIoImpl(ios, settings, counters, gate));
  };
}

}  // namespace bt::detail
