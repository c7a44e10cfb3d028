// The decisions of the updates that need no task list: the version
// compare, the patch chain, the update method, a fresh torrent, and the
// update step's look at one task.

#include "download/update_tasks.h"

#include "download/bit_torrent_downloader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace download {
namespace {

bool four_numbers(const std::string& text, std::array<long long, 4>& parts) {
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(".,", start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (count == parts.size()) return false;
    // Leading digits count; anything after them does not.
    long long value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      value = std::min<long long>(value * 10 + (c - '0'), 1LL << 40);
    }
    parts[count++] = value;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count == parts.size();
}

}  // namespace

bool HasNewerVersion(const std::string& installed, const std::string& offered) {
  std::array<long long, 4> have{}, offer{};
  if (!four_numbers(installed, have) || !four_numbers(offered, offer)) return false;
  return offer > have;
}

PublishRecords FindPatchChain(const PublishRecords& records, std::int64_t installedPackage,
                              std::int64_t targetPackage) {
  constexpr std::size_t kMaxLinks = 5;
  auto first = std::find_if(records.rbegin(), records.rend(),
                            [&](const auto& r) { return r && r->fromPackageId == installedPackage; });
  if (first == records.rend()) return {};
  PublishRecords chain{*first};
  // Each link is looked for in the whole list: the platform's order is not
  // the chain's. More links than allowed (or a loop) end the search.
  while (chain.back()->packageId != targetPackage && chain.size() <= kMaxLinks) {
    auto next = std::find_if(records.begin(), records.end(),
                             [&](const auto& r) { return r && r->fromPackageId == chain.back()->packageId; });
    if (next == records.end()) return {};
    chain.push_back(*next);
  }
  if (chain.back()->packageId != targetPackage || chain.size() > kMaxLinks) return {};
  return chain;
}

std::string FetchFreshTorrent(std::uint64_t appId, const std::string& url) {
  const std::string name = fs::path(url.substr(0, url.find_first_of("?#"))).filename().string();
  const std::string cache = GetAppCacheFolder(appId);
  std::error_code ec;
  if (name.empty() || name == "." || name == ".." || cache.empty() || !fs::exists(cache + name, ec))
    return FetchTorrent(appId, url);
  const std::string kept = cache + name, previous = kept + ".previous";
  fs::rename(kept, previous, ec);
  std::string fetched = FetchTorrent(appId, url);
  if (fetched.empty()) {
    fs::rename(previous, kept, ec);  // the platform is out of reach: the one we had
    return !ec && IsTorrentFileValid(kept) ? kept : std::string();
  }
  fs::remove(previous, ec);
  return fetched;
}

int ChooseUpdateMethod(const PublishRecords& records, std::int64_t installedPackage, const PackageRecord& latest) {
  if (latest.patchTorrentUrl.empty() || latest.fromPackageId == 0) return kFullPackage;
  if (latest.fromPackageId == installedPackage) return kDirectPatch;
  return FindPatchChain(records, installedPackage, latest.packageId).empty() ? kFullPackage : kPatchChain;
}


// A patch or full-package download: a finished one goes to the install.
UpdateOutcome StepPackageDownload(DownloadTaskInfo& task, bool patching) {
  const int status = task.status;
  if (status == taskCompleted) {
    task.Release(kReleaseDropStatus);
    return {UpdateKeep::kDrop, UpdateNext::kRemoved};
  }
  if (status == taskPatchUnziping || status == taskPatchInstalling || status == taskPatchRechecking ||
      status == taskInstalling || status == taskSaveDateDownloading)
    return {UpdateKeep::kLeave};
  // One patch job at a time: a finished download waits for the running one.
  if (task.type == kTaskPatch && patching) return {UpdateKeep::kLeave};
  if (task.CheckState(false) != kCheckCompleted) return {UpdateKeep::kTend};
  task.status = task.type == kTaskPatch ? taskPatchUnziping : taskInstalling;
  return {UpdateKeep::kTend, UpdateNext::kInstall};
}

// The files a patch left behind: done once they are all in the game.
UpdateOutcome StepMissingFiles(DownloadTaskInfo& task) {
  if (task.CheckState(false) != kCheckCompleted) return {UpdateKeep::kTend};
  task.status = taskCompleted;
  task.Release(kReleaseDropStatus);
  return {UpdateKeep::kDropAndEnd, UpdateNext::kMissingFilesDone};
}

namespace {

// Writes the fetched pieces into the game, or waits while the game runs.
UpdateOutcome ReplaceOrWait(DownloadTaskInfo& task, bool gameRuns, UpdateKeep stay) {
  if (gameRuns) {
    task.status = taskDownloadWaitReplace;
    return {stay};
  }
  if (task.ReplacePieces(task.installToFolder.c_str(), task.missingPieces)) {
    task.status = taskInReplacePiecesProcess;
    return {stay};
  }
  task.Release(kReleaseDeleteFiles);
  return {UpdateKeep::kDrop, UpdateNext::kRepairFailed};
}

}  // namespace

// The repair of a re-checked game: its missing pieces are fetched, then
// written into the game once it does not run.
UpdateOutcome StepRepair(DownloadTaskInfo& task, bool gameRuns) {
  if (task.status == taskDownloadWaitReplace) return ReplaceOrWait(task, gameRuns, UpdateKeep::kLeave);
  const int state = task.CheckState(false);
  if (state == static_cast<int>(ReplaceState::ReplaceAgain)) return ReplaceOrWait(task, gameRuns, UpdateKeep::kTend);
  if (state == static_cast<int>(ReplaceState::Replaced)) {
    task.status = taskDownloadReplaced;
    task.Release(kReleaseDeleteFiles);  // the pieces fetched into the update folder
    return {UpdateKeep::kDrop, UpdateNext::kRepaired};
  }
  if (state == static_cast<int>(ReplaceState::Failed)) {
    task.Release(kReleaseDeleteFiles);
    return {UpdateKeep::kDrop, UpdateNext::kRepairFailed};
  }
  return {UpdateKeep::kTend};
}

}  // namespace download
