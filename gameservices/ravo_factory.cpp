/*
 * Builds the process's game services and routes work to them. ProcessContext ties the signed-in
 * user and the installed apps of the user's categories into a context. The constructor uses it to
 * create the DLC, achievement and play-time components, in that order, and links play-time events
 * to the statistics. Bus requests are queued as jobs on requests_ and run there one at a time,
 * while lifecycle calls reach each component on the caller's thread in creation order.
 */
#include "gameservices/ravo_factory.h"

#include "account/this_user.h"
#include "foundation/log.h"
#include "library/user_classification_apps.h"

namespace bus = Trel::bus;

namespace {

constexpr const char* kComponent = "game services";

// The process's signed-in user.
class ThisUserAccount final : public GameServicesContext::User {
 public:
  std::uint64_t RavoId() const override { return ThisUser::GetInstance().RavoId(); }
  std::string UserId() const override { return ThisUser::GetInstance().UserId(); }
};

// The installed apps of the user's categories, as the log-in loaded them
// before the services' log-in: a game that merely lies in a library folder,
// which the user never bought or played, has no achievements of the user's.
class CategoryInstalledApps final : public GameServicesContext::Games {
 public:
  std::vector<std::uint64_t> InstalledApps() const override {
    std::vector<std::uint64_t> ids;
    for (const auto& app : UserClassificationApps::GetInstance()->GetInstalledApps()) ids.push_back(app->appId);
    return ids;
  }
};

GameServicesContext ProcessContext() {
  // Both objects are function-local statics, so the pointers stored in each returned context stay
  // valid for the whole process.
  static const ThisUserAccount user;
  static const CategoryInstalledApps games;
  GameServicesContext context;
  context.bus = &Trel::message_bus<RavoMessage>::instance();
  context.user = &user;
  context.games = &games;
  return context;
}

}  // namespace

RavoFactory& RavoFactory::GetInstance() {
  // Built once, on the first call; the bus handlers and the play-time subscription exist from then
  // on.
  static RavoFactory factory(ProcessContext());
  return factory;
}

RavoFactory::RavoFactory(GameServicesContext context) : context_(std::move(context)) {
  // A missing user or games source is only logged; construction still goes on with the null
  // pointer in context_.
  if (!context_.user) Trel::log::warning(kComponent, "no signed-in user is wired: the services get no user");
  if (!context_.games) Trel::log::warning(kComponent, "no games library is wired: no app's achievements load");
  // The order of creation here is the order components_ gets below, and so the order every
  // lifecycle call follows.
  dlcs_ = std::make_unique<RavoDLCs>(*context_.bus);
  achievement_ = std::make_unique<RavoAchievement>(context_);
  userStats_ = std::make_unique<RavoUserStats>(context_);
  // Play-time events go straight to the statistics through the captured pointer, not through
  // requests_.
  bus::subscribe<kAppPlayTimeRecorded>(
      *context_.bus,
      [stats = userStats_.get()](unsigned long long ravoId, unsigned long long appId, int minutes) {
        stats->AddPlayTime(ravoId, appId, minutes);
      },
      "RavoUserStats");
  components_ = {dlcs_.get(), achievement_.get(), userStats_.get()};
  RegisterBusHandlers();
}

// The sequence is stopped explicitly in the body, which runs before any member, including the
// components, is destroyed.
RavoFactory::~RavoFactory() { requests_.stop(); }

void RavoFactory::RegisterBusHandlers() {
  bus::register_handler<kGameServicesAppStart>(*context_.bus, [this](unsigned long long appId) {
    return gameservices::post_job<void>(requests_, [this, appId] { OnAppStart(appId); });
  });
  bus::register_handler<kSetUserAchievement>(
      *context_.bus, [this](std::shared_ptr<chat::SetUserAchievementRequest> request) {
        return gameservices::post_job<int>(requests_, [this, request] {
          // A null request is answered with 0 and does no network work.
          if (!request) return 0;
          // The token is always overwritten with the signed-in user's id, whatever the caller set.
          request->set_user_token(context_.UserId());
          return achievement_->SetUserAchievement(request);
        });
      });
  bus::register_handler<kClearUserAchievement>(
      *context_.bus, [this](std::shared_ptr<chat::ClearUserAchievementRequest> request) {
        return gameservices::post_job<int>(requests_, [this, request] {
          if (!request) return 0;
          request->set_user_token(context_.UserId());
          return achievement_->ClearUserAchievement(request);
        });
      });
}

void RavoFactory::OnAppStart(std::uint64_t appId) {
  for (auto* c : components_) c->OnAppStart(appId);
}

void RavoFactory::OnAppQuit(std::uint64_t appId) {
  for (auto* c : components_) c->OnAppQuit(appId);
}

void RavoFactory::OnLogin() {
  Trel::log::info(kComponent, "loading the user's achievements and game time");
  for (auto* c : components_) c->OnLogin();
}

void RavoFactory::OnLogout() {
  for (auto* c : components_) c->OnLogout();
}
