#pragma once
// The update check and the choice between a patch and the full package.
//
// A game is updated by one task of the update queue at a time
// (update_queue.h); this header holds the decisions that need no task list:
// whether a published version is newer than the installed one, which patch,
// if any, leads from the installed package to the published one, and the
// update step's look at one task.

#include "download/download_task_info.h"
#include "webapi/platform_records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace download {

// Versions are four numbers ("1.2.3.4", "." or ","): true when `offered` is
// greater, compared number by number. A text that is not four parts never
// counts as newer.
bool HasNewerVersion(const std::string& installed, const std::string& offered);

using PublishRecords = std::vector<std::shared_ptr<PackageRecord>>;

// The patches leading from the installed package to `targetPackage`: starts
// at the last record whose `fromPackageId` is the installed package, each
// next record patching the previous one's package. Empty when no such chain
// of at most five patches ends at the target.
PublishRecords FindPatchChain(const PublishRecords& records, std::int64_t installedPackage,
                              std::int64_t targetPackage);

enum UpdateMethod : int { kDirectPatch = 1, kPatchChain = 2, kFullPackage = 3 };

// 1 when the latest package patches the installed one, 2 when a chain of
// patches leads to it, else 3 (the whole package).
int ChooseUpdateMethod(const PublishRecords& records, std::int64_t installedPackage, const PackageRecord& latest);

// An update's torrent fetched afresh: torrents of one game keep their names
// across versions ("from_<package>.torrent", "<project>.torrent"), so one
// kept from an earlier download may describe other files. The kept one
// serves only when the platform cannot be reached. "" when there is none.
std::string FetchFreshTorrent(std::uint64_t appId, const std::string& url);

// The update step's look at one started update task, made under the list's
// lock once a tick: what follows after the lock, and whether the task stays
// listed.
enum class UpdateNext { kNone, kInstall, kMissingFilesDone, kRepaired, kRepairFailed, kRemoved };
// Left alone this tick, looked after (its sources and status file), dropped,
// or dropped ending the pass.
enum class UpdateKeep { kLeave, kTend, kDrop, kDropAndEnd };
struct UpdateOutcome {
  UpdateKeep keep;
  UpdateNext next = UpdateNext::kNone;
};
// A patch or full-package download: a finished one goes to the install
// (a patch only when no patch job runs).
UpdateOutcome StepPackageDownload(DownloadTaskInfo& task, bool patching);
// The files a patch left behind: done once they are all in the game.
UpdateOutcome StepMissingFiles(DownloadTaskInfo& task);
// The repair of a re-checked game: the fetched pieces are written into the
// game once it does not run; a refused or failed write ends the repair.
UpdateOutcome StepRepair(DownloadTaskInfo& task, bool gameRuns);

}  // namespace download
