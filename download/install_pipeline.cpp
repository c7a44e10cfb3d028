#include "download/install_pipeline.h"

#include "download/seven_zip.h"
#include "foundation/deployment.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace download {
namespace {

constexpr const char* kComponent = "download";

// Moves the unpacked folder into the game's place in one rename, so the
// library sees either no game or a whole one. A game already there (a
// reinstall) is set aside first; its top-level entries the package does not
// carry (the player's own files) go into the new folder.
bool SwapIntoPlace(const fs::path& staging, const fs::path& target, const fs::path& replaced, std::string& error) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (!fs::is_directory(fs::symlink_status(target, ec))) {
      error = target.string() + " is not a folder";
      return false;
    }
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      const fs::path to = staging / entry.path().filename();
      std::error_code moveError;
      if (!fs::exists(fs::symlink_status(to, moveError))) fs::rename(entry.path(), to, moveError);
    }
    fs::rename(target, replaced, ec);
    if (ec) {
      error = "cannot set the old folder aside: " + ec.message();
      return false;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    error = "cannot move the unpacked folder into place: " + ec.message();
    return false;
  }
  fs::remove_all(replaced, ec);
  return true;
}

enum class Copied { whole, failed, stopped };

// Opens a copy's target emptied: whatever lies at its place is written anew
// (never skipped for its size or time, since a file a stopped copy cut short
// has a good file's name). A whole earlier copy of a read-only source file is
// read-only itself; a copy over it (after a stopped copy, or over an earlier
// install) makes it writable for its owner first, as a copy by hand does.
int OpenTarget(const fs::path& to) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 || errno != EACCES || ::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if (::chmod(to.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    errno = EACCES;
    return -1;
  }
  return ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

// Copies one file in pieces, looking at the stop between them: a quit during
// the copy of a game's largest file ends it within one piece.
Copied CopyFilePieces(const fs::path& from, const fs::path& to, fs::perms perms, const std::stop_token& stop,
                      std::string& error) {
  const platform::unique_fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const platform::unique_fd out(in ? OpenTarget(to) : -1);
  if (!in || !out) {
    error = fmt::format("{}: {}", (in ? to : from).string(), std::strerror(errno));
    return Copied::failed;
  }
  constexpr std::size_t kPiece = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kPiece);
  for (;;) {
    if (stop.stop_requested()) return Copied::stopped;
    const ssize_t n = ::read(in.get(), buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("{}: {}", from.string(), std::strerror(errno));
      return Copied::failed;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = fmt::format("{}: {}", to.string(), std::strerror(errno));
        return Copied::failed;
      }
      done += w;
    }
  }
  // The source's mode, so a game's programs stay runnable.
  ::fchmod(out.get(), static_cast<mode_t>(perms & fs::perms::mask));
  return Copied::whole;
}

// Copies the content of `source` into `target` (linked files and folders
// followed, as a copy by hand does), file by file, until a stop.
Copied CopyTree(const fs::path& source, const fs::path& target, const std::stop_token& stop, std::string& error) {
  std::error_code ec;
  fs::recursive_directory_iterator it;
  if (fs::create_directories(target, ec); !ec)
    it = fs::recursive_directory_iterator(source, fs::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop.stop_requested()) return Copied::stopped;
    const fs::path to = target / it->path().lexically_relative(source);
    const fs::file_status status = it->status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      fs::create_directories(to, ec);
    } else if (fs::is_regular_file(status)) {
      if (const Copied copied = CopyFilePieces(it->path(), to, status.permissions(), stop, error);
          copied != Copied::whole)
        return copied;
    }
  }
  if (!ec) return Copied::whole;
  error = ec.message();
  return Copied::failed;
}

}  // namespace

void InstallPipeline::Start(const DownloadTaskPtr& task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threadMutex_);
  installThreads_.push_back({std::thread([this, task, done] {
                               try {
                                 if (task->type == kTaskLooseFiles) InstallLooseFiles(task);
                                 else if (task->type == kTask7z) Install7z(task);
                                 else if (task->type == kTaskPatch) host_.InstallPatch(task);
                                 else Trel::log::warning(kComponent, "app {}: no installer for package type {} yet",
                                                         task->appId, task->type);
                                 // Only now does the store forget the task: a kill before this
                                 // point finds it again, checks its files and installs it.
                                 // After a stop the owner saves once every install has ended.
                                 if (!stop_.stop_requested()) host_.PostResult([this] { host_.SaveTasks(); });
                               } catch (const std::exception& e) {
                                 Trel::log::error(kComponent, "install of app {} failed: {}", task->appId, e.what());
                               }
                               // Ended for the queue once its results have run.
                               host_.PostResult([done] { *done = true; });
                             }),
                             done});
}

