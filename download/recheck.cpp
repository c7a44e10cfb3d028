// Re-check of an installed game: every piece of the game's torrent is read
// from the installed files and hashed, and the pieces that do not match make
// the missing-piece list.
//
// Torrents with SHA-1 piece hashes are checked by the client itself: the
// kit's own check maps the files and advises the kernel after every block,
// which made it ten times slower than `sha1sum` over the same files from the
// page cache. Here a few threads read whole pieces with pread and hash them
// (OpenSSL's SHA-1 through libtorrent's hasher), and the result is pushed as
// soon as the last piece is done. Other torrents (v2 only) are started in the
// kit paused, which checks them, and the worker reads the result.

#include "download/detail/kit_files.h"
#include "download/download_task_manager.h"
#include "download/libtorrent_kit.h"
#include "download/update_tasks.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/ravo_message.h"
#include "foundation/sequence.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
namespace bus = Trel::bus;

namespace download {

// Hashes installed files against a torrent's piece hashes, one game after
// another on its own thread, each game's pieces spread over a few threads.
class PieceVerifier {
 public:
  // One byte per piece, 1 when the piece on disk matches its hash.
  using Done = std::function<void(std::vector<std::uint8_t> pieces)>;

  // The torrent when the verifier can check it: it has SHA-1 piece hashes,
  // and pieces small enough for one buffer per hashing thread.
  static std::shared_ptr<const lt::torrent_info> Load(const std::string& torrentPath) {
    constexpr int kLargestPiece = 64 << 20;
    // The platform's torrent, read with the kit's own bounds and path checks.
    std::string why;
    auto ti = bt::detail::LoadTorrent(torrentPath, bt::LibtorrentKit::kMaxTorrentBytes, why);
    if (!ti || !ti->info_hashes().has_v1() || ti->num_pieces() <= 0 || ti->piece_length() <= 0 ||
        ti->piece_length() > kLargestPiece)
      return nullptr;
    return ti;
  }

  // Checks `ti`'s files under `folder`; `done` runs on the verifier's
  // thread, unless the verifier is stopped first.
  void Add(std::shared_ptr<const lt::torrent_info> ti, std::string folder, Done done) {
    sequence_.post([this, ti = std::move(ti), folder = std::move(folder), done = std::move(done)] {
      TREL_CHECK_SEQUENCE(sequence_);  // one game at a time: the hashing threads are this task's
      // A stop cuts the hashing short and drops the games still queued.
      const std::stop_token stop = sequence_.stop_token();
      if (stop.stop_requested()) return;
      auto pieces = HashPieces(*ti, folder, stop);
      if (stop.stop_requested()) return;
      done(std::move(pieces));
    });
  }

 private:

  // As many hashing threads as the process may use CPUs, at most four.
  static int HashingThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp(allowed, 1, 4);
  }

  static std::vector<std::uint8_t> HashPieces(const lt::torrent_info& ti, const std::string& folder,
                                              const std::stop_token& stop) {
    const int count = ti.num_pieces();
    std::vector<std::uint8_t> pieces(static_cast<std::size_t>(count), 0);
    // Runs of pieces, so that each thread reads its files front to back.
    constexpr int kRun = 8;
    std::atomic<int> next{0};
    auto work = [&] {
      PieceReader reader(ti, folder);
      for (int first; !stop.stop_requested() && (first = next.fetch_add(kRun)) < count;) {
        for (int p = first; p < std::min(first + kRun, count); ++p)
          pieces[static_cast<std::size_t>(p)] = reader.Intact(lt::piece_index_t(p)) ? 1 : 0;
      }
    };
    const int threads = std::min(HashingThreads(), (count + kRun - 1) / kRun);
    {
      std::vector<std::jthread> helpers;
      for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
      work();
    }
    return pieces;
  }

