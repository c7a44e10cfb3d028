/*
 * Applies a patch package's list to an installed game in two phases on the job's worker. First
 * each "dif" or "new" entry is produced as a numbered file in a staging folder beside the game.
 * Once every entry is staged, the successful ones are renamed into the game and "del" entries are
 * deleted. The progress record is rewritten under jobMutex after every entry, and again with
 * "commit" set just before the first rename, so a later job over the same package (load_progress)
 * or the start-up (RecoverInterruptedPatch) can tell which phase a run reached. The constructor
 * reads the list and the record, Start runs the phases, and Stop, Abandon or the destructor end
 * them.
 */
#include "download/patch_job.h"

#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "platform/process.h"
#include "platform/system_info.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

namespace download {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = "patch";
// The result of a "new" or "del" entry whose copy or deletion failed.
constexpr int kEntryFileFailed = 5;

// "\" to "/", "//" to "/", and a "/" at the end.
std::string normalised_folder(std::string_view text) {
  std::string s = Trel::to_internal_path(text);
  // Each pass removes one slash of the first doubled pair, so "lib///games" becomes "lib/games"
  // after two passes and then "lib/games/" below.
  for (std::size_t at; (at = s.find("//")) != std::string::npos;) s.erase(at, 1);
  // A string that is empty after conversion becomes "/".
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Copies onto the target through a temporary beside it and a rename, so the
// target is either the old file or the whole new one.
bool copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return false;
  // The temporary sits in the target's own folder and is hidden by its leading dot; "data/x.pak"
  // is written first as "data/.x.pak.new".
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".new");
  // A temporary left by an earlier failed copy is removed first; a failure here is ignored through
  // ec.
  fs::remove(temp, ec);
  if (!fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec)) return false;
  fs::rename(temp, to, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// Temporary and rename, without a flush: the record must survive a killed
// process, and after a power loss an older record only repeats entries,
// each of which is safe to run twice.
bool write_replacing(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  // The inner block closes the stream before the rename; a failed write or rename returns false
  // and leaves the previous record under its name.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// The game folder of a library folder and a project name from the
// platform: one plain folder name, or nothing.
std::string game_folder(const std::string& installTo, const std::string& project) {
  // Refuses an empty library folder and a project name that is "." or "..", or that holds a
  // separator, so the result is one child of the library folder: "/lib" and "Game" give
  // "/lib/Game/".
  if (installTo.empty() || project == "." || project == ".." || project.find_first_of("/\\") != std::string::npos)
    return {};
  // safe_join decides containment; when it yields nothing, the empty string tells callers the
  // names are unusable.
  auto game = Trel::safe_join(normalised_folder(installTo), project);
  return game ? normalised_folder(*game) : std::string();
}

// Where the results wait for the commit: beside the game folder, on its
// file system, outside what a re-check of the game sees.
std::string staging_folder(const std::string& installTo, const std::string& project) {
  // "/lib" and "Game" give "/lib/.Game.patching/"; callers form it only after game_folder has
  // accepted the same names.
  return normalised_folder(installTo) + "." + project + ".patching/";
}

// Staged results are named by list index, so index 7 becomes "/lib/.Game.patching/7" and no two
// entries share a file.
std::string staged_file(const std::string& staging, std::int32_t index) { return staging + std::to_string(index); }

// Moves one staged entry into the game. Safe to repeat: a staged file that
// is gone was moved by an earlier run.
int commit_entry(const std::string& base, const std::string& staging, const PatchItem& item) {
  std::error_code ec;
  // A game path that safe_join refuses fails the entry without touching anything outside base.
  const auto target = Trel::safe_join(base, item.applyToRelativePath);
  if (!target) return kEntryFileFailed;
  if (item.action == kPatchDelete) {
    // std::filesystem::remove reports no error for a file that is already gone, so a repeated
    // delete also returns 0.
    fs::remove(*target, ec);
    return ec ? kEntryFileFailed : 0;
  }
  // "sam" entries have nothing to move and count as done.
  if (item.action != kPatchDiff && item.action != kPatchNew) return 0;
  const std::string from = staged_file(staging, item.index);
  if (!fs::exists(from, ec)) return 0;
  // fs::rename creates no folders, so the parents of a "new" file that the game lacks are made
  // first.
  if (!Trel::create_directories(Trel::get_directory_part(*target))) return kEntryFileFailed;
  fs::rename(from, *target, ec);
  return ec ? kEntryFileFailed : 0;
}

}  // namespace

patch_environment patch_environment::defaults() {
  patch_environment e;
  e.tool = Trel::get_exe_folder() + "tvr";
  e.progress_file = Trel::get_user_data_folder() + "updatetask.json";
  // Shifting by 20 turns bytes into MiB: 8589934592 bytes gives 8192, which patch_cache_megabytes
  // maps to 4096.
  e.memory_mb = platform::physical_memory_bytes() >> 20;
  return e;
}

InstallPatchTaskInfo::InstallPatchTaskInfo(std::string patchFolder, patch_task task,
                                           std::shared_ptr<patch_host> host, patch_environment environment)
    : patchFolder_(std::move(patchFolder)),
      task_(std::move(task)),
      host_(std::move(host)),
      environment_(std::move(environment)) {
  // A patchFolder with or without a trailing separator gives the same result, e.g. "/dl/p" gives
  // "/dl/p/diff/".
  packageFiles_ = normalised_folder(patchFolder_) + "diff/";
  // The game folder's name comes from the platform: it must name one folder
  // inside the library folder.
  base_ = game_folder(task_.installToFolder, task_.projectName);
  // staging_ stays empty when the names were refused, so run then removes no staging folder.
  if (!base_.empty()) staging_ = staging_folder(task_.installToFolder, task_.projectName);
  patch_list list = read_patch_list(packageFiles_ + "app.patch");
  result_ = list.result;
  items_ = std::move(list.items);
  // The record is consulted only when the list was read whole; a list error keeps its result, and
  // run posts it without applying anything.
  if (result_ == kPatchResultRunning) load_progress();
}

InstallPatchTaskInfo::~InstallPatchTaskInfo() {
  // Abandon joins the worker first, so run has ended before the host releases the downloader.
  Abandon();
  if (host_) host_->release_downloader(4);
}

// The worker holds no reference to the job: its owner's destructor, through
// Abandon(), is what ends it.
void InstallPatchTaskInfo::Start() {
  worker_.start([this](std::stop_token quit) { run(quit); });
}

// Only a flag: run reads it between entries, so a tool already running finishes its entry first.
void InstallPatchTaskInfo::Stop() { stop_ = true; }

void InstallPatchTaskInfo::Abandon() { worker_.stop(); }

std::vector<std::string> InstallPatchTaskInfo::GetFailedFiles() const {
  std::lock_guard lock(jobMutex);
  std::vector<std::string> failed;
  for (const PatchItem& item : items_) {
    if (item.resultCode != 0) failed.push_back(item.applyToRelativePath);
  }
  return failed;
}

std::vector<PatchItem> InstallPatchTaskInfo::items() const {
  std::lock_guard lock(jobMutex);
  // A copy taken under the lock, never a view of items_ while run writes it.
  return items_;
}

std::vector<std::string> InstallPatchTaskInfo::tool_arguments(const std::string& game_file,
                                                              const std::string& difference,
                                                              const std::string& output) const {
  // With memory_mb 6000 the cache is 1024, so the second argument is "-s-1024m"; the game file,
  // difference and output come last in that order.
  return {environment_.tool, "-s-" + std::to_string(patch_cache_megabytes(environment_.memory_mb)) + "m", "-f",
          "-C-no", game_file, difference, output};
}

std::string InstallPatchTaskInfo::staged(const PatchItem& item) const { return staged_file(staging_, item.index); }

void InstallPatchTaskInfo::run(std::stop_token quit) {
  running_ = true;
  // A readable list whose names give no game folder ends with kProcessFileNotFound before anything
  // is staged.
  if (result_ == kPatchResultRunning && base_.empty()) {
    Trel::log::error(kLog, "app {}: the game folder cannot be formed from \"{}\" and \"{}\"", task_.appId,
               task_.installToFolder, task_.projectName);
    result_ = kProcessFileNotFound;
  }
  if (result_ == kPatchResultRunning) {
    // Recorded before anything is staged, so that a start-up after a kill
    // during the first entry finds the staging folder and drops it.
    {
      std::lock_guard lock(jobMutex);
      save_progress();
    }
    const std::size_t total = items_.size();
    for (std::size_t i = 0; i < total; ++i) {
      // Each entry is copied out under the lock, so the tool runs with jobMutex free and items()
      // and GetFailedFiles() do not wait for it.
      PatchItem item;
      {
        std::lock_guard lock(jobMutex);
        item = items_[i];
      }
      // Entries the record shows as done, whether they succeeded or failed, keep their codes for
      // the commit.
      if (item.isApply) continue;
      // The quit is tested before the stop, so an abandoned job posts nothing even when Stop was
      // also called.
      if (quit.stop_requested()) return leave(i, total);
      // Returning here skips the cleanup at the end, so the staging folder and the record remain
      // for a later job over the same package.
      if (stop_) {
        Trel::log::info(kLog, "app {}: stopped after {} of {} entries", task_.appId, i, total);
        result_ = kUserQuitInstallTask;
        running_ = false;
        host_->patch_finished(task_.appId, AppInstallResultName(result_));
        return;
      }
      const std::optional<int> result = apply(item, quit);
      if (!result) return leave(i, total);
      const int code = *result;
      // A failing entry does not end the run: its code is recorded and the later entries are still
      // staged.
      if (code != 0) {
        Trel::log::warning(kLog, "app {}: entry {} ({}) failed with {}", task_.appId, i, item.applyToRelativePath, code);
      }
      {
        std::lock_guard lock(jobMutex);
        items_[i].resultCode = code;
        items_[i].isApply = true;
        save_progress();
      }
      // Skipped entries count too: after the third of ten entries the host receives 3 and 10.
      host_->patch_progress(task_.appId, i + 1, total);
    }
    // Everything is staged: from the recorded mark on, the game changes,
    // and a start-up after a kill finishes what is left.
    bool failed = false;
    {
      std::lock_guard lock(jobMutex);
      // committed_ is saved before the first rename; from this record on, recovery finishes the
      // renames instead of dropping the staging folder.
      committed_ = true;
      save_progress();
      for (PatchItem& item : items_) {
        // Only entries with code 0 are committed; a failed "dif" entry leaves the game's previous
        // file in place.
        if (item.resultCode == 0) item.resultCode = commit_entry(base_, staging_, item);
        failed = failed || item.resultCode != 0;
      }
    }
    // The host hears of the commit only when every entry reached 0.
    if (!failed) host_->patch_committed(task_.appId);
    result_ = failed ? kHasFileFailed : kAllSucceed;
  }
  // Also reached when the list failed or the names were unusable; in the latter case staging_ is
  // empty and nothing is removed.
  if (!staging_.empty()) {
    std::error_code ec;
    fs::remove_all(staging_, ec);
  }
  {
    std::lock_guard lock(jobMutex);
    std::error_code ec;
    // With the record gone, a restart finds nothing for RecoverInterruptedPatch to do.
    fs::remove(environment_.progress_file, ec);
  }
  running_ = false;
  host_->patch_finished(task_.appId, AppInstallResultName(result_));  // the last use of this job
}

// Stages one entry; "del" and "sam" have nothing to stage.
std::optional<int> InstallPatchTaskInfo::apply(const PatchItem& item, std::stop_token quit) {
  if (item.action != kPatchDiff && item.action != kPatchNew) return 0;
  // Only entries that produce a file create the folder, so a list of "del" and "sam" entries never
  // makes one.
  if (!Trel::create_directories(staging_)) return kEntryFileFailed;
  if (item.action == kPatchDiff)
    return run_tool(base_ + item.applyToRelativePath, packageFiles_ + item.patchRelativePath, staged(item), quit);
  return copy_over(packageFiles_ + item.patchRelativePath, staged(item)) ? 0 : kEntryFileFailed;
}

std::optional<int> InstallPatchTaskInfo::run_tool(const std::string& game_file, const std::string& difference,
                                                  const std::string& output, std::stop_token quit) {
  platform::spawn_options options;
  // The tool runs with its own folder as working folder.
  options.working_folder = fs::path(environment_.tool).parent_path();
  const platform::spawn_result started = platform::spawn(tool_arguments(game_file, difference, output), options);
  if (started.pid < 0) {
    Trel::log::error(kLog, "the patch tool {} cannot start (errno {})", environment_.tool, started.error);
    return kPunPatchExeFailed;
  }
  // The promise is shared with the watcher's callback, so it stays alive for the callback even
  // after this call returns.
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> code = ended->get_future();
  platform::child_watcher::instance().watch(started.pid, [ended](bool, int exit_code) { ended->set_value(exit_code); });
  {
    // The quit ends the tool; its exit ends the wait below.
    std::stop_callback on_quit(quit, [pid = started.pid] { platform::kill_process(pid); });
    // The overrun kill is skipped once quit is set, because on_quit has already killed the tool.
    if (code.wait_for(environment_.tool_limit) != std::future_status::ready && !quit.stop_requested()) {
      Trel::log::error(kLog, "the patch tool ran over {} s on {}: ended", environment_.tool_limit.count() / 1000,
                       game_file);
      platform::kill_process(started.pid);
    }
    // Waits for the exit in every case, so the tool has ended before its output is used or the
    // next entry starts.
    code.wait();
  }
  if (quit.stop_requested()) {
    Trel::log::info(kLog, "app {}: the patch tool on {} was ended by the quit", task_.appId, game_file);
    // No value leaves isApply false, so a later run makes this entry's staged output again.
    return std::nullopt;
  }
  // The exit code becomes the entry's result; after an overrun kill it is whatever the watcher
  // reports for the ended tool.
  return code.get();
}

void InstallPatchTaskInfo::leave(std::size_t done, std::size_t total) {
  Trel::log::info(kLog, "app {}: left at the quit after {} of {} entries; the next start takes the record up",
                  task_.appId, done, total);
  // Nothing is posted, and the staging folder and record stay as a kill would leave them.
  running_ = false;
}

void InstallPatchTaskInfo::save_progress() {
  // Callers hold jobMutex, which guards the items_ and committed_ read here.
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("appId");
  w.Uint64(task_.appId);
  w.Key("package");
  w.Uint64(task_.packageId);
  w.Key("installTo");
  w.String(task_.installToFolder.c_str());
  w.Key("patchFolder");
  w.String(patchFolder_.c_str());
  w.Key("project");
  w.String(task_.projectName.c_str());
  // RecoverInterruptedPatch reads this flag to choose between finishing the renames and dropping
  // the staging folder.
  w.Key("commit");
  w.Bool(committed_);
  w.Key("note");
  w.String(task_.note.c_str());
  w.Key("process");
  // Entries are written in list order; load_progress matches them by position, index and both
  // paths.
  w.StartArray();
  for (const PatchItem& item : items_) {
    w.StartObject();
    w.Key("index");
    w.Int(item.index);
    w.Key("applyToRelativePath");
    w.String(item.applyToRelativePath.c_str());
    w.Key("patchRelativePath");
    w.String(item.patchRelativePath.c_str());
    w.Key("resultCode");
    w.Int(item.resultCode);
    w.Key("isApply");
    w.Bool(item.isApply);
    w.Key("action");
    w.Int(item.action);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // A failed write is only logged: the run goes on with the older record on disk.
  if (!write_replacing(environment_.progress_file, buffer.GetString())) {
    Trel::log::warning(kLog, "the progress record {} cannot be written", environment_.progress_file);
  }
}

void InstallPatchTaskInfo::load_progress() {
  std::ifstream in(environment_.progress_file, std::ios::binary);
  // Without a record every entry starts fresh, with resultCode -1 from the list.
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsObject()) return;
  auto text_of = [](const rapidjson::Value& v, const char* name) {
    const rapidjson::Value* m = Trel::json::find(v, name);
    return m != nullptr && m->IsString() ? std::string(m->GetString(), m->GetStringLength()) : std::string();
  };
  auto number_of = [](const rapidjson::Value& v, const char* name) -> std::int64_t {
    const rapidjson::Value* m = Trel::json::find(v, name);
    // No list index is negative, so -2 for a missing or non-integer "index" never matches an
    // entry.
    return m != nullptr && m->IsInt64() ? m->GetInt64() : -2;
  };
  auto same_id = [&](const char* name, std::uint64_t id) {
    const rapidjson::Value* m = Trel::json::find(d, name);
    return m != nullptr && m->IsUint64() && m->GetUint64() == id;
  };
  const rapidjson::Value* process = Trel::json::find(d, "process");
  // A mismatch in app, package, patch folder or entry count ignores the whole record.
  if (!same_id("appId", task_.appId) || !same_id("package", task_.packageId) ||
      text_of(d, "patchFolder") != patchFolder_ || process == nullptr || !process->IsArray() ||
      process->Size() != items_.size()) {
    return;  // another package's record, or not one
  }
  // Entries merge into a copy, so a mismatch found part way through leaves items_ as the list read
  // it.
  std::vector<PatchItem> merged = items_;
  for (rapidjson::SizeType i = 0; i < process->Size(); ++i) {
    const rapidjson::Value& e = (*process)[i];
    PatchItem& item = merged[i];
    const rapidjson::Value* applied = Trel::json::find(e, "isApply");
    if (number_of(e, "index") != item.index || text_of(e, "applyToRelativePath") != item.applyToRelativePath ||
        text_of(e, "patchRelativePath") != item.patchRelativePath || applied == nullptr || !applied->IsBool()) {
      return;
    }
    item.isApply = applied->GetBool();
    // An applied entry whose "resultCode" is missing gets -2 and counts as failed; an unapplied
    // one is reset to -1.
    item.resultCode = item.isApply ? static_cast<std::int32_t>(number_of(e, "resultCode")) : -1;
    // A staged result that is gone is made again.
    std::error_code ec;
    // Only successful "dif" and "new" entries are checked; failed, "del" and "sam" entries keep
    // their recorded state.
    if (item.isApply && item.resultCode == 0 && (item.action == kPatchDiff || item.action == kPatchNew) &&
        !fs::exists(staged(item), ec)) {
      item.isApply = false;
      item.resultCode = -1;
    }
  }
  items_ = std::move(merged);
  Trel::log::info(kLog, "app {}: taking up the patch where it stopped", task_.appId);
}

std::optional<interrupted_patch> RecoverInterruptedPatch(const std::string& progress_file) {
  std::ifstream in(progress_file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  interrupted_patch found;
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  auto text_of = [](const rapidjson::Value& v, const char* name) {
    const rapidjson::Value* m = Trel::json::find(v, name);
    return m != nullptr && m->IsString() ? std::string(m->GetString(), m->GetStringLength()) : std::string();
  };
  auto int_of = [](const rapidjson::Value& v, const char* name) {
    const rapidjson::Value* m = Trel::json::find(v, name);
    return m != nullptr && m->IsInt() ? m->GetInt() : -1;
  };
  std::error_code ec;
  // An unparsable record is removed and reported with appId 0 and committed false, so the caller
  // still learns that a record existed.
  if (d.HasParseError() || !d.IsObject()) {
    fs::remove(progress_file, ec);
    return found;
  }
  if (const rapidjson::Value* id = Trel::json::find(d, "appId"); id != nullptr && id->IsUint64()) found.appId = id->GetUint64();
  found.note = text_of(d, "note");
  const rapidjson::Value* commit = Trel::json::find(d, "commit");
  const rapidjson::Value* process = Trel::json::find(d, "process");
  const std::string installTo = text_of(d, "installTo"), project = text_of(d, "project");
  // Unusable names drop the record without touching any folder.
  const std::string base = game_folder(installTo, project);
  if (base.empty()) {
    fs::remove(progress_file, ec);
    return found;
  }
  const std::string staging = staging_folder(installTo, project);
  // Renames are finished only for a record with "commit" set and an entry array; otherwise the
  // game was never changed and only the staging folder goes.
  if (commit != nullptr && commit->IsBool() && commit->GetBool() && process != nullptr && process->IsArray()) {
    found.committed = true;
    for (const rapidjson::Value& e : process->GetArray()) {
      PatchItem item;
      // commit_entry reads only index, action and the game path, so the package path is not
      // loaded.
      item.index = int_of(e, "index");
      item.action = int_of(e, "action");
      item.applyToRelativePath = text_of(e, "applyToRelativePath");
      const rapidjson::Value* applied = Trel::json::find(e, "isApply");
      if (applied == nullptr || !applied->IsBool() || !applied->GetBool() || int_of(e, "resultCode") != 0) {
        found.committed = false;  // an entry that failed: the game is not whole at the new version
        continue;
      }
      // A failed entry does not stop the loop; entries renamed before the kill find no staged file
      // and return 0 again.
      if (commit_entry(base, staging, item) != 0) found.committed = false;
    }
    Trel::log::info(kLog, "app {}: the interrupted patch's changes are finished", found.appId);
  } else {
    Trel::log::info(kLog, "app {}: the interrupted patch had changed nothing; its results are dropped", found.appId);
  }
  // The staging folder goes in both cases; only a committed record whose every entry succeeded is
  // kept for the caller.
  fs::remove_all(staging, ec);
  if (!found.committed) fs::remove(progress_file, ec);
  return found;
}

}  // namespace download
