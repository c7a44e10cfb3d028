/*
 * Parses a package's list file into PatchItems and refuses the whole list when any line is
 * malformed or names an unsafe path. It also maps result codes to their message names and
 * installed memory to the patch tool's cache size.
 */
#include "download/patch_list.h"

#include "foundation/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace download {
namespace {

std::string strip_field(std::string field) {
  // Only one leading separator is dropped, so "//a" keeps a leading "/" and the path check below
  // refuses it.
  if (!field.empty() && (field[0] == '/' || field[0] == '\\')) field.erase(0, 1);
  return Trel::to_internal_path(field);
}

int action_of(const std::string& word) {
  if (word == "dif") return kPatchDiff;
  if (word == "new") return kPatchNew;
  if (word == "del") return kPatchDelete;
  // Unknown words give kPatchSame, which the job neither stages nor commits.
  return kPatchSame;
}

// Whether a relative path from the list stays inside whatever folder it is
// joined to (the check of safe_join, against a stand-in folder).
bool contained(const std::string& relative) { return Trel::safe_join("/", relative).has_value(); }

bool item_paths_safe(const PatchItem& item) {
  switch (item.action) {
    case kPatchDiff:
    case kPatchNew: return contained(item.applyToRelativePath) && contained(item.patchRelativePath);
    case kPatchDelete: return contained(item.applyToRelativePath);
    default: return true;  // nothing is done with the paths of an unchanged file
  }
}

}  // namespace

const std::string& AppInstallResultName(int value) {
  static const std::array<std::string, 11> names = {
      "allSucceed",         "unzipFailed",          "hasFileFailed",          "userQuitInstallTask",
      "punPatchExeFailed",  "patchFolderNotFound",  "processFileNotFound",    "processReadFaild",
      "patchListFileNotFound", "patchListFileCanNotOpen", "patchListFileInvalid"};
  static const std::string none;
  // Positions follow AppInstallResultType's values, so 3 gives "userQuitInstallTask" and -1
  // (kPatchResultRunning) gives the empty name.
  return value >= 0 && value < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(value)] : none;
}

patch_list read_patch_list(const std::string& path) {
  patch_list list;
  struct stat st {};
  // stat first separates a missing list (NotFound) from one that exists but cannot be read.
  if (::stat(path.c_str(), &st) != 0) {
    list.result = kPatchListFileNotFound;
    return list;
  }
  std::ifstream in;
  // A directory or other non-regular path is never opened and reports CanNotOpen.
  if (S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    list.result = kPatchListFileCanNotOpen;
    return list;
  }
  bool valid = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    // getline drops a final empty field, so "del,a.txt," would give two fields without this line;
    // here it gives three, the last one empty.
    if (line.back() == ',') fields.emplace_back();  // a trailing empty field
    PatchItem item;
    if (fields.size() == 3) {
      // index counts accepted lines, numbering entries 0, 1, 2 in file order; staged file names
      // rely on it.
      item.index = static_cast<std::int32_t>(list.items.size());
      item.action = action_of(strip_field(fields[0]));
      item.applyToRelativePath = strip_field(fields[1]);
      item.patchRelativePath = strip_field(fields[2]);
    }
    // A bad line does not stop reading: the rest is still scanned, then the whole list is cleared.
    if (fields.size() != 3 || !item_paths_safe(item)) {
      valid = false;
      continue;
    }
    list.items.push_back(std::move(item));
  }
  // A read error outranks an invalid line.
  if (in.bad()) {
    list.items.clear();
    list.result = kPatchListFileCanNotOpen;
  } else if (!valid) {
    list.items.clear();
    list.result = kPatchListFileInvalid;
  }
  return list;
}

int patch_cache_megabytes(std::uint64_t memory_mb) {
  // 0 (unknown) and 4000 give 512, 4001 gives 1024, and 8000 gives 4096.
  if (memory_mb <= 4000) return 512;
  if (memory_mb < 8000) return 1024;
  return 4096;
}

}  // namespace download
