/*
 * Keeps the client program up to date from the info service's version reply. CheckUpdate fetches
 * that reply into `patch` and offers a newer version through onPatch. Start posts passes on a
 * "update" sequence; every kPassesPerCheck passes a pass checks again and, with no downloader yet,
 * starts one into PackageFolder(). PollDownload then follows the download until it ends, checks
 * the MD5 against `patch.checksum` and sets packageValid_. InstallReadyPackage reads
 * packageValid_. mutex_ is taken only for short steps, so the query, the digest and joining the
 * sequence all run outside it.
 */
#include "core/client_updater.h"

#include "core/user_settings_manager.h"
#include "download/http_ftp_downloader.h"
#include "foundation/client_package.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/version.h"
#include "platform/known_folders.h"
#include "webapi/cipher.h"
#include "webapi/client_request.h"
#include "webapi/hardware_info.h"
#include "webapi/service_settings.h"

#include <algorithm>
#include <filesystem>

namespace {

constexpr char kComponent[] = "update";
constexpr char kVersionQuery[] = R"(JsonData={"Code":"10030"})";
// A file of this name in the client folder turns the update check off.
constexpr char kNoUpdateMarker[] = "u";

const char* RegionKey(int region) {
  switch (region) {
    case 1: return "internation";
    case 3: return "tw";
    case 4: return "english";
    default: return "mainland";
  }
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string RunningProgram() { return platform::executable_path().string(); }

// The package's file name: the address's path after its last "/", without a
// query; "" when that is no plain file name.
std::string PackageName(std::string_view url) {
  // For an address ending "/pkg.exe?t=5#a", only the part before the '?' is passed on, so neither
  // the query nor the fragment reaches the name.
  std::string name = Trel::get_file_name(url.substr(0, url.find_first_of("?#")));
  if (name == "." || name == ".." || std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20; }))
    return {};
  return name;
}

}  // namespace

bool RequestPatchInformation(PatchInformation& patch) {
  ClientRequest::Callbacks callbacks;
  // Any field missing from the reply is stored as whatever get_string or get_int yields. Version
  // and notes are stored even when the download parts below are missing.
  callbacks.onSuccess = [&patch](ClientRequest::Response& r) {
    using namespace Trel::json;
    const rapidjson::Value& result = r.data;
    patch.version = get_string(result, "version");
    patch.version_type = get_int(result, "version_type");
    patch.whatisnew = get_string(result, "whatisnew");
    const rapidjson::Value* incremental = find(result, "incremental");
    const rapidjson::Value* region = find(result, RegionKey(ClientRequest::CurrentRegion()));
    if (!incremental || !region) {
      patch.valid = false;
      return ClientRequest::ResponseResult::Success;
    }
    std::string url = get_string(*incremental, "downloadURL");
    std::string checksum = get_string(*incremental, "checksum");
    // The "incremental" address and checksum are used only as a pair. If either one is empty, both
    // come from the region entry instead.
    if (url.empty() || checksum.empty()) {
      url = get_string(*region, "downloadURL");
      checksum = get_string(*region, "checksum");
    }
    patch.downloadURL = url;
    // Upper case, so it can be compared with the digest in ValidatePackage.
    patch.checksum = Upper(checksum);
    patch.valid = !url.empty() && !checksum.empty();
    return ClientRequest::ResponseResult::Success;
  };
  // The return value only reports the request. The record's own `valid` flag says whether the
  // reply can be used.
  return ClientRequest::GetRequest(ClientRequest::InfoServiceUrl() + "/data.ashx", kVersionQuery, "resultCode",
                                   "result", callbacks) == ClientRequest::ResponseResult::Success;
}

std::string GetClientUpdateFolder() { return Trel::get_cache_folder() + "update/"; }

// clientFolder_ is declared after targetExe_, so it is built from the already chosen path, which
// is the running program when the argument is "".
ClientUpdater::ClientUpdater(std::string targetExe)
    : targetExe_(targetExe.empty() ? RunningProgram() : std::move(targetExe)),
      clientFolder_(Trel::get_directory_part(targetExe_)) {}

