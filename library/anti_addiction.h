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
// The games library, the signed-in user, the platform and the cloud saves
// come through one small interface each, given in `Parts`:
//
//   AntiAddictionChecker::Parts parts;
//   parts.games = &games;               // an AntiAddictionChecker::Games
//   AntiAddictionChecker checker(parts, bus);
//   checker.SetUser(&signed_in_user);   // an AntiAddictionChecker::User
//   checker.Init();
//
// A limit record that could not be fetched leaves the game unlimited for the
// moment (never an event for app 0): the fetch is repeated at each check, and
// once it arrives the limit applies, counted from the game's start.

#include "foundation/clock.h"
#include "foundation/message_bus.h"
#include "foundation/repeating_timer.h"
#include "library/app_information.h"
#include "webapi/platform_records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

  // What the checker needs of the components around it: one small interface
  // per part, given by pointer in `Parts`. Each part outlives the checker (or
  // its Stop()). The calls come from the bus worker that delivers kAppStart
  // and kAppQuit and from the checker's timer thread, never under the
  // checker's lock.

  // The games library.
  class Games {
   public:
    virtual ~Games() = default;
    // The app's record; null for an unknown app (whose start is not watched).
    virtual std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) = 0;
    // Ends the game whose time is over.
    virtual void ShutdownApp(std::uint64_t appId) = 0;
    // Minimises the game's windows, so that a prompt is seen.
    virtual void MinimizeApp(std::uint64_t appId) = 0;
  };
  // The signed-in user.
  class User {
   public:
    virtual ~User() = default;
    // The user's ravoId; 0 when nobody is signed in.
    virtual std::uint64_t RavoId() const = 0;
  };
  // The platform's play-time requests.
  class Platform {
   public:
    virtual ~Platform() = default;
    // Fills the limit record; false when the platform gave none.
    virtual bool FetchLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) = 0;
    // A new play-time session id; 0 when the platform gave none.
    virtual std::uint64_t OpenSession(std::uint64_t appId) = 0;
    // Reports the minutes played in the session; the platform's total play
    // time, 0 or less when the report was not counted.
    virtual std::int64_t Report(std::uint64_t appId, std::int64_t minutes, int state, std::uint64_t session) = 0;
  };
  // The cloud saves.
  class CloudSaves {
   public:
    virtual ~CloudSaves() = default;
    // Starts the upload of the game's saves; returns at once.
    virtual void UploadSaves(std::uint64_t appId) = 0;
  };

  // Null: the part is not there, and what needs it is skipped with a line in
  // the log; `platform` and `cloudSaves` have the process's own instead (the
  // platform's requests, kRemoteStorageUp on the bus).
  struct Parts {
    Games* games = nullptr;
    const User* user = nullptr;  // null: no user (ravoId 0); SetUser gives it later
    Platform* platform = nullptr;
    CloudSaves* cloudSaves = nullptr;
  };

  AntiAddictionChecker(Parts parts, Trel::bus::ravo_bus& bus, std::shared_ptr<Trel::clock> clock = nullptr);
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

  // The signed-in user (null: none, ravoId 0); it outlives the checker.
  void SetUser(const User* user);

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

  // Logs, once per checker and part, that `what` was skipped because the
  // part is not wired; false when it is.
  bool Missing(const void* part, std::atomic<bool>& told, const char* name, const char* what) const;

  Trel::bus::ravo_bus& bus_;
  Parts parts_;  // the user under mutex_; the rest set once by the constructor
  std::unique_ptr<Platform> ownPlatform_;
  std::unique_ptr<CloudSaves> ownCloudSaves_;
  mutable std::atomic<bool> toldGames_{false}, toldUser_{false};
  const std::shared_ptr<Trel::clock> clock_;
  std::uint64_t ticks_ = 0;  // the timer's thread only

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;

  Trel::repeating_timer timer_;  // last: stopped before the rest goes
};