  // One thread's reads: the game's files opened once, one piece's buffer.
  class PieceReader {
   public:
    PieceReader(const lt::torrent_info& ti, const std::string& folder)
        : ti_(ti), files_(ti.files()), folder_(folder), fds_(static_cast<std::size_t>(files_.num_files()), kUnopened),
          buffer_(static_cast<std::size_t>(ti.piece_length())) {}
    ~PieceReader() {
      for (int fd : fds_)
        if (fd >= 0) ::close(fd);
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    bool Intact(lt::piece_index_t piece) {
      const int size = ti_.piece_size(piece);
      if (size <= 0 || static_cast<std::size_t>(size) > buffer_.size()) return false;
      std::size_t at = 0;
      for (const auto& slice : files_.map_block(piece, 0, size)) {
        char* out = buffer_.data() + at;
        const auto length = static_cast<std::size_t>(slice.size);
        if (files_.pad_file_at(slice.file_index)) {
          std::memset(out, 0, length);  // padding is zeros, never on disk
        } else if (!Read(slice.file_index, out, length, slice.offset)) {
          return false;
        }
        at += length;
      }
      return lt::hasher(buffer_.data(), size).final() == ti_.hash_for_piece(piece);
    }

   private:
    static constexpr int kUnopened = -2;

    bool Read(lt::file_index_t file, char* out, std::size_t length, std::int64_t offset) {
      int& fd = fds_[static_cast<std::size_t>(static_cast<int>(file))];
      if (fd == kUnopened) fd = Open(files_.file_path(file, folder_));
      if (fd < 0) return false;
      while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file ends early
        out += got;
        length -= static_cast<std::size_t>(got);
        offset += got;
      }
      return true;
    }

    // Regular files only: a pipe or device in the game's folder fails its pieces.
    static int Open(const std::string& path) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      struct stat st {};
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    const lt::torrent_info& ti_;
    const lt::file_storage& files_;
    const std::string& folder_;
    std::vector<int> fds_;  // per file: kUnopened, -1 (cannot be read) or open
    std::vector<char> buffer_;
  };

  Trel::sequence sequence_{"re-check"};  // last member: stopped first
};

}  // namespace download

namespace {

constexpr const char* kComponent = "DManager";

// The checked pieces into the task: the missing ones listed, status 7 or 8.
void RecordPieces(DownloadTaskInfo& task, std::vector<std::uint8_t> pieces) {
  task.pieceMap = std::move(pieces);
  task.missingPieces.clear();
  for (std::size_t i = 0; i < task.pieceMap.size(); ++i)
    if (task.pieceMap[i] == 0) task.missingPieces.push_back(static_cast<std::int32_t>(i));
  task.status = task.missingPieces.empty() ? taskAppCheckingFilesFinish : taskAppCheckingFilesFinishHasLostFiles;
}

void ReportRecheck(Trel::bus::ravo_bus& b, const DownloadTaskPtr& task) {
  Trel::log::info(kComponent, "re-check of app {}: {} missing pieces of {}", task->appId, task->missingPieces.size(),
                  task->pieceMap.size());
  bus::post<kRecheckAppResult>(b, task);
}

}  // namespace

DownloadTaskPtr DownloadTaskManager::FindUpdateTaskLocked(std::uint64_t appId) const {
  for (const auto& task : updateTasks)
    if (task->appId == appId) return task;
  return nullptr;
}

int DownloadTaskManager::RecheckApp(std::uint64_t appId) {
  using namespace task_code;
  if (parts_.games && !parts_.games->Known(appId)) return kUnknown;
  const std::string libraryRoot = AppLibraryRoot(appId);
  if (libraryRoot.empty()) return kUnknown;  // not installed: nothing to check
  DownloadTaskPtr finishedDownload;
  {
    std::lock_guard lock(taskMutex);
    if (auto earlier = FindUpdateTaskLocked(appId)) {
      // A finished re-check's result gives way to a new one.
      const int s = earlier->status;
      if (earlier->type != kTaskRecheck || (s != taskAppCheckingFilesFinish && s != taskAppCheckingFilesFinishHasLostFiles))
        return kRunning;
      std::erase(updateTasks, earlier);
    }
    if (auto download = FindTaskLocked(appId)) {
      if (download->status != taskCompleted) return kRunning;
      finishedDownload = download;
    }
  }
  if (finishedDownload) DeleteTask(appId);
  std::shared_ptr<PackageRecord> package = RequestPackage(appId, "");
  if (!package) return kUnknown;
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  task->type = kTaskRecheck;
  task->downloadToFolder = Trel::get_update_folder(libraryRoot);
  task->installToFolder = Trel::get_apps_folder(libraryRoot);
  task->status = taskAppHasUpdate;
  task->recheckReport = true;
  return StartRecheck(task, true);
}