// Stopping here joins the sequence, so no pass can run on a destroyed updater.
ClientUpdater::~ClientUpdater() { Stop(); }

PatchInformation ClientUpdater::FetchPatchInformation() {
  PatchInformation fresh;
  RequestPatchInformation(fresh);
  return fresh;
}

bool ClientUpdater::LocalIsOlder() const {
  return Trel::is_newer_version(Trel::CLocalConfigure::GetFileVersion(targetExe_), patch.version);
}

bool ClientUpdater::BehaviorAllows(bool includeOfferOnly) const {
  const UserSettings s = UserSettingsManager::GetInstance().Get();
  // Behavior 0 always allows. Behavior 2 allows only when offers count, so CheckUpdate allows it
  // and CheckForcedUpdate refuses it. Behavior 1 or any unknown value never allows.
  if (s.behavior == 0 || (includeOfferOnly && s.behavior == 2)) return true;
  return s.behavior == 3 && s.skip != patch.version;
}

std::string ClientUpdater::PackageFolder() const {
  return GetClientUpdateFolder() + Trel::version_digits(patch.version) + "/";
}

bool ClientUpdater::CheckUpdate() {
  std::error_code ec;
  // With the marker file present, no query is made and `patch` keeps its earlier contents.
  if (std::filesystem::is_regular_file(clientFolder_ + kNoUpdateMarker, ec)) return false;
  PatchInformation fresh = FetchPatchInformation();
  {
    std::lock_guard lock(mutex_);
    // The reply is fetched outside the lock and only swapped in under it.
    patch = std::move(fresh);
  }
  if (!patch.valid || !LocalIsOlder() || !BehaviorAllows(true)) return false;
  if (onPatch) onPatch(patch, false);
  return true;
}

bool ClientUpdater::CheckForcedUpdate() {
  // Uses the `patch` from the last CheckUpdate; nothing is fetched here.
  if (!patch.valid || !LocalIsOlder() || patch.version_type != 1 || !BehaviorAllows(false)) return false;
  if (onPatch) onPatch(patch, false);
  return true;
}

bool ClientUpdater::FindDownloadedPackage(std::string& path) {
  // Queries the service again. Behavior 2 is then refused, so an offer-only user never gets a
  // package installed here.
  if (!CheckUpdate() || !BehaviorAllows(false)) return false;
  const std::string name = PackageName(patch.downloadURL);
  if (name.empty()) return false;
  patch.packagePath = PackageFolder() + name;
  std::error_code ec;
  if (std::filesystem::is_regular_file(patch.packagePath, ec) && ValidatePackage()) {
    path = patch.packagePath;
    return true;
  }
  // When there is no valid package, the version's folder is emptied and recreated, so a later
  // download starts in a clean folder.
  Trel::delete_folder(PackageFolder());
  Trel::create_directories(PackageFolder());
  return false;
}

bool ClientUpdater::ValidatePackage() {
  if (!patch.valid) return false;
  // An empty path gives an empty digest, which never matches.
  const std::string digest = patch.packagePath.empty() ? std::string() : Md5HexOfFile(patch.packagePath);
  if (digest.empty() || digest != patch.checksum) return false;
  std::lock_guard lock(mutex_);
  // Once set, packageValid_ is not cleared here. InstallReadyPackage relies on this flag.
  packageValid_ = true;
  return true;
}

bool ClientUpdater::StartDownload() {
  const std::string name = PackageName(patch.downloadURL);
  if (patch.downloadURL.size() > kMaxAddress || name.empty()) {
    Trel::log::warning(kComponent, "cannot download the package at {}", patch.downloadURL);
    return false;
  }
  const std::string folder = PackageFolder();
  // downloader_ must already exist; Pass creates it and calls this while holding mutex_.
  downloader_->sourcePath = patch.downloadURL;
  if (!downloader_->Start(folder.c_str(), "", "")) return false;
  patch.packagePath = downloader_->GetFilePath();
  return true;
}

