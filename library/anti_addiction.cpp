/*
 * Enforces play-time limits on started games and builds the prompt and status JSON they use. On
 * kAppStart the checker adds an entry per non-web game, fetches its limit, opens a platform
 * session and reports the start. A timer then calls Tick, which, on its own multiples of the tick
 * count, checks limits (warning, last-minute notice, shutdown), reports play time and asks for
 * cloud uploads. kAppQuit removes the entry and reports the rest. entries_ is guarded by mutex_,
 * and every platform or bus call happens outside it, so code looks the entry up again afterwards.
 * Init must run before any game is watched.
 */
#include "library/anti_addiction.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "webapi/library_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace {

constexpr char kComponent[] = "antiaddiction";
constexpr char kTitle[] = "温馨提示";
constexpr char kConfirm[] = "确认";

// Texts are UTF-8 here already; the prompt carries them percent-encoded.
std::string prompt(std::string_view title, std::string_view content, std::string_view confirm,
                   std::string_view cancel = {}) {
  // Values are percent-encoded before being placed between quotes; cancelButton is added only when
  // a cancel text is given.
  std::string json = fmt::format(R"({{"title": "{}","content":"{}","confirmButton":"{}")", Trel::url_encode(title),
                                 Trel::url_encode(content), Trel::url_encode(confirm));
  if (!cancel.empty()) json += fmt::format(R"(,"cancelButton":"{}")", Trel::url_encode(cancel));
  return json + "}";
}

}  // namespace

// Under an hour gives minutes only, whole hours give hours only, otherwise both: 45 gives "45分钟",
// 120 gives "2小时", 90 gives "1小时30分钟".
std::string FormatPlayDuration(int minutes) {
  if (minutes < 60) return fmt::format("{}分钟", minutes);
  if (minutes % 60 == 0) return fmt::format("{}小时", minutes / 60);
  return fmt::format("{}小时{}分钟", minutes / 60, minutes % 60);
}

std::string AntiAddictionPromptJson(const AntiAddictionInfo& info, int elapsedMinutes) {
  // Level 3 gets a two-button prompt. Levels 2, 4 and 5 get the remaining-time prompt only at hour
  // 20 or 21 on a holiday, and the fixed notice otherwise. Any other level gets an empty object.
  switch (info.ageLevel) {
    case 3:
      return prompt(kTitle, "依据网络游戏管理及防沉迷政策要求，请您完成身份证实名验证", "立即补充", "以后再说");
    case 2:
    case 4:
    case 5:
      if ((info.currentHour == 20 || info.currentHour == 21) && info.isHoliday) {
        // Clamped at zero: a 60-minute daily limit after 75 minutes of play shows 0 minutes.
        const int left = std::max(0, info.dailyLimitPlayTime - elapsedMinutes);
        return prompt(kTitle, "根据健康系统限制，您今天游戏剩余时间为" + FormatPlayDuration(left), kConfirm);
      }
      return prompt(kTitle, "根据健康系统限制，未成年人仅可在周五、周六、周日和法定节假日每日20时至21时体验游戏",
                    kConfirm);
    default:
      return "{}";
  }
}

std::string LastMinutePromptJson() { return prompt(kTitle, "您已进入不健康游戏时间，游戏即将关闭", kConfirm); }

std::string AntiAddictionStatusJson(const AntiAddictionInfo& info, const std::string& text) {
  // An info whose appId is still 0 gives an empty object. text goes in unquoted, so it must
  // already be JSON, such as a prompt built above.
  if (info.appId == 0) return "{}";
  return fmt::format(
      R"({{"ravoId":{},"currentTime":{},"isHoliday":{},"dailyLimitPlayTime":{},"remainPalyTime":{},"ageLevel":{},"text":{}}})",
      info.ravoId, info.currentTime, info.isHoliday ? 1 : 0, info.dailyLimitPlayTime, info.remainPlayTime,
      info.ageLevel, text);
}

