/*
 * Runs the packaging tool as a redirected child process and turns its end into one JSON record
 * posted on the bus. BuildDiff and ZipFolder normalise their paths, build "--name=value" arguments
 * and go through Run. Run notes whether the archive existed before the start, so that ResultRecord
 * may delete only an archive the run itself created. TestAppHash starts the tool without a
 * completion callback. A process-wide lookup, replaced under a mutex, maps an app id to its
 * install folder.
 */
#include "webapi/packaging_tool.h"

#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "platform/command_line.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1048576;

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again; e.g. "\\" to "//" on "a\b" gives "a//b" and stops.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Rounds down to whole MiB with a floor of 1: 3,500,000 bytes gives 3, while 500,000 or 0 bytes
// give 1.
std::int64_t WholeMebibytesAtLeastOne(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::max<std::uint64_t>(1, bytes / kMebibyte));
}

// Guards the lookup below; both static members take it.
std::mutex lookupMutex;
PackagingTool::InstalledFolderLookup& Lookup() {
  static PackagingTool::InstalledFolderLookup lookup;
  return lookup;
}

}  // namespace

void PackagingTool::SetInstalledFolderLookup(InstalledFolderLookup lookup) {
  std::lock_guard lock(lookupMutex);
  Lookup() = std::move(lookup);
}

// The function is copied under the lock and called outside it, so a slow lookup does not hold the
// mutex, and a lookup that sets a new one does not deadlock.
std::optional<std::string> PackagingTool::InstalledFolder(std::uint64_t appId) {
  InstalledFolderLookup lookup;
  {
    std::lock_guard lock(lookupMutex);
    lookup = Lookup();
  }
  return lookup ? lookup(appId) : std::nullopt;
}

PackagingTool::PackagingTool(Trel::bus::ravo_bus& bus, std::string toolFolder)
    : bus_(bus), folder_(toolFolder.empty() ? Trel::get_exe_folder() : std::move(toolFolder)) {
  // Lets ToolPath append "qz.exe" directly: "C:/tools" becomes "C:/tools/". An empty folder stays
  // empty.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

// Arguments are joined by single spaces, each one passed through platform::quote_argument.
std::string PackagingTool::QuoteArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += platform::quote_argument(argument);
  }
  return text;
}

std::string PackagingTool::ResultRecord(bool isRunSucceed, int exitCode, const std::string& folder,
                                        const std::string& zipFilePath, bool createdByRun) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto member = [&](const char* name, std::int64_t value) {
    writer.Key(name);
    writer.Int64(value);
  };
  auto path = [&](const std::string& text) {
    writer.Key("zipFilePath");
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  };
  std::error_code ec;
  writer.StartObject();
  // Success needs all three: the process started, a path was named, and that path is a regular
  // file now; otherwise every member is zero or empty.
  if (isRunSucceed && !zipFilePath.empty() && fs::is_regular_file(zipFilePath, ec)) {
    if (exitCode == 0) {
      const std::uint64_t archive = fs::file_size(zipFilePath, ec);
      member("isRunSucceed", 1);
      member("exitCode", 0);
      path(zipFilePath);
      // A size error counts as 0 bytes, which the floor still reports as 1.
      member("packageSize", WholeMebibytesAtLeastOne(ec ? 0 : archive));
      member("installedSize", WholeMebibytesAtLeastOne(Trel::get_folder_size(folder)));
    } else {
      // A non-zero exit keeps isRunSucceed at 1 but reports exitCode -1, and this record has no
      // installedSize member; an archive that was absent before the run is removed.
      if (createdByRun) fs::remove(zipFilePath, ec);
      member("isRunSucceed", 1);
      member("exitCode", -1);
      path(zipFilePath);
      member("packageSize", 0);
    }
  } else {
    member("isRunSucceed", isRunSucceed ? 1 : 0);
    member("exitCode", -1);
    path("");
    member("packageSize", 0);
    member("installedSize", 0);
  }
  writer.EndObject();
  return buffer.GetString();
}

void PackagingTool::Run(const std::vector<std::string>& arguments, const std::string& folder,
                        const std::string& zipFilePath) {
  std::error_code ec;
  // Checked before the tool starts; the callback receives !existed as createdByRun.
  const bool existed = !zipFilePath.empty() && fs::exists(zipFilePath, ec);
  // The callback runs after Run returns, so it captures the bus by pointer and the texts by copy;
  // the bus must outlive the child process.
  Trel::bus::ravo_bus* bus = &bus_;
  Trel::run_process_redirected(ToolPath(), QuoteArguments(arguments), folder_,
                               [bus, folder, zipFilePath, existed](bool started, int exitCode) {
                                 Trel::bus::post<kZipFileFinish>(
                                     *bus, ResultRecord(started, exitCode, folder, zipFilePath, !existed));
                               });
}

void PackagingTool::BuildDiff(DiffRequest r) {
  // Backslashes become "/" in all three paths before they are used as arguments and in the record.
  r.folder = Replaced(std::move(r.folder), "\\", "/");
  r.zipFilePath = Replaced(std::move(r.zipFilePath), "\\", "/");
  r.developerPath = Replaced(std::move(r.developerPath), "\\", "/");
  Run({"--fromFolder=" + r.folder, "--zipFilePath=" + r.zipFilePath, "--developerPath=" + r.developerPath,
       "--appId=" + std::to_string(r.appId), "--fromPackageId=" + std::to_string(r.fromPackageId), "--diff=hdiff"},
      r.folder, r.zipFilePath);
}

void PackagingTool::ZipFolder(const std::string& folder, std::string zipFilePath) {
  // Only doubled backslashes are collapsed to one; single ones stay.
  zipFilePath = Replaced(std::move(zipFilePath), "\\\\", "\\");
  Run({"--fromFolder=" + folder, "--zipFilePath=" + zipFilePath}, folder, zipFilePath);
}

void PackagingTool::TestAppHash(std::string installFolder) {
  installFolder = Replaced(std::move(installFolder), "\\", "//");
  // An empty callback: no kZipFileFinish record follows this run.
  Trel::run_process_redirected(ToolPath(), QuoteArguments({"testhash", installFolder}), folder_, {});
}