void ClientUpdater::PollDownload() {
  std::shared_ptr<HttpFtpDownloader> finished;
  {
    std::lock_guard lock(mutex_);
    if (!downloader_ || !downloading_) return;
    progress_ = downloader_->GetPercentDone();
    // Only completion and a final failure change state; any other state leaves the download to the
    // next pass.
    switch (downloader_->CheckState(false)) {
      case kCheckNoDownloader:
      case kCheckFailedForGood:
        // The next hourly pass may try again.
        downloader_.reset();
        downloading_ = false;
        return;
      case kCheckCompleted:
        finished = std::move(downloader_);
        downloading_ = false;
        // stopped_ makes Pass post no further pass once this one ends.
        stopped_ = true;
        break;
      default:
        return;
    }
  }
  // The digest of a large file is taken outside the lock.
  const bool ready = ValidatePackage();
  if (!ready) Trel::log::warning(kComponent, "the downloaded package {} does not match its checksum", patch.packagePath);
  // Mode 2 deletes a package that failed its check.
  finished->Release(ready ? 0 : 2);
  if (ready && onPatch) onPatch(patch, true);
}

void ClientUpdater::Start() {
  std::lock_guard lock(mutex_);
  // A sequence that already exists means Start has already run, so a second call does nothing.
  if (sequence_) return;
  stopped_ = false;
  sequence_ = std::make_unique<Trel::sequence>("update");
  Trel::sequence& seq = *sequence_;
  // The first pass is number 0, so its check runs right after kFirstWait.
  seq.post_delayed(kFirstWait, [this, &seq] { Pass(seq, 0); });
}

void ClientUpdater::Stop() {
  std::unique_ptr<Trel::sequence> ended;
  {
    std::lock_guard lock(mutex_);
    // Set first, so a pass that is already queued returns at once.
    stopped_ = true;
    if (sequence_) {
      sequence_->request_stop();
      // A pass cannot wait for itself: then the destructor joins.
      if (!sequence_->runs_tasks_here()) ended = std::move(sequence_);
    }
  }
  ended.reset();  // outside the lock: the running pass takes it
  std::lock_guard lock(mutex_);
  // Dropping the downloader after the join means no pass can still be polling it.
  downloader_.reset();
}

void ClientUpdater::Pass(Trel::sequence& seq, int pass) {
  TREL_CHECK_SEQUENCE(seq);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  try {
    // With kPassesPerCheck 3600, checks run at passes 0, 3600, 7200 and so on, about one hour
    // apart at kPassInterval.
    if (pass % kPassesPerCheck == 0) {
      bool idle = false;
      {
        std::lock_guard lock(mutex_);
        idle = !downloader_;
      }
      // The query runs outside the lock; only the passes start downloads.
      if (idle && CheckUpdate()) {
        std::lock_guard lock(mutex_);
        downloader_ = std::make_shared<HttpFtpDownloader>();
        downloading_ = StartDownload();
        // A download that could not start does not block later checks.
        if (!downloading_) downloader_.reset();
      }
    }
    PollDownload();
  } catch (const std::exception& e) {
    Trel::log::error(kComponent, "the update thread stopped: {}", e.what());
    // No next pass is posted, so one exception ends the passes until Start runs again.
    return;
  }
  std::lock_guard lock(mutex_);
  // A finished download ends the passes.
  if (!stopped_) seq.post_delayed(kPassInterval, [this, &seq, pass] { Pass(seq, pass + 1); });
}

bool ClientUpdater::InstallReadyPackage() {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (!packageValid_) return false;
    // The path is copied under the lock, and the installer starts outside it.
    path = patch.packagePath;
  }
  return InstallClientPackage(path);
}

bool InstallClientPackage(const std::string& path) {
  // The installer is started from the running program's folder. Only the `started` result counts
  // as success.
  const std::string folder = Trel::get_exe_folder();
  const auto result = Trel::start_client_package_installer(folder, path);
  if (result != Trel::package_start::started) Trel::log::warning(kComponent, "the package {} was not installed", path);
  return result == Trel::package_start::started;
}
