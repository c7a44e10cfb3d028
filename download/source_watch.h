#pragma once
// Whether a download's sources serve it. A download whose every source
// fails (a web seed answering 404 because the package is missing, a seed
// server gone, resetting or silent, no peer) would stand at its percent for
// ever with nothing said. So each failing source is logged once, with what
// it answered or how it failed, and a download that could receive and has
// received no byte from any source for kSourcelessTime (times the time
// scale) fails, as one whose writes the disk refuses does: the user is told,
// what it has stays on disk, and a new task of the game goes on from there.

#include "foundation/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace download {

// The kit asks a failed web seed again after bt::kWebSeedRetry (30 s), and
// the worker adds a task's sources again every 30 ticks, both under the
// same time scale: a minute gives every source two more tries, long enough
// for a seed server that restarts or a network that comes back, short
// enough that the user is not left looking at a download that does not
// move.
inline constexpr std::chrono::seconds kSourcelessTime{60};
// A short time scale speeds up a test's clocks, not all of libtorrent's own
// (a write the disk refuses shows as an error only after some seconds, a
// silent seed is dropped after bt::kWebSeedTimeout at the least):
// the quiet time is never scaled below this, which leaves the kit time to
// drop a silent seed, and name it, before the download is given up.
inline constexpr std::chrono::seconds kShortestSourcelessTime{30};

// The quiet time of one download, looked at once a worker tick (caller's
// lock). A byte from any source, a peer's as a seed's, starts it anew, so a
// slow source that works keeps the download, and so does a swarm whose
// peers served lately.
class SourceWatch {
 public:
  // `received`: the payload bytes the download has received from all its
  // sources (a new downloader counts from 0 again); `receiving`: whether it
  // could receive now (downloading, not paused, not checking its files),
  // the quiet time counting only then. True once nothing has arrived for
  // kSourcelessTime of receiving.
  bool Starved(Trel::clock::time_point now, std::uint64_t received, bool receiving);
  // How long the quiet time lasts here: kSourcelessTime under the time
  // scale, at least kShortestSourcelessTime.
  static std::chrono::milliseconds Limit();

 private:
  std::optional<Trel::clock::time_point> quietSince_;
  std::uint64_t received_ = 0;
};

// The failures of one download's sources, reported by the kit's thread (the
// HTTP-error callback) and read by the worker.
class SourceFailures {
 public:
  explicit SourceFailures(std::uint64_t appId) : appId_(appId) {}
  // Logs a source's failure the first time that source fails; every
  // failure becomes the latest. `answer`: the HTTP status it answered
  // ("404 Not Found"), empty when it failed below HTTP; `error`: then what
  // went wrong, in the kit's words ("Connection reset by peer").
  void Report(const std::string& url, const std::string& answer, const std::string& error);
  // "<address> answered <answer>" or "<address> failed: <error>" of the
  // latest failure, "" when none came.
  std::string Latest() const;

 private:
  // Sources told of: a download has a handful; the bound keeps a seed that
  // redirects to ever new addresses from growing it.
  static constexpr std::size_t kMaxTold = 64;

  const std::uint64_t appId_;
  mutable std::mutex mutex_;  // guards told_ and latest_; taken alone
  std::set<std::string> told_;
  std::string latest_;
};

}  // namespace download
