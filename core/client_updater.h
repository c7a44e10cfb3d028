#pragma once
// ClientUpdater: keeps the client core itself up to date. It asks the info
// service for the newest client version, downloads a newer package in the
// background into <cache>/update/<version digits>/, checks its MD5 and tells
// the user interface (onPatch with "ready"); the package's installer starts at
// the next start-up or when the user interface asks (kUpdateClient). The
// user's "behavior" and "skip" settings decide what is offered:
// 0 offer and install at start-up, 1 never, 2 offer but install only on
// request, 3 like 0 except for the version named by "skip".
//
// Threads: start-up calls the checks before Start(); afterwards the passes
// on the update sequence alone start and poll downloads; kUpdateClient reads
// the package under the mutex.

#include "foundation/sequence.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class HttpFtpDownloader;

struct PatchInformation {
  bool valid = false;  // the reply gave both a download address and a checksum
  std::string version;
  std::int32_t version_type = 0;  // 1: forced
  std::string whatisnew;
  std::string checksum;  // upper case
  std::string downloadURL;
  std::string packagePath;
};

// The version query (GET <InfoServiceUrl>/data.ashx, unsigned). Fills the
// record on success; leaves it as it was otherwise. True on success.
bool RequestPatchInformation(PatchInformation& patch);

// The package folder, <cache folder>update/.
std::string GetClientUpdateFolder();

class ClientUpdater {
 public:
  // The first check waits this long after start-up; a pass runs every
  // kPassInterval, the version is asked again every kPassesPerCheck passes.
  static constexpr std::chrono::seconds kFirstWait{60};
  static constexpr std::chrono::seconds kPassInterval{1};
  static constexpr int kPassesPerCheck = 3600;
  // The downloader's address field holds this many characters.
  static constexpr std::size_t kMaxAddress = 1023;

  // targetExe: the program whose version is compared; "" is the running one.
  explicit ClientUpdater(std::string targetExe = {});
  ~ClientUpdater();  // Stop()
  ClientUpdater(const ClientUpdater&) = delete;
  ClientUpdater& operator=(const ClientUpdater&) = delete;

  PatchInformation FetchPatchInformation();
  // Whether a newer version is to be offered (fetches `patch`).
  bool CheckUpdate();
  // With `patch` as fetched: a newer, forced version the behaviour lets in.
  bool CheckForcedUpdate();
  bool FindDownloadedPackage(std::string& path);
  bool ValidatePackage();
  bool StartDownload();
  void PollDownload();

  void Start();  // the update sequence's passes
  // Stops the passes and waits for the one running; from a pass (an onPatch
  // that stops its updater) it only asks.
  void Stop();

  // Starts the downloaded package's installer when it is valid (kUpdateClient).
  bool InstallReadyPackage();

  PatchInformation patch;
  std::function<bool(const PatchInformation&, bool ready)> onPatch;

 private:
  // One pass on `seq`: the version check every kPassesPerCheck passes, a look
  // at the download; posts the next pass unless stopped.
  void Pass(Trel::sequence& seq, int pass);
  bool LocalIsOlder() const;
  bool BehaviorAllows(bool includeOfferOnly) const;
  std::string PackageFolder() const;

  const std::string targetExe_;
  const std::string clientFolder_;

  std::mutex mutex_;  // guards the members below and patch.packagePath after Start()
  std::shared_ptr<HttpFtpDownloader> downloader_;
  float progress_ = 0;
  bool stopped_ = false;  // no pass runs any more
  bool downloading_ = false;
  bool packageValid_ = false;
  // Runs the passes from Start() until a stop or a finished download.
  std::unique_ptr<Trel::sequence> sequence_;
};

// Starts the installer of the package by its type; true when it started.
bool InstallClientPackage(const std::string& path);
