/*
 * Installs the prerequisite packages a game needs. CollectMissing asks the platform for the list
 * and keeps the packages IsRedistInstalled does not find. Start posts Run on the manager's
 * sequence, which takes one package at a time: it reuses a present file whose MD5 matches, or
 * downloads the package into a staging folder and checks it, then runs the installer through
 * InstallRedist and RunAndWait. Status, percent, current id and index are atomics that
 * GetProgressJson reads while the task runs. Stop raises stop_, ends the sequence's wait and stops
 * an active transfer.
 */
#include "library/app_redist.h"

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "library/app_information.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "webapi/cipher.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "redist";
constexpr char kMsiExec[] = "MsiExec.exe";
constexpr char kDirectXUnpackFolder[] = "directx_Jun2010_redist/";
constexpr char kDirectXSetup[] = "DXSETUP.exe";
// Exit codes of an installer that succeeded and asks for a restart.
constexpr int kRestartRequired = 3010;
constexpr int kRestartStarted = 1641;

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Empty digests never match, not even each other. Case is ignored, so "AB12" equals "ab12".
bool SameDigest(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && Trel::to_lower(a) == Trel::to_lower(b);
}

// Runs the program and waits for its end, at most `limit` and until `stop`;
// its exit code, or nothing when it did not start or was not waited for.
std::optional<int> RunAndWait(const std::vector<std::string>& argv, const std::string& folder,
                              std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
  // The promise is shared with the callback, so a program that ends after RunAndWait gave up still
  // has somewhere to report.
  auto outcome = std::make_shared<std::promise<std::pair<bool, int>>>();
  auto ended = outcome->get_future();
  platform::spawn_options options;
  options.working_folder = folder;
  Trel::log::info(kComponent, "running {}", argv.front());
  platform::start(argv, options, [outcome](bool started, int code) { outcome->set_value({started, code}); });
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polling every 100 ms notices a stop or the limit within about that time. The limit counts from
  // the start call.
  while (ended.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stop.load() || std::chrono::steady_clock::now() >= end) {
      Trel::log::warning(kComponent, "{} still runs; not waiting for it", argv.front());
      // Nothing here ends the program; it keeps running after the wait is given up.
      return std::nullopt;
    }
  }
  const auto [started, code] = ended.get();
  if (!started) {
    Trel::log::warning(kComponent, "{} did not start", argv.front());
    return std::nullopt;
  }
  return code;
}

bool Succeeded(const std::optional<int>& code, const std::string& what) {
  if (!code) return false;
  // For example, 0, 3010 and 1641 succeed, while 1603 is logged and fails.
  if (*code == 0 || *code == kRestartRequired || *code == kRestartStarted) return true;
  Trel::log::warning(kComponent, "{} exited with {}", what, *code);
  return false;
}

}  // namespace

const char* RedistStatusWord(std::int32_t status) {
  static constexpr const char* kWords[] = {"libraryDirctoryNotFoundError", "downloadError", "hashChecking",
                                           "downloading", "installing", "installCompleted", "allCompleted"};
  // A status outside the table, such as -1 or 7, gets the word at index kRedistDownloadError.
  if (status < 0 || status >= static_cast<std::int32_t>(std::size(kWords))) return kWords[kRedistDownloadError];
  return kWords[status];
}

bool IsRedistInstalled(const AppRedist& redist) {
  // The DirectX package never counts as installed, so it is always listed as missing and always
  // run.
  if (redist.englishName == kDirectXPackage) return false;
  // One non-empty guid found by either lookup is enough. A package with no guids counts as
  // missing.
  for (const auto& guid : redist.guids) {
    if (guid.empty()) continue;
    if (!Trel::get_uninstall_string(guid, false).empty() || !Trel::get_uninstall_string(guid, true).empty())
      return true;
  }
  return false;
}

std::string RedistListJson(const std::vector<std::shared_ptr<AppRedist>>& redists) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  for (const auto& r : redists) {
    w.StartObject();
    w.Key("id");
    w.Uint64(r->id);
    w.Key("name");
    w.String(Trel::url_encode(Trel::ansi_to_utf8(r->name)).c_str());
    w.Key("downloadDiskSpace");
    w.Int(r->size);
    w.EndObject();
  }
  w.EndArray();
  return buffer.GetString();
}