namespace {

// The platform's own requests, for a checker given no platform.
class PlatformRequests final : public AntiAddictionChecker::Platform {
 public:
  bool FetchLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) override {
    // Only Success counts as a known limit.
    return ClientRequest::GetAntiAddictionInfo(ravoId, appId, &info) == ClientRequest::ResponseResult::Success;
  }
  std::uint64_t OpenSession(std::uint64_t appId) override { return ClientRequest::GetLauncheAppTimeSessionId(appId); }
  std::int64_t Report(std::uint64_t appId, std::int64_t minutes, int state, std::uint64_t session) override {
    return ClientRequest::SendLauncheAppTime(appId, minutes, state, session);
  }
};

// The cloud-save component on the bus, for a checker given no cloud saves.
class BusCloudSaves final : public AntiAddictionChecker::CloudSaves {
 public:
  explicit BusCloudSaves(Trel::bus::ravo_bus& bus) : bus_(bus) {}
  void UploadSaves(std::uint64_t appId) override {
    // A false try_call is only logged, so the absence of a cloud-save component never stops the
    // ticking.
    if (!Trel::bus::try_call<kRemoteStorageUp>(bus_, appId))
      Trel::log::info(kComponent, "no cloud-save component uploads app {}", appId);
  }

 private:
  Trel::bus::ravo_bus& bus_;
};

}  // namespace

AntiAddictionChecker::AntiAddictionChecker(Parts parts, Trel::bus::ravo_bus& bus, std::shared_ptr<Trel::clock> clock)
    : bus_(bus),
      parts_(parts),
      clock_(clock ? std::move(clock) : Trel::steady_clock()),
      timer_("antiaddiction", kTick, clock_) {
  // Parts left null are replaced by defaults the checker owns, so parts_ pointers stay valid as
  // long as it lives.
  if (!parts_.platform) {
    ownPlatform_ = std::make_unique<PlatformRequests>();
    parts_.platform = ownPlatform_.get();
  }
  if (!parts_.cloudSaves) {
    ownCloudSaves_ = std::make_unique<BusCloudSaves>(bus);
    parts_.cloudSaves = ownCloudSaves_.get();
  }
}

// Stopping the timer keeps Tick, which captures this, from running on a destroyed checker.
AntiAddictionChecker::~AntiAddictionChecker() { Stop(); }

void AntiAddictionChecker::Init() {
  // Both handlers capture this. kAppStart's second argument is ignored, and the start time is
  // taken from clock_.
  Trel::bus::subscribe<kAppStart>(bus_, [this](unsigned long long appId, long long) { OnAppStart(appId); }, "AAA");
  Trel::bus::subscribe<kAppQuit>(bus_, [this](unsigned long long appId) { OnAppQuit(appId); }, "AAA");
  timer_.start([this] { Tick(); });
}

void AntiAddictionChecker::Stop() { timer_.stop(); }

void AntiAddictionChecker::SetUser(const User* user) {
  std::lock_guard lock(mutex_);
  parts_.user = user;
}

bool AntiAddictionChecker::Missing(const void* part, std::atomic<bool>& told, const char* name,
                                   const char* what) const {
  if (part) return false;
  // exchange makes the warning appear once per flag, however often the part is absent.
  if (!told.exchange(true)) Trel::log::warning(kComponent, "no {} is wired: {}", name, what);
  return true;
}

// Callers hold mutex_. Clock time is divided by the deployment's time scale, so 30000 ms at scale
// 0.05 count as 600 s; a scale of 0 or below counts as 1.
std::int64_t AntiAddictionChecker::ElapsedSecondsLocked(const Entry& e) const {
  const auto ms = std::chrono::duration<double, std::milli>(clock_->now() - e.start).count();
  const double scale = Trel::deployment::instance().time_scale();
  return static_cast<std::int64_t>(ms / (scale > 0 ? scale : 1.0) / 1000.0);
}

std::optional<std::int64_t> AntiAddictionChecker::ElapsedSeconds(std::uint64_t appId) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(appId);
  if (it == entries_.end()) return std::nullopt;
  return ElapsedSecondsLocked(it->second);
}

