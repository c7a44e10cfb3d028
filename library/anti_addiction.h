#pragma once
// AntiAddictionChecker: the platform's daily play-time limits for minors
// while games run. A game's start (kAppStart) fetches the user's limit record
// and opens a play-time session with the platform; a one-second tick then
// checks every running game each ten ticks (warning, last-minute notice, and
// at the end the game is closed), reports the play time every 300 ticks and
// asks for one game's cloud-save upload every 1800. The quit (kAppQuit)
// closes the session.
//
// Time: ticks and elapsed seconds are taken on an injectable clock under the
// deployment's time scale, so a test drives both with a manual clock.
//
// Locking: `mutex_` guards the entries only. Platform requests, bus posts
// and calls, closing and minimising run after it is released, so a bus
// handler that reads an entry never waits for the network.
//
// A limit record that could not be fetched leaves the game unlimited for the
// moment (never an event for app 0): the fetch is repeated at each check, and
// once it arrives the limit applies, counted from the game's start.

#include "foundation/clock.h"
#include "foundation/message_bus.h"
#include "foundation/repeating_timer.h"
#include "library/app_information.h"
#include "webapi/platform_records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// "45分钟", "2小时", "2小时5分钟".
std::string FormatPlayDuration(int minutes);
// The prompt the user interface shows for the record's age level ("{}" for
// none); `elapsedMinutes` counts against the daily limit.
std::string AntiAddictionPromptJson(const AntiAddictionInfo& info, int elapsedMinutes);
// The last-minute prompt.
std::string LastMinutePromptJson();
// The status JSON with `text` (JSON itself) as "text"; "{}" when the record
// was never filled (appId 0).
std::string AntiAddictionStatusJson(const AntiAddictionInfo& info, const std::string& text);

class AntiAddictionChecker {
 public:
  static constexpr std::chrono::seconds kTick{1};
  static constexpr std::uint64_t kCheckTicks = 10;
  static constexpr std::uint64_t kReportTicks = 300;
  static constexpr std::uint64_t kUploadTicks = 1800;
  // Play-time session states.
  static constexpr int kSessionStart = 0, kSessionRunning = 1, kSessionEnd = 2;

  struct Hooks {
    std::function<std::shared_ptr<AppInformation>(std::uint64_t)> findApp;
    std::function<std::uint64_t()> currentUser;  // the signed-in user's ravoId
    // Fills the record; false when the platform gave none.
    std::function<bool(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo&)> fetchLimit;
    std::function<std::uint64_t(std::uint64_t appId)> openSession;
    // The platform's total play time; 0 or less: not counted.
    std::function<std::int64_t(std::uint64_t appId, std::int64_t minutes, int state, std::uint64_t session)> report;
    std::function<void(std::uint64_t)> shutdownApp;
    std::function<void(std::uint64_t)> minimizeApp;
    std::function<void(std::uint64_t)> uploadSaves;
  };

  // The platform's requests and kRemoteStorageUp on `bus` for hooks left unset.
  AntiAddictionChecker(Hooks hooks, Trel::bus::ravo_bus& bus, std::shared_ptr<Trel::clock> clock = nullptr);
  ~AntiAddictionChecker();  // Stop()
  AntiAddictionChecker(const AntiAddictionChecker&) = delete;
  AntiAddictionChecker& operator=(const AntiAddictionChecker&) = delete;

  // Subscribes "AAA" to kAppStart and kAppQuit and starts the tick.
  void Init();
  void Stop();

  void OnAppStart(std::uint64_t appId);
  void OnAppQuit(std::uint64_t appId);
  // One tick (the timer calls it every second).
  void Tick();

  // The signed-in user's ravoId (0, no user, when unset).
  void SetCurrentUser(std::function<std::uint64_t()> currentUser);

  // Seconds since the game's start under the time scale; none when it has no entry.
  std::optional<std::int64_t> ElapsedSeconds(std::uint64_t appId) const;
  // The entry's limit record; none when it has no entry.
  std::optional<AntiAddictionInfo> Info(std::uint64_t appId) const;

 private:
  struct Entry {
    AntiAddictionInfo info;
    bool limitKnown = false;
    bool warned = false;
    bool lastMinuteSent = false;
    int elapsedMinutes = 0;
    std::uint64_t sessionId = 0;
    std::int64_t lastReportedSeconds = 0;
    Trel::clock::time_point start;
  };
  std::int64_t ElapsedSecondsLocked(const Entry& e) const;
  void CheckAll();
  void ReportAll();
  void FetchLimit(std::uint64_t appId, AntiAddictionInfo& info, bool& known);

  Trel::bus::ravo_bus& bus_;
  Hooks hooks_;
  const std::shared_ptr<Trel::clock> clock_;
  std::uint64_t ticks_ = 0;  // the timer's thread only

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;

  Trel::repeating_timer timer_;  // last: stopped before the rest goes
};
