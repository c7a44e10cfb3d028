#include "download/detail/pread_hash_disk_io.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bt::detail {

namespace {

using HashHandler = std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>;
using ReadHandler = std::function<void(lt::disk_buffer_holder, lt::storage_error const&)>;
using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

// Read in pieces that stay in the core's cache between the copy and the hash.
constexpr std::size_t kReadChunk = 256 << 10;

// A file opened for reading, shared by the jobs that use it: closed when
// the storage lets it go and the last job is done with it.
struct ReadFile {
  explicit ReadFile(int f) : fd(f) {}
  ~ReadFile() { ::close(fd); }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  int fd;
};

struct Slice {
  std::shared_ptr<ReadFile> file;  // null: a pad file (zeros)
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

struct WaitingHash {
  lt::disk_job_flags_t flags;
  HashHandler handler;
};

// What the network thread knows of one torrent's storage.
struct Storage {
  lt::storage_holder inner;  // the storage in libtorrent's back end
  lt::file_storage files;    // with the names the files have on disk
  std::string path;
  Priorities priorities;
  int prioritiesChanging = 0;
  bool own = true;  // false once renamed or moved: libtorrent hashes
  std::map<lt::piece_index_t, int> writing;  // writes not yet completed
  std::map<lt::piece_index_t, std::vector<WaitingHash>> waiting;  // hashes waiting for them
  std::map<lt::file_index_t, std::shared_ptr<ReadFile>> open;  // kept until the files are let go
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

class PreadHashDiskIoImpl final : public lt::disk_interface, lt::buffer_allocator_interface {
 public:
  PreadHashDiskIoImpl(lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters)
      : ios_(ios), inner_(lt::mmap_disk_io_constructor(ios, settings, counters)) {
    const int threads = std::clamp(settings.get_int(lt::settings_pack::hashing_threads), 1, 8);
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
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
    return lt::storage_holder(idx, *this);
  }

  void remove_torrent(lt::storage_index_t idx) override { storages_.erase(idx); }

