/*
 * Fakes the platform's info service for achievement and game-time tests. The constructor hooks six
 * POST paths into Serve. Tests seed per-user, per-app achievement lists and canned replies through
 * the setters. Each request is then logged, signature-checked on write paths, and answered
 * according to the current Answer. All state except latency_ is shared under mutex_, so the
 * getters can be read while requests arrive.
 */
#pragma once
// The platform's info service as far as achievements and game time go,
// scripted onto a fake platform: each user's achievements per app (keyed by
// the "Token" the client sends, the user id text), how often each was
// unlocked, a switch for how the service answers, and every request's JSON.

#include "gameservices/ravo_components.h"
#include "tests/fake_platform/fake_platform.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace gameservices_test {

struct Achievement {
  std::string apiName;
  int grade = 0;
  long long unlockValue = 0;
  bool unlocked = false;
  long long currentValue = 0;
};

class InfoService {
 public:
  // accept runs the request logic in Serve. Every other value makes each path answer alike without
  // parsing: refuse with resultCode refusal_, empty with an empty body, unavailable with an empty
  // 503, and cut through fake::Reply::cut.
  enum class Answer { accept, refuse, empty, unavailable, cut };

  // Scripts the info service's paths on `api`; checked requests must carry a
  // valid check value under `keys`.
  explicit InfoService(fake::FakePlatform& api) : keys_(api.keys()) {
    for (const char* path : {"/MyInfo/MyAchievements", "/MyInfo/MyAchievementGradeStatistics", "/MyInfo/MyGameTime",
                             "/MyInfo/SubMyAchievement", "/MyInfo/SubPlatinumAchi", "/MyInfo/RevMyAchievement"}) {
      // Each handler captures this, so the InfoService has to outlive any request the platform can
      // still serve.
      api.on("POST", path, [this, p = std::string(path)](const fake::Request& r) { return Serve(p, r); });
    }
  }

