#pragma once
// The list file of a patch package and the result names of install and patch
// jobs.
//
// The list ("diff/app.patch" in the unpacked package) holds one line per file
// of the game: "action,game path,package path". The action word is "sam"
// (unchanged), "dif" (patched with the patch tool from the package file),
// "new" (copied from the package) or "del" (deleted); any other word counts
// as "sam". A leading "/" or "\" of each field is dropped, "\" becomes "/".
// Paths come from a downloaded package, so a list with a path that is empty
// where one is needed, absolute or climbing out with ".." is refused as a
// whole, as is a line without exactly three fields; blank lines are skipped.

#include <cstdint>
#include <string>
#include <vector>

namespace download {

// The result of an install or patch job; its name is the "resultCode" text
// of the update-finished message.
enum AppInstallResultType : int {
  kAllSucceed = 0,
  kUnzipFailed = 1,
  kHasFileFailed = 2,
  kUserQuitInstallTask = 3,
  kPunPatchExeFailed = 4,
  kPatchFolderNotFound = 5,
  kProcessFileNotFound = 6,
  kProcessReadFaild = 7,
  kPatchListFileNotFound = 8,
  kPatchListFileCanNotOpen = 9,
  kPatchListFileInvalid = 10,
};
// A job's result before it has one (its list read, items still running).
inline constexpr int kPatchResultRunning = -1;

// "allSucceed", ..., "patchListFileInvalid"; "" for a value outside the table.
const std::string& AppInstallResultName(int value);

enum PatchAction : int { kPatchSame = 0, kPatchDiff = 1, kPatchNew = 2, kPatchDelete = 3 };

struct PatchItem {
  std::int32_t index = 0;  // position among the list's entries
  std::int32_t action = kPatchSame;
  std::string applyToRelativePath;  // the game file, relative to the game folder
  std::string patchRelativePath;    // the file inside the package's "diff/" folder
  std::int32_t resultCode = -1;     // -1 until done; 0 done; otherwise the failure
  bool isApply = false;
};

struct patch_list {
  int result = kPatchResultRunning;  // kPatchListFile... when the list could not be used
  std::vector<PatchItem> items;       // empty unless the whole list is valid
};

// Reads the list file at `path`.
patch_list read_patch_list(const std::string& path);

// The patch tool's cache size in MB for the installed memory in MB (0 when
// unknown): up to 4000 -> 512, up to 7999 -> 1024, then 4096.
int patch_cache_megabytes(std::uint64_t memory_mb);

}  // namespace download