std::vector<std::shared_ptr<AppRedist>> MissingRedists(const RedistMap& redists) {
  std::vector<std::shared_ptr<AppRedist>> out;
  // Run takes packages from the back, so the highest id is handled first.
  for (const auto& [id, redist] : redists)  // the map keeps ascending ids
    if (redist && !IsRedistInstalled(*redist)) out.push_back(redist);
  return out;
}

int InstallRedist(const AppRedist& redist, const RedistEnvironment& env, const std::atomic<bool>& stop) {
  // Returns 1 when nothing could be run (no folder, an unusable name or no file), 3 when an
  // installer could not be run or did not succeed, and 0 on success.
  if (env.folder.empty() || !IsSafeFolderName(redist.englishName)) return 1;
  const std::string folder = Trel::with_backslash(env.folder);
  const std::string path = folder + redist.englishName;
  if (!IsFile(path)) return 1;

  if (redist.englishName == kDirectXPackage) {
    const std::string unpack = folder + kDirectXUnpackFolder;
    // Cleared before unpacking so leftovers of an earlier unpack cannot mix in, and cleared again
    // afterwards, whatever the outcome.
    Trel::delete_folder(unpack);
    const bool unpacked = Succeeded(RunAndWait({path, "/Q", "/T:" + unpack}, folder, env.installLimit, stop), path);
    // DXSETUP runs only when the unpack succeeded.
    const bool setUp = unpacked && Succeeded(RunAndWait({unpack + kDirectXSetup}, folder, env.installLimit, stop),
                                             unpack + kDirectXSetup);
    Trel::delete_folder(unpack);
    return setUp ? 0 : 3;
  }
  if (redist.englishName.ends_with(".msi")) {
    // ClientProgramPath looks for MsiExec.exe in the client folder, then for MsiExec without the
    // extension.
    const std::string msiexec = ClientProgramPath(env.clientFolder, kMsiExec);
    if (msiexec.empty()) {
      Trel::log::warning(kComponent, "no {} in the client folder for {}", kMsiExec, path);
      return 3;
    }
    return Succeeded(RunAndWait({msiexec, "/qb", "/i", path}, folder, env.installLimit, stop), path) ? 0 : 3;
  }
  // No value comes back when a quote is left open. Otherwise each word follows the package path as
  // a separate argument.
  auto args = platform::split_command_line(redist.parameters);
  if (!args) {
    Trel::log::warning(kComponent, "the parameters of {} leave a quote open", path);
    return 3;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args->begin(), args->end());
  return Succeeded(RunAndWait(argv, folder, env.installLimit, stop), path) ? 0 : 3;
}

AppRedistManager::AppRedistManager(std::uint64_t appId, RedistEnvironment env) : appId_(appId), env_(std::move(env)) {}

AppRedistManager::~AppRedistManager() {
  // Stop comes first so a running task sees stop_ and leaves its loop before the sequence is
  // stopped.
  Stop();
  sequence_.stop();
}

bool AppRedistManager::CollectMissing() {
  RedistMap redists;
  std::vector<std::shared_ptr<AppRedist>> missing;
  if (!env_.platform)
    Trel::log::warning(kComponent, "app {}: no platform is wired: no prerequisite list", appId_);
  else if (env_.platform->RequestEnvironments(appId_, redists) == ClientRequest::ResponseResult::Success)
    missing = MissingRedists(redists);
  else
    Trel::log::warning(kComponent, "app {}: no prerequisite list from the platform", appId_);
  std::lock_guard lock(mutex_);
  missing_ = std::move(missing);
  collected_ = true;
  // Also true when no list came at all, since missing stays empty then. A later Start then reports
  // all completed at once.
  return missing_.empty();
}

void AppRedistManager::Start() {
  std::lock_guard lock(mutex_);
  // A second Start does nothing, even after the task has finished.
  if (started_) return;
  started_ = true;
  // Until the task looks at the first package it reads as checking.
  if (!env_.folder.empty()) status_.store(kRedistHashChecking);
  sequence_.post([this] {
    try {
      Run();
    } catch (const std::exception& e) {
      Trel::log::error(kComponent, "app {}: the prerequisite worker failed: {}", appId_, e.what());
      // Any exception from the task ends in the download-error status.
      SetStatus(kRedistDownloadError);
    }
  });
}