  // Replaces the whole list for that user and app; the user key must equal the Token text that
  // requests carry.
  void SetApps(const std::string& user, std::uint64_t appId, std::vector<Achievement> list) {
    std::lock_guard lock(mutex_);
    apps_[user][appId] = std::move(list);
  }
  void SetGameTimes(std::string reply) {
    std::lock_guard lock(mutex_);
    gameTimes_ = std::move(reply);
  }
  void SetGradeStatistics(std::string reply) {
    std::lock_guard lock(mutex_);
    grades_ = std::move(reply);
  }
  // Each answer waits this long first (benchmarks).
  void SetLatency(std::chrono::milliseconds latency) { latency_ = latency; }
  void SetAnswer(Answer a, int refusal = 5) {
    std::lock_guard lock(mutex_);
    answer_ = a;
    refusal_ = refusal;
  }
  // How often the service recorded an unlock of that achievement.
  int Unlocks(const std::string& user, std::uint64_t appId, const std::string& apiName) {
    std::lock_guard lock(mutex_);
    // operator[] makes an unknown user, app or name count 0, and adds it.
    return unlocks_[user][appId][apiName];
  }
  bool Unlocked(const std::string& user, std::uint64_t appId, const std::string& apiName) {
    std::lock_guard lock(mutex_);
    // Looks only at the first achievement with that apiName; an unknown user, app or name gives
    // false.
    for (const auto& a : apps_[user][appId])
      if (a.apiName == apiName) return a.unlocked;
    return false;
  }
  // The decoded "jsondata" of every request to the path, in arrival order.
  std::vector<std::string> Bodies(const std::string& path) {
    std::lock_guard lock(mutex_);
    return bodies_[path];
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Forgets the requests seen so far.
  void Reset() {
    // Achievement state, unlock counts and the bad-check count stay as they are.
    std::lock_guard lock(mutex_);
    bodies_.clear();
    paths_.clear();
  }
  int BadCheckValues() {
    std::lock_guard lock(mutex_);
    return badChecks_;
  }

 private:
  // True for SubMyAchievement, SubPlatinumAchi and RevMyAchievement only; just these count toward
  // badChecks_ when their form fails fake::check_checked_form.
  static bool Checked(const std::string& path) { return path.find("/Sub") != std::string::npos || path.find("/Rev") != std::string::npos; }

  fake::Reply Serve(const std::string& path, const fake::Request& r) {
    // Sleeps before taking mutex_, so concurrent requests wait out their latency side by side
    // instead of one after another.
    std::this_thread::sleep_for(latency_.load());
    std::lock_guard lock(mutex_);
    const std::string json = r.form("jsondata");
    // Logged before the answer switch, so refused, cut or malformed requests still show up in
    // Bodies and Paths.
    bodies_[path].push_back(json);
    paths_.push_back(path);
    if (Checked(path) && !fake::check_checked_form(r.body, keys_)) ++badChecks_;
    switch (answer_) {
      case Answer::refuse: return fake::Reply::json(fmt::format(R"({{"resultCode":{},"result":null}})", refusal_));
      case Answer::empty: return fake::Reply::json("");
      case Answer::unavailable: return fake::Reply::json("", 503);
      case Answer::cut: return fake::Reply::cut(R"({"resultCode":1,"result":{"padding":"0123456789"}})");
      case Answer::accept: break;
    }
    rapidjson::Document in;
    in.Parse(json.c_str());
    if (!in.IsObject()) return fake::Reply::json(R"({"resultCode":9,"result":null})");
    // Both helpers fall back to an empty string or 0 when the field is absent or of another JSON
    // type.
    auto text = [&](const char* n) { return in.HasMember(n) && in[n].IsString() ? std::string(in[n].GetString()) : std::string(); };
    auto number = [&](const char* n) { return in.HasMember(n) && in[n].IsInt64() ? in[n].GetInt64() : 0; };
    const std::string user = text("Token");
    const auto appId = static_cast<std::uint64_t>(number("AppId"));
    // These two paths answer with the canned texts whatever user or app is named.
    if (path == "/MyInfo/MyGameTime") return fake::Reply::json(gameTimes_);
    if (path == "/MyInfo/MyAchievementGradeStatistics") return fake::Reply::json(grades_);
    // An unseen user and app get an empty list: MyAchievements then returns an empty info array,
    // and write paths end in resultCode 4.
    auto& list = apps_[user][appId];
    if (path == "/MyInfo/MyAchievements") return fake::Reply::json(ListReply(appId, list));
    for (auto& a : list) {
      // On SubPlatinumAchi any grade 2 achievement matches whatever ApiName says; only the first
      // match in list order is changed before returning.
      const bool platinum = path == "/MyInfo/SubPlatinumAchi" && a.grade == 2;
      if (!platinum && a.apiName != text("ApiName")) continue;
      if (path == "/MyInfo/RevMyAchievement") {
        a.unlocked = false;
        a.currentValue = 0;
      } else if (platinum || number("IsTryUnlock") == 1) {
        // Counts only the locked-to-unlocked step, so a repeated unlock request leaves Unlocks at
        // 1.
        if (!a.unlocked) ++unlocks_[user][appId][a.apiName];
        a.unlocked = true;
      } else {
        // A write that neither revokes nor unlocks stores CurrentValue as progress and leaves
        // unlocked untouched.
        a.currentValue = number("CurrentValue");
      }
      return fake::Reply::json(R"({"resultCode":1,"result":{}})");
    }
    return fake::Reply::json(R"({"resultCode":4,"result":null})");
  }

  // Ids run 1, 2, … in list order, and userRavoId is always 1. Names are "Name of " plus apiName,
  // and nothing is secret. unlockTime is a fixed stamp for unlocked entries and 0 otherwise.
  static std::string ListReply(std::uint64_t appId, const std::vector<Achievement>& list) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("resultCode"); w.Int(1);
    w.Key("result"); w.StartObject();
    w.Key("appId"); w.Uint64(appId);
    w.Key("userRavoId"); w.Uint64(1);
    w.Key("info"); w.StartArray();
    std::uint64_t id = 1;
    for (const auto& a : list) {
      w.StartObject();
      w.Key("id"); w.Uint64(id++);
      w.Key("apiName"); w.String(a.apiName.c_str());
      w.Key("name"); w.String(("Name of " + a.apiName).c_str());
      w.Key("grade"); w.Int(a.grade);
      w.Key("unlockValue"); w.Int64(a.unlockValue);
      w.Key("isSecret"); w.Bool(false);
      w.Key("isUnlock"); w.Bool(a.unlocked);
      w.Key("currentValue"); w.Int64(a.currentValue);
      w.Key("unlockTime"); w.Uint64(a.unlocked ? 1700000000 : 0);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return buffer.GetString();
  }

  fake::SigningKeys keys_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::uint64_t, std::vector<Achievement>>> apps_;
  std::map<std::string, std::map<std::uint64_t, std::map<std::string, int>>> unlocks_;
  std::map<std::string, std::vector<std::string>> bodies_;
  std::vector<std::string> paths_;
  std::string gameTimes_ = R"({"resultCode":1,"result":[]})";
  std::string grades_ = R"({"resultCode":1,"result":[]})";
  Answer answer_ = Answer::accept;
  int refusal_ = 5;
  int badChecks_ = 0;
  // Atomic because SetLatency writes it and Serve reads it without mutex_.
  std::atomic<std::chrono::milliseconds> latency_{std::chrono::milliseconds(0)};
};

// The services' signed-in user: a fixed ravoId and user id text.
class SignedInUser final : public GameServicesContext::User {
 public:
  SignedInUser(std::uint64_t ravoId, std::string userId) : ravoId_(ravoId), userId_(std::move(userId)) {}
  std::uint64_t RavoId() const override { return ravoId_; }
  std::string UserId() const override { return userId_; }

 private:
  const std::uint64_t ravoId_;
  const std::string userId_;
};

// The services' installed apps: the list given, as it is when asked.
class ListedApps final : public GameServicesContext::Games {
 public:
  explicit ListedApps(const std::vector<std::uint64_t>& apps) : apps_(apps) {}
  std::vector<std::uint64_t> InstalledApps() const override { return apps_; }

 private:
  // Holds a reference, so the vector given must outlive this object.
  const std::vector<std::uint64_t>& apps_;
};

}  // namespace gameservices_test