void InstallPipeline::Reap(bool all) {
  std::vector<InstallThread> ended;
  {
    std::lock_guard lock(threadMutex_);
    for (auto it = installThreads_.begin(); it != installThreads_.end();) {
      if (all || *it->done) {
        ended.push_back(std::move(*it));
        it = installThreads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended)
    if (t.thread.joinable()) t.thread.join();
}

bool InstallPipeline::Busy() {
  std::lock_guard lock(threadMutex_);
  return !installThreads_.empty();
}

std::vector<StoppedInstall> InstallPipeline::Stopped() {
  std::lock_guard lock(threadMutex_);
  return stopped_;
}

void InstallPipeline::Halted(std::uint64_t appId, const std::string& folder, int code, const std::string& what) {
  Trel::log::info(kComponent, "app {}: {}; the client stops", appId, what);
  std::lock_guard lock(threadMutex_);
  stopped_.push_back({appId, folder, code});
}

void InstallPipeline::JoinCopies() {
  std::vector<std::thread> copies;
  {
    // Joined without the lock: a stopped copy takes it to say so.
    std::lock_guard lock(threadMutex_);
    copies.swap(copyThreads_);
  }
  for (auto& t : copies)
    if (t.joinable()) t.join();
}

void InstallPipeline::CopyFromLocal(std::uint64_t appId, const std::string& source, const std::string& apps,
                                    const std::string& project) {
  std::lock_guard lock(threadMutex_);
  copyThreads_.emplace_back([this, appId, source, apps, project] {
    const std::string target = apps + project + "/";
    int code = 4;
    try {
      std::error_code ec;
      if (fs::weakly_canonical(source, ec) != fs::weakly_canonical(target, ec)) {
        // The folder's content goes into the game's folder (not the folder
        // itself nested inside it).
        std::string error;
        const Copied copied = CopyTree(source, target, stop_.get_token(), error);
        if (copied == Copied::stopped) {
          // What was copied stays, unrecorded, as after a kill: the game is
          // not installed until a whole copy is.
          Halted(appId, apps, 1, "the copy from " + source + " stopped");
          return;
        }
        if (copied == Copied::failed) {
          Trel::log::warning(kComponent, "app {}: copy from {} failed: {}", appId, source, error);
          code = 1;
        }
      }
      if (code == 4) {
        DownloadTaskInfo record;
        record.appId = appId;
        record.projectName = project;
        record.version = "0.0.0.1";
        record.autoUpdateBehavior = 2;
        record.installToFolder = apps;
        if (std::string why; !host_.RecordInstall(record, target, true, why)) code = 1;
      }
    } catch (const std::exception& e) {
      Trel::log::error(kComponent, "app {}: install from a local folder failed: {}", appId, e.what());
      code = 1;
    }
    // The user interface waits for this answer, success or not.
    Finished(appId, apps, code);
  });
}

void InstallPipeline::Finished(std::uint64_t appId, const std::string& folder, int code) {
  host_.PostResult([this, appId, folder, code] { host_.InstallFinished(appId, folder, code); });
}

void InstallPipeline::Drop(std::uint64_t appId) {
  host_.PostResult([this, appId] { host_.DropTask(appId); });
}

void InstallPipeline::InstallLooseFiles(const DownloadTaskPtr& task) {
  // The package's files are the game: they already lie in its folder.
  if (!IsSafeProjectName(task->projectName)) {
    Fail(task, "the project name is not one folder name: " + task->projectName);
    return;
  }
  if (!task->setupExePath.empty()) {
    RunPackageInstaller(task);
    return;
  }
  const std::string folder = task->installToFolder + task->projectName + "/";
  if (std::string why; !host_.RecordInstall(*task, folder, false, why)) {
    Fail(task, why);
    return;
  }
  task->status = taskCompleted;
  Finished(task->appId, task->installToFolder, 0);
}

void InstallPipeline::RunPackageInstaller(const DownloadTaskPtr& task) {
  // The task shows as installing while the installer runs, and nothing else
  // starts meanwhile; the store keeps it until the result is in, so a kill
  // runs the installer again after the restart.
  auto finish = [this, task](int result) {
    // After a stop the task list is no longer the host's to change: the
    // task stays installing in the store, and the next start runs the
    // installer again, as after a kill.
    if (stop_.stop_requested()) {
      Trel::log::info(kComponent, "app {}: the installer ended with {} after the stop; not recorded", task->appId,
                      result);
      return;
    }
    if (result != 0) Trel::log::warning(kComponent, "app {}: the installer package ended with {}", task->appId, result);
    task->status = taskCompleted;
    host_.PostResult([this, task, result] {
      host_.SaveTasks();
      host_.InstallFinished(task->appId, task->installToFolder, result);
      host_.InstallerDone();
    });
  };
  if (const int started = host_.RunInstaller(*task, finish); started != 0) finish(started);
}

// A failed install leaves no game behind. The task stays as a finished
// download (hidden from the task lists, not stored) with its archive, so
// "/reinstall" unpacks it again into the folder the user chose; the user
// interface hears of it with a failure code, and the queue moves on once the
// install thread ends.
void InstallPipeline::Fail(const DownloadTaskPtr& task, const std::string& why) {
  Trel::log::error(kComponent, "app {}: the install failed: {}", task->appId, why);
  task->status = taskCompleted;
  Finished(task->appId, task->installToFolder, InstallFailureCode(task->type));
}

// The archive is unpacked into a hidden sibling of the game's folder and
// renamed into place only when whole: a failed or killed unpack never leaves
// a half game where the library looks, and the next start (the task comes
// back and finds its pieces) or "/reinstall" unpacks again.
void InstallPipeline::Install7z(const DownloadTaskPtr& task) {
  task->status = taskInstalling;
  task->unzipPercent = 0;
  // The name becomes a path below the library: checked before any is built.
  if (!IsSafeProjectName(task->projectName)) {
    Fail(task, "the project name is not one folder name: " + task->projectName);
    return;
  }
  const std::string base = task->downloadToFolder + task->projectName + "/" + std::to_string(task->packageId) + ".7z";
  std::string archive = base;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) archive = base + ".001";
  if (!fs::is_regular_file(archive, ec)) {
    Trel::log::error(kComponent, "app {}: the package {} is missing", task->appId, base);
    task->status = task7ZipFileNotFoundError;
    Drop(task->appId);
    Finished(task->appId, task->installToFolder, kInstallFailed);
    return;
  }
  if (!host_.GameKnown(task->appId)) {
    Fail(task, "the library has no record of the game");
    return;
  }
  const fs::path apps = task->installToFolder;
  const fs::path target = apps / task->projectName;
  const fs::path staging = apps / ("." + task->projectName + ".unpacking");
  const fs::path replaced = apps / ("." + task->projectName + ".replaced");
  fs::remove_all(staging, ec);
  fs::remove_all(replaced, ec);
  const auto outcome = sevenzip::Extract(Trel::deployment::instance().get(Trel::keys::SevenZipPath), archive,
                                         staging.string(), task->password,
                                         [&](int percent) { task->unzipPercent = static_cast<float>(percent); },
                                         stop_.get_token());
  if (outcome.result == sevenzip::Result::kStopped) {
    // As after a kill: the half-unpacked folder stays hidden beside the
    // games (the next unpack clears it first), the archive stays, and the
    // task stays installing, so the store brings it back to be unpacked.
    Halted(task->appId, task->installToFolder, InstallFailureCode(task->type),
           fmt::format("the unpack of {} stopped {}", archive, outcome.detail));
    return;
  }
  if (outcome.result != sevenzip::Result::kOk) {
    static constexpr const char* kWhy[] = {"", "the extractor is missing", "the archive cannot be listed",
                                           "an entry would leave the game folder", "the unpack failed"};
    fs::remove_all(staging, ec);
    Fail(task, fmt::format("{} ({}): {}", kWhy[static_cast<int>(outcome.result)], outcome.detail, archive));
    return;
  }
  if (std::string error; !SwapIntoPlace(staging, target, replaced, error)) {
    fs::remove_all(staging, ec);
    Fail(task, error);
    return;
  }
  task->status = taskCompleted;
  if (std::string why; !host_.RecordInstall(*task, target.string() + "/", false, why)) {
    Fail(task, why);
    return;
  }
  task->unzipPercent = 100;
  // The package's own file list: one file missing or of another size makes
  // the install a damaged one.
  std::vector<std::string> problems;
  const bool listed = Trel::verify_files(target.string(), problems);
  for (const auto& problem : problems) Trel::log::warning(kComponent, "app {}: {}", task->appId, problem);
  if (!listed && fs::exists(target / "h", ec)) problems.push_back("the file list cannot be read");
  Trel::log::info(kComponent, "app {} installed in {}{}", task->appId, target.string(),
                  problems.empty() ? "" : " with damaged files");
  Finished(task->appId, task->installToFolder, problems.empty() ? kInstallDone : kInstallDamaged);
}

}  // namespace download