std::optional<AntiAddictionInfo> AntiAddictionChecker::Info(std::uint64_t appId) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(appId);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

void AntiAddictionChecker::FetchLimit(std::uint64_t appId, AntiAddictionInfo& info, bool& known) {
  const User* user;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is read under the lock; RavoId is called after it is released.
    user = parts_.user;
  }
  std::uint64_t ravoId = 0;
  if (!Missing(user, toldUser_, "signed-in user", "play-time limits are asked for user 0")) ravoId = user->RavoId();
  AntiAddictionInfo fetched;
  known = parts_.platform->FetchLimit(ravoId, appId, fetched);
  // On failure the caller's info keeps its values apart from the two ids below.
  if (known) info = fetched;
  // The record names its game and user whatever the platform said.
  info.ravoId = ravoId;
  info.appId = appId;
}

void AntiAddictionChecker::OnAppStart(std::uint64_t appId) {
  if (Missing(parts_.games, toldGames_, "games library", "no game's play time is watched")) return;
  auto app = parts_.games->FindApp(appId);
  if (!app || app->IsWebGame()) return;
  {
    std::lock_guard lock(mutex_);
    // A repeated start of a watched game changes nothing. The entry is inserted before the slow
    // fetch, so a quit meanwhile can remove it.
    if (entries_.count(appId)) return;
    Entry& e = entries_[appId];
    e.start = clock_->now();
    e.info.appId = appId;
  }
  AntiAddictionInfo info;
  bool known = false;
  // Overlay-enabled games get level 1 without asking the platform, and CheckAll never acts on
  // level 1.
  if (app->IsOverlayEnabled()) {
    info.appId = appId;
    info.ageLevel = 1;
    known = true;
  } else {
    FetchLimit(appId, info, known);
  }
  // The session is opened and its start reported even while the limit is unknown.
  const std::uint64_t session = parts_.platform->OpenSession(appId);
  parts_.platform->Report(appId, 0, kSessionStart, session);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(appId);
  if (it == entries_.end()) return;  // quit while the platform answered
  it->second.info = info;
  it->second.limitKnown = known;
  it->second.sessionId = session;
}

void AntiAddictionChecker::OnAppQuit(std::uint64_t appId) {
  Entry e;
  std::int64_t seconds = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(appId);
    if (it == entries_.end()) return;
    e = it->second;
    seconds = ElapsedSecondsLocked(e);
    entries_.erase(it);
  }
  // Rounded, so that a few seconds after the last report add nothing; a play
  // never reported counts at least one minute.
  std::int64_t minutes = (seconds - e.lastReportedSeconds + 30) / 60;
  // With the last report at 600 s, a quit at 629 s gives (29+30)/60 = 0 minutes and one at 630 s
  // gives 1. A 20 s play never reported rounds to 0 and is raised to 1.
  if (e.lastReportedSeconds == 0) minutes = std::max<std::int64_t>(1, minutes);
  parts_.platform->Report(appId, minutes, kSessionEnd, e.sessionId);
}

void AntiAddictionChecker::Tick() {
  ++ticks_;
  // Each job runs on its own multiple of ticks_, so a tick may do several jobs or none.
  if (ticks_ % kCheckTicks == 0) CheckAll();
  if (ticks_ % kReportTicks == 0) ReportAll();
  if (ticks_ % kUploadTicks == 0) {
    std::optional<std::uint64_t> first;
    {
      std::lock_guard lock(mutex_);
      if (!entries_.empty()) first = entries_.begin()->first;
    }
    // Only the first entry of entries_ is uploaded per upload tick, and the call runs outside the
    // lock.
    if (first) parts_.cloudSaves->UploadSaves(*first);
  }
}