void AppRedistManager::Stop() {
  std::shared_ptr<IDownloader> downloader;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that Run takes the list with, so Run cannot take another package once
    // Stop has returned.
    stop_.store(true);
    // The copy keeps the downloader alive for the Release below, even if the task drops its own
    // reference meanwhile.
    downloader = downloader_;
    started = started_;
  }
  // Ends the wait between two looks at a download. A task started after this
  // still runs, to see stop_ and set what it sets before its first package.
  if (started) sequence_.request_stop();
  // The task drops its own reference; this only makes a transfer stop now.
  if (downloader) downloader->Release(2);
}

bool AppRedistManager::Finished() const {
  const std::int32_t s = status_.load();
  std::lock_guard lock(mutex_);
  // True only after Start, and only for all-completed, download-error or missing-folder. A stop
  // alone leaves it false, because Run then sets none of these.
  return started_ && (s == kRedistAllCompleted || s == kRedistDownloadError || s == kRedistLibraryFolderMissing);
}

std::vector<std::shared_ptr<AppRedist>> AppRedistManager::GetMissing() const {
  std::lock_guard lock(mutex_);
  return missing_;
}

std::string AppRedistManager::GetProgressJson() const {
  std::shared_ptr<AppRedist> current;
  {
    std::lock_guard lock(mutex_);
    current = current_;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("id");
  w.Uint64(currentId_.load());
  w.Key("percent");
  w.Double(static_cast<double>(percent_.load()));
  w.Key("status");
  w.String(RedistStatusWord(status_.load()));
  w.Key("index");
  w.Int(index_.load());
  // name and downloadDiskSpace appear only once the task has taken a package.
  if (current) {
    w.Key("name");
    w.String(Trel::url_encode(Trel::ansi_to_utf8(current->name)).c_str());
    w.Key("downloadDiskSpace");
    w.Int(current->size);
  }
  w.EndObject();
  return buffer.GetString();
}

void AppRedistManager::SetStatus(std::int32_t status) {
  status_.store(status);
  // Every caller runs on the sequence's task, so onStatus is called there. Start stores its
  // initial checking state without calling onStatus.
  if (env_.onStatus) env_.onStatus(status);
}

void AppRedistManager::Run() {
  TREL_CHECK_SEQUENCE(sequence_);
  if (env_.folder.empty()) {
    Trel::log::warning(kComponent, "app {}: no library folder for prerequisites", appId_);
    SetStatus(kRedistLibraryFolderMissing);
    return;
  }
  for (;;) {
    std::shared_ptr<AppRedist> p;
    {
      std::lock_guard lock(mutex_);
      if (stop_.load()) return;
      if (missing_.empty()) break;
      p = missing_.back();
      missing_.pop_back();
      // current_ keeps the last package after the loop, so the progress still names it once
      // everything completed.
      current_ = p;
    }
    currentId_.store(p->id);
    percent_.store(0);
    if (!Handle(p)) {
      // A stop leaves the status as the last step set it.
      if (!stop_.load()) SetStatus(kRedistDownloadError);
      return;
    }
    // Set after each package. All-completed follows only when the list ran empty with no failure
    // or stop.
    SetStatus(kRedistInstallCompleted);
  }
  SetStatus(kRedistAllCompleted);
}

// One package: a present file with the right digest runs at once, anything
// else is downloaded, checked, and then run. False when it failed.
bool AppRedistManager::Handle(const std::shared_ptr<AppRedist>& p) {
  if (!IsSafeFolderName(p->englishName)) {
    Trel::log::warning(kComponent, "app {}: package {} has no usable file name", appId_, p->id);
    return false;
  }
  const std::string path = Trel::with_backslash(env_.folder) + p->englishName;
  SetStatus(kRedistHashChecking);
  // A present file with a matching digest counts as fetched: percent goes to 100 and index
  // advances without a download.
  if (IsFile(path) && SameDigest(Md5HexOfFile(path), p->md5)) {
    percent_.store(100);
    index_.fetch_add(1);
  } else if (!Download(p, path)) {
    return false;
  }
  // A stop during the download or the check ends here, before anything runs.
  if (stop_.load()) return false;
  // A checked package may run (execve, and binfmt_misc for a Windows
  // program, want it executable).
  std::error_code ec;
  // Only the owner's execute bit is added; the other bits stay as they were.
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ec);
  SetStatus(kRedistInstalling);
  const int result = InstallRedist(*p, env_, stop_);
  if (result != 0) Trel::log::warning(kComponent, "app {}: package {} ({}) failed: {}", appId_, p->id, path, result);
  return result == 0;
}

