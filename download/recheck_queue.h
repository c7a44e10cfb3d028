#pragma once
// Re-checks of installed games: every piece of a game's torrent is read from
// the installed files and hashed, and the pieces that do not match make the
// missing-piece list (status 7 when none is missing, 8 else). Torrents with
// SHA-1 piece hashes are hashed by the piece verifier, whose result is posted
// to the task manager's sequence and pushed there at once; other torrents
// (v2 only) are started in the kit paused, which checks them, and Step()
// reads the kit's result.
//
// A re-check is a task of the update list, which the queue shares with the
// updates: it reaches the lists only through `RecheckHost::WithLists`, under
// the host's list lock, and never calls the host from inside it.

#include "download/download_task_info.h"
#include "download/piece_verifier.h"
#include "foundation/sequence.h"
#include "webapi/platform_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace download {

// What a re-check needs of the task list's owner; called on the caller's
// thread (a bus handler, the task sequence), never under the list lock
// except `WithLists`' own `use`.
class RecheckHost {
 public:
  // The task lists and the download servers, as `WithLists` hands them out.
  struct Lists {
    std::vector<DownloadTaskPtr>& downloads;  // the download tasks of new installs
    std::vector<DownloadTaskPtr>& updates;    // the re-check and update tasks
    const DownloadNodes& nodes;               // a checking task's seeds and sources
  };

  virtual ~RecheckHost() = default;
  // Whether the library knows the game (true when no library is there to ask).
  virtual bool GameKnown(std::uint64_t appId) const = 0;
  // The library root the game is installed under, "" when it is not installed.
  virtual std::string LibraryRoot(std::uint64_t appId) const = 0;
  // The platform's current package of the game, null when it gave none.
  virtual std::shared_ptr<PackageRecord> LatestPackage(std::uint64_t appId) = 0;
  // The game's torrent fetched afresh from `url`: its path, "" on failure.
  virtual std::string FreshTorrent(std::uint64_t appId, const std::string& url) = 0;
  // The download task leaves the list and its download's files go.
  virtual void DropTask(std::uint64_t appId) = 0;
  // Runs `use` with the lists under the list lock, or without taking it when
  // the caller holds it already (`locked`).
  virtual void WithLists(bool locked, const std::function<void(Lists&)>& use) = 0;
  // Pushes the result of a re-check the user waits for.
  virtual void Report(const DownloadTaskPtr& task) = 0;
};

class RecheckQueue {
 public:
  // The verifier's results run on `home`, the task list owner's sequence.
  RecheckQueue(RecheckHost& host, Trel::sequence& home) : host_(host), home_(home) {}
  RecheckQueue(const RecheckQueue&) = delete;
  RecheckQueue& operator=(const RecheckQueue&) = delete;

  // A re-check of an installed game the user waits for; a task code: 0
  // started, 1 unknown or not installed, 7 a task of the game runs, 4 or 9
  // from Start().
  int Recheck(std::uint64_t appId);
  // Starts the check of `task` and lists it; `locked` when the caller holds
  // the list lock. A task code: 0, 4 no torrent, 9 no task or the kit's
  // check did not start.
  int Start(const DownloadTaskPtr& task, bool locked);
  // One pass over the re-checks the kit checks (one of them per call).
  void Step();
  // Cuts the hashing short; a result not recorded by now is dropped.
  void Stop() { verifier_.Stop(); }

 private:
  // Whether the game's tasks make way for a re-check (a finished re-check's
  // result goes; a completed download is named in `finished`).
  bool MakeWay(std::uint64_t appId, bool& finished);
  int StartKitCheck(const DownloadTaskPtr& task, const std::string& statusFile, RecheckHost::Lists& lists);
  // The verifier's result, on the home sequence.
  void Record(const DownloadTaskPtr& task, std::vector<std::uint8_t> pieces);

  RecheckHost& host_;
  Trel::sequence& home_;
  PieceVerifier verifier_;  // last member: stopped first
};

}  // namespace download