void AntiAddictionChecker::CheckAll() {
  enum class Act { warn, lastMinute, timeOver };
  struct Action {
    std::uint64_t appId;
    Act act;
    std::string text;
  };
  std::vector<Action> actions;
  std::vector<std::uint64_t> unknown;
  {
    std::lock_guard lock(mutex_);
    for (auto& [appId, e] : entries_) {
      // An unknown limit skips every check this round and is asked for again below.
      if (!e.limitKnown) {
        unknown.push_back(appId);
        continue;
      }
      if (e.info.ageLevel == 1) continue;
      // Whole minutes, rounded down.
      const int elapsed = static_cast<int>(ElapsedSecondsLocked(e) / 60);
      e.elapsedMinutes = elapsed;
      const int remain = e.info.remainPlayTime;
      // This means elapsed >= remain: with remain 60 the game is shut down at the first check
      // after 60 minutes.
      if (elapsed + 1 > remain) {
        actions.push_back({appId, Act::timeOver, ""});
        continue;
      }
      // With remain 6 the threshold is max(4, -1) = 4, but warned is already set, so only the
      // notice at elapsed 5 goes out.
      if (remain < 8) e.warned = true;  // a short limit gets only the last-minute notice
      // With remain 60 the threshold is max(4, 40 - 5) = 35, so the warning comes at elapsed 36 or
      // later. The notice needs elapsed 59, and because the branches exclude each other it waits
      // one check if the warning is still due then.
      const int warningTime = std::max(4, 2 * (remain / 3) - 5);
      if (elapsed > warningTime && !e.warned) {
        e.warned = true;
        actions.push_back({appId, Act::warn, AntiAddictionStatusJson(e.info, AntiAddictionPromptJson(e.info, elapsed))});
      } else if (elapsed + 2 > remain && !e.lastMinuteSent) {
        e.lastMinuteSent = true;
        actions.push_back({appId, Act::lastMinute, AntiAddictionStatusJson(e.info, LastMinutePromptJson())});
      }
    }
  }
  // The notices minimize the game before posting, while time-over posts first and then shuts the
  // game down.
  for (auto& a : actions) {
    switch (a.act) {
      case Act::warn:
        parts_.games->MinimizeApp(a.appId);
        Trel::bus::post<kAntiAddiction>(bus_, a.appId, a.text);
        break;
      case Act::lastMinute:
        parts_.games->MinimizeApp(a.appId);
        Trel::bus::post<kAntiAddictionUnhealthyTime>(bus_, a.appId, a.text);
        break;
      case Act::timeOver:
        Trel::bus::post<kAntiAddictionTimeOver>(bus_, a.appId, std::string());
        parts_.games->ShutdownApp(a.appId);
        break;
    }
  }
  // Limits that could not be fetched at the start are asked for again.
  for (auto appId : unknown) {
    AntiAddictionInfo info;
    bool known = false;
    FetchLimit(appId, info, known);
    if (!known) continue;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(appId);
    // The game may have quit, or another check may have filled the limit, while the platform
    // answered.
    if (it == entries_.end() || it->second.limitKnown) continue;
    it->second.info = info;
    it->second.limitKnown = true;
  }
}

void AntiAddictionChecker::ReportAll() {
  struct Due {
    std::uint64_t appId, session;
    std::int64_t seconds, minutes;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& [appId, e] : entries_) {
      const std::int64_t seconds = ElapsedSecondsLocked(e);
      // Minutes since the last counted report, rounded down but never below 1: 90 s unreported
      // gives 1, and 150 s gives 2.
      due.push_back({appId, e.sessionId, seconds, std::max<std::int64_t>(1, (seconds - e.lastReportedSeconds) / 60)});
    }
  }
  for (auto& d : due) {
    // A session that failed to open at the start (0) is opened now and stored below.
    if (d.session == 0) d.session = parts_.platform->OpenSession(d.appId);
    const std::int64_t total = parts_.platform->Report(d.appId, d.minutes, kSessionRunning, d.session);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(d.appId);
    // The game quit during the report, so there is no entry left to update.
    if (it == entries_.end()) continue;
    it->second.sessionId = d.session;
    // A report the platform did not count is covered again by the next one.
    if (total > 0) it->second.lastReportedSeconds = d.seconds;
  }
}