bool AppRedistManager::Download(const std::shared_ptr<AppRedist>& p, const std::string& path) {
  TREL_CHECK_SEQUENCE(sequence_);  // it waits on the sequence's stop
  std::error_code ec;
  // The old file goes first, so after a failed download no earlier file with another digest
  // remains at path.
  fs::remove(path, ec);
  const std::string status = Trel::with_backslash(env_.folder) + "status/";
  // The file stays in a folder of its own until its digest matched, so an
  // unchecked download never lies where packages run from.
  const std::string staging = status + "incoming/";
  // Deleting status and recreating staging makes this download the only file the single-file check
  // below can find.
  Trel::delete_folder(status);
  Trel::create_directories(staging);
  if (!env_.downloads) {
    Trel::log::warning(kComponent, "app {}: no downloads are wired: package {} is not fetched", appId_, p->id);
    return false;
  }
  auto downloader = env_.downloads->MakeDownloader();
  if (!downloader) return false;
  downloader->sourcePath = p->fileUrl;
  if (!downloader->Start(staging.c_str(), status.c_str(), "")) {
    Trel::log::warning(kComponent, "app {}: the download of {} did not start", appId_, p->fileUrl);
    // Release(2) ends every failed or stopped attempt; Release(1) only follows a completed
    // download.
    downloader->Release(2);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Published so Stop can stop the transfer from another thread.
    downloader_ = downloader;
  }
  SetStatus(kRedistDownloading);
  int state = kCheckRunning;
  const std::stop_token stop = sequence_.stop_token();
  Trel::clock& clock = sequence_.time_source();
  while (!stop_.load()) {
    state = downloader->CheckState(false);
    // Percent is read only while the download is running or completed. A failed check leaves the
    // last value.
    if (state == kCheckRunning || state == kCheckCompleted) percent_.store(downloader->GetPercentDone());
    if (state != kCheckRunning) break;
    // Waits env_.tick between checks. The stop token, requested by Stop, wakes it early.
    clock.sleep_until(clock.now() + env_.tick, stop);  // Stop() ends it at once
  }
  {
    std::lock_guard lock(mutex_);
    downloader_.reset();
  }
  // A stop that comes after the transfer completed still counts as a failure.
  if (stop_.load() || state != kCheckCompleted) {
    downloader->Release(2);
    if (!stop_.load()) Trel::log::warning(kComponent, "app {}: the download of {} failed", appId_, p->fileUrl);
    return false;
  }
  downloader->Release(1);
  // The downloader names the file after the address: it is the one file of its folder.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(staging, ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
  // Zero files, or more than one, end the attempt and clear the folders.
  if (files.size() != 1) {
    Trel::log::warning(kComponent, "app {}: the download of {} left no single file", appId_, p->fileUrl);
    Trel::delete_folder(status);
    return false;
  }
  const std::string& file = files.front();
  SetStatus(kRedistHashChecking);
  const std::string digest = Md5HexOfFile(file);
  if (!SameDigest(digest, p->md5)) {
    Trel::log::warning(kComponent, "app {}: {} has MD5 {} where the platform says {}; not run", appId_, p->fileUrl,
                       digest, p->md5);
    Trel::delete_folder(status);
    return false;
  }
  // The file is moved into place only after the digest matched. The status folder is deleted
  // either way, and a failed rename fails the package.
  fs::rename(file, path, ec);
  const bool moved = !ec;
  Trel::delete_folder(status);
  return moved;
}