  // A block for a peer: read with pread in our threads, unless it may not
  // be on disk yet (libtorrent serves blocks still being written from
  // memory) or it is anything unusual (as for hashing).
  void async_read(lt::storage_index_t storage, lt::peer_request const& r, ReadHandler handler,
                  lt::disk_job_flags_t flags) override {
    auto it = storages_.find(storage);
    ReadJob job{storage, r, flags, {}, std::move(handler)};
    if (it == storages_.end() || r.length <= 0 || r.length > kMaxBlock || it->second.writing.count(r.piece) ||
        !Slices(it->second, r.piece, r.start, r.length, job.slices)) {
      inner_->async_read(storage, r, std::move(job.handler), flags);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(std::move(job));
      if (reading_) return;  // the reading worker takes it with the others
    }
    wake_.notify_one();
  }

  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    auto it = storages_.find(storage);
    if (it == storages_.end()) return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
    ++it->second.writing[r.piece];
    return inner_->async_write(
        storage, r, buf, std::move(o),
        [this, alive = alive_, storage, piece = r.piece, handler = std::move(handler)](lt::storage_error const& e) {
          if (*alive) WriteDone(storage, piece);
          handler(e);
        },
        flags);
  }

  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags, HashHandler handler) override {
    auto it = storages_.find(storage);
    // v2 block hashes and checks stay libtorrent's.
    if (it == storages_.end() || !it->second.own || !v2.empty() || !(flags & lt::disk_interface::v1_hash) ||
        (flags & lt::disk_interface::volatile_read)) {
      inner_->async_hash(storage, piece, v2, flags, std::move(handler));
      return;
    }
    Storage& s = it->second;
    if (s.writing.count(piece)) {
      s.waiting[piece].push_back({flags, std::move(handler)});
      return;
    }
    Dispatch(storage, s, piece, flags, std::move(handler));
  }

  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    Disown(storage);
    LetGo(storage);
    inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    LetGo(storage);
    inner_->async_release_files(storage, std::move(handler));
  }

  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    LetGo(storage);
    inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    LetGo(storage);
    inner_->async_stop_torrent(storage, std::move(handler));
  }

  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    Disown(storage);
    LetGo(storage);
    inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    LetGo(storage);
    inner_->async_delete_files(storage, options, std::move(handler));
  }

  void async_set_file_priority(lt::storage_index_t storage, Priorities prio,
                               std::function<void(lt::storage_error const&, Priorities)> handler) override {
    auto it = storages_.find(storage);
    if (it != storages_.end()) ++it->second.prioritiesChanging;
    LetGo(storage);  // files may move in or out of the part file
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
  }

  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner_->async_clear_piece(storage, index, std::move(handler));
  }

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }

  void abort(bool wait) override {
    StopWorkers();
    inner_->abort(wait);
  }

  void submit_jobs() override { inner_->submit_jobs(); }

  void settings_updated() override { inner_->settings_updated(); }

 private:
  // A 16 KiB block, or what a peer may ask at most.
  static constexpr int kMaxBlock = 4 << 20;
  // Read handles kept per storage.
  static constexpr std::size_t kMaxOpenFiles = 32;

  void free_disk_buffer(char* b) override { pool_.Put(b); }

  // Closes our read handles of the storage's files (jobs in flight keep theirs).
  void LetGo(lt::storage_index_t storage) {
    auto it = storages_.find(storage);
    if (it != storages_.end()) it->second.open.clear();
  }

  // A storage keeps a few read handles, the oldest let go first: a game of
  // many thousand files must not take every descriptor the process has
  // (its sockets, libtorrent's own files). Jobs in flight keep theirs.
  std::shared_ptr<ReadFile> Open(Storage& s, lt::file_index_t file) {
    if (auto found = s.open.find(file); found != s.open.end()) return found->second;
    const int fd = ::open(s.files.file_path(file, s.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (s.open.size() >= kMaxOpenFiles) s.open.erase(s.open.begin());
    return s.open[file] = std::make_shared<ReadFile>(fd);
  }

  void Disown(lt::storage_index_t storage) {
    auto it = storages_.find(storage);
    if (it != storages_.end()) it->second.own = false;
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
    auto hashes = std::move(q->second);
    s.waiting.erase(q);
    for (auto& wh : hashes) Dispatch(storage, s, piece, wh.flags, std::move(wh.handler));
  }

  // The file ranges of `length` bytes at `start` in the piece, or nothing
  // when libtorrent must read them.
  bool Slices(Storage& s, lt::piece_index_t piece, int start, int length, std::vector<Slice>& out) {
    if (!s.own || s.prioritiesChanging > 0 || piece < lt::piece_index_t(0) || piece >= s.files.end_piece() ||
        start < 0 || start + length > s.files.piece_size(piece))
      return false;
    for (const lt::file_slice& fs : s.files.map_block(piece, start, length)) {
      if (fs.file_index < s.priorities.end_index() && s.priorities[fs.file_index] == lt::dont_download) return false;
      Slice slice;
      if (!s.files.pad_file_at(fs.file_index) && !(slice.file = Open(s, fs.file_index))) return false;
      slice.offset = fs.offset;
      slice.size = fs.size;
      out.push_back(std::move(slice));
    }
    return true;
  }

  void Dispatch(lt::storage_index_t storage, Storage& s, lt::piece_index_t piece, lt::disk_job_flags_t flags,
                HashHandler handler) {
    HashJob job{storage, piece, flags, {}, std::move(handler)};
    if (!Slices(s, piece, 0, s.files.piece_size(piece), job.slices)) {
      inner_->async_hash(storage, piece, {}, flags, std::move(job.handler));
      inner_->submit_jobs();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void Work() {
    for (;;) {
      HashJob job;
      {
        std::unique_lock lock(mutex_);
        const auto busy = [this] { return stopping_ || !queue_.empty() || (!reads_.empty() && !reading_); };
        if (pool_.Empty()) {
          wake_.wait(lock, busy);
        } else if (!wake_.wait_for(lock, kIdle, busy)) {
          lock.unlock();
          pool_.Trim();  // peers stopped asking: the idle buffers go back
          continue;
        }
        if (stopping_) return;
        if (!reads_.empty() && !reading_) {  // a peer waits for these
          // One worker reads at a time, several blocks at once, each batch
          // answered in one hand-over to the network thread: a block is a
          // few microseconds of copying, and readers woken one per block
          // across many cores spent more on waking than on reading (a
          // seeding session with four of them served peers at half speed).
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

  void StopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      reads_.clear();
    }
    wake_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

  // How many peer reads one worker takes at a time.
  static constexpr std::size_t kReadBatch = 64;
  // After this long without a job the read buffers' pool is emptied.
  static constexpr std::chrono::seconds kIdle{5};

  BlockPool pool_;  // declared before the workers' state: outlives every job
  lt::io_context& ios_;
  std::unique_ptr<lt::disk_interface> inner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<lt::storage_index_t, Storage> storages_;  // network thread only

  std::mutex mutex_;  // guards queue_, reads_, stopping_, reading_
  std::condition_variable wake_;
  std::deque<HashJob> queue_;
  std::deque<ReadJob> reads_;
  bool stopping_ = false;
  bool reading_ = false;  // a worker is serving reads_
  std::vector<std::thread> workers_;
};

}  // namespace

lt::disk_io_constructor_type PreadHashDiskIo() {
  return [](lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters) {
    return std::unique_ptr<lt::disk_interface>(new PreadHashDiskIoImpl(ios, settings, counters));
  };
}

}  // namespace bt::detail