int DownloadTaskManager::StartRecheck(const DownloadTaskPtr& task, bool lockList) {
  using namespace task_code;
  if (!task) return kStartFailed;
  // No saved state: the kit must check every piece on disk.
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  std::error_code ec;
  if (!statusFile.empty()) fs::remove(statusFile, ec);
  // The loose-file torrent of the version the platform holds now.
  task->torrentFilePath =
      download::FetchFreshTorrent(task->appId, task->torrentUrl.empty() ? task->downloadTorrentURL : task->torrentUrl);
  if (task->torrentFilePath.empty()) return kNoTorrent;
  auto torrent = download::PieceVerifier::Load(task->torrentFilePath);
  std::unique_lock<std::mutex> lock(taskMutex, std::defer_lock);
  if (lockList) lock.lock();
  task->sourcePath = task->torrentFilePath;
  if (torrent) {
    task->status = taskAppUpdateCheckingFiles;
    SetSeedServers(*task, nodes.GetUpdateServers());
    if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
    if (!pieceVerifier_) pieceVerifier_ = std::make_shared<download::PieceVerifier>();
    pieceVerifier_->Add(std::move(torrent), task->installToFolder, [this, task](std::vector<std::uint8_t> pieces) {
      {
        std::lock_guard stopping(stopMutex_);
        if (stopRequested) return;
      }
      {
        std::lock_guard list(taskMutex);
        // Gone from the list meanwhile: nobody waits for this result.
        if (std::find(updateTasks.begin(), updateTasks.end(), task) == updateTasks.end() ||
            task->status != taskAppUpdateCheckingFiles)
          return;
        RecordPieces(*task, std::move(pieces));
        if (!task->recheckReport) return;
      }
      ReportRecheck(*bus_, task);
    });
    return kDone;
  }
  task->startPaused = 1;
  if (!task->Start(task->installToFolder.c_str(), statusFile.c_str(), nullptr)) {
    fs::remove(task->torrentFilePath, ec);
    Trel::log::warning(kComponent, "the re-check of app {} could not be started", task->appId);
    return kStartFailed;
  }
  task->status = taskAppUpdateCheckingFiles;
  SetSeedServers(*task, nodes.GetUpdateServers());
  AddSourcesLocked(*task);
  if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
  return kDone;
}

bool DownloadTaskManager::CheckPiecesLocked(DownloadTaskInfo& task) {
  const int state = GetKitState(task);
  if (state == static_cast<int>(bt::KitState::Queued) || state == static_cast<int>(bt::KitState::Checking))
    return false;
  auto kit = bt::current_kit();
  if (!kit) return false;
  auto pieces = kit->GetPieceStatus(task.GetHandle());
  if (!pieces) return false;  // not known yet: checked again next tick
  task.Release(kReleaseSaveStatus);
  RecordPieces(task, std::move(*pieces));
  return true;
}

void DownloadTaskManager::RunRecheckStep() {
  std::vector<DownloadTaskPtr> reports;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : updateTasks) {
      // A task the kit does not check is being hashed by the verifier.
      if (task->type != kTaskRecheck || task->status != taskAppUpdateCheckingFiles || !task->IsStarted()) continue;
      if (CheckPiecesLocked(*task) && task->recheckReport) reports.push_back(task);
      break;  // one check per tick
    }
  }
  for (const auto& task : reports) ReportRecheck(*bus_, task);
}

std::string DownloadTaskManager::GetRecheckAppTaskJson(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  auto task = FindUpdateTaskLocked(appId);
  return task ? TaskReportJson(*task) : std::string("{}");
}
