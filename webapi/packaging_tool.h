#pragma once
// The developer's packaging tool "qz.exe", an outside program of the client
// folder: it zips a game folder, builds a difference package against an
// earlier one, or tests an installed game's hashes. Each run is a child
// process; a zip or difference run ends in one kZipFileFinish record, also
// when the tool is missing or could not start.
//
//   PackagingTool tool(bus);                       // the client folder's qz.exe
//   tool.BuildDiff({folder, zip, developer, appId, fromPackageId});
//
// Every value goes to the tool as one argument of its own ("--name=value"),
// so a quote in a caller's text cannot add options.

#include "foundation/message_bus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class PackagingTool {
 public:
  struct DiffRequest {
    std::string folder;
    std::string zipFilePath;
    std::string developerPath;
    std::uint64_t appId = 0;
    std::int32_t fromPackageId = 0;
  };

  // `toolFolder` ends in "/"; empty: the running program's folder.
  explicit PackagingTool(Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance(), std::string toolFolder = {});

  std::string ToolPath() const { return folder_ + "qz.exe"; }

  // Starts the tool; the record follows as kZipFileFinish when it ends.
  void BuildDiff(DiffRequest request);
  void ZipFolder(const std::string& folder, std::string zipFilePath);
  // Starts "testhash <folder>" for an installed game; nothing is reported.
  void TestAppHash(std::string installFolder);

  // The install folder of an app "/testAppHash" may test: installed or
  // running, or a web game; nothing otherwise. The game library provides it
  // (set once at start); unset, no app qualifies.
  using InstalledFolderLookup = std::function<std::optional<std::string>(std::uint64_t appId)>;
  static void SetInstalledFolderLookup(InstalledFolderLookup lookup);
  static std::optional<std::string> InstalledFolder(std::uint64_t appId);

  // The record of one run. `createdByRun`: the archive was not there before
  // the run, so a failed run may delete it (never a file the caller named
  // that existed already).
  static std::string ResultRecord(bool isRunSucceed, int exitCode, const std::string& folder,
                                  const std::string& zipFilePath, bool createdByRun);

  // The parameter text of the arguments, each quoted to come back whole.
  static std::string QuoteArguments(const std::vector<std::string>& arguments);

 private:
  void Run(const std::vector<std::string>& arguments, const std::string& folder, const std::string& zipFilePath);

  Trel::bus::ravo_bus& bus_;
  std::string folder_;
};
