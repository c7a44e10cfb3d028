#include "localapi/protobuf_api.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "proto/chat_cpp/chat.pb.h"
#include "webapi/signing.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <future>

namespace localapi {
namespace {

namespace bus = Trel::bus;
constexpr const char* kComponent = "protoapi";
// The game services' answer may take several platform requests, each with
// its retries; past this a game is told the call failed.
constexpr auto kAnswerWait = std::chrono::minutes(5);

// The code of a game-services answer; no usable reply when none came.
int Await(std::shared_future<int> answer) {
  try {
    if (answer.wait_for(kAnswerWait) != std::future_status::ready) {
      Trel::log::warning(kComponent, "the game services did not answer in time");
      return -1;
    }
    return answer.get();
  } catch (const std::exception& e) {
    Trel::log::warning(kComponent, "the game services gave no answer: {}", e.what());
    return -1;
  }
}

// Whether the request may go on for the signed-in user: somebody is signed
// in and the request names that user.
bool ForSignedInUser(std::uint64_t requested, const char* what) {
  const std::uint64_t current = ClientRequest::CurrentRavoId();
  if (current == 0) {
    Trel::log::warning(kComponent, "{} refused: nobody is signed in", what);
    return false;
  }
  if (requested != current) {
    Trel::log::warning(kComponent, "{} refused: the request names user {}, not the signed-in user", what, requested);
    return false;
  }
  return true;
}

template <class Request, RavoMessage k>
std::string Serve(bus::ravo_bus& b, std::shared_ptr<google::protobuf::Message> message, const char* what) {
  auto request = std::dynamic_pointer_cast<Request>(message);
  if (!request) return {};
  int code = 0;
  if (ForSignedInUser(request->user_ravo_id(), what)) code = Await(bus::call<k>(b, request));
  return FormatAchievementReply(code, request->api_name());
}

}  // namespace

std::string FormatAchievementReply(int code, const std::string& apiName) {
  return fmt::format(R"({{"result":{0},"data":{{"apiName":"{1}","resultCode":{0}}}}})", code,
                     Trel::json::escape(apiName));
}

ProtobufApi::ProtobufApi(Trel::bus::ravo_bus& b) : bus_(b) { Init(); }

void ProtobufApi::Init() {
  registry[chat::SetUserAchievementRequest::descriptor()] = [this](auto m) { return OnSetUserAchievement(m); };
  registry[chat::ClearUserAchievementRequest::descriptor()] = [this](auto m) { return OnClearUserAchievement(m); };
}

std::string ProtobufApi::Handle(const std::string& typeName, const std::string& body) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (type == nullptr) {
    Trel::log::warning(kComponent, "unknown message type \"{}\"", typeName.substr(0, 200));
    return {};
  }
  auto it = registry.find(type);
  if (it == registry.end()) {
    Trel::log::warning(kComponent, "no handler for message type {}", type->full_name());
    return {};
  }
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::shared_ptr<google::protobuf::Message> message(prototype->New());
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // A body nested beyond what any request needs is refused before the
  // protobuf parser, which would walk it, sees it.
  rapidjson::Document probe;
  if (Trel::json::parse(probe, body) == Trel::json::parse_error::too_deep) {
    Trel::log::warning(kComponent, "body of {} is nested too deeply", type->full_name());
    return it->second(std::move(message));
  }
  auto status = google::protobuf::util::JsonStringToMessage(body, message.get(), options);
  if (!status.ok()) {
    // The conversion may have set some fields before it failed: the request
    // is taken as empty, as a whole.
    Trel::log::warning(kComponent, "body of {} is not its JSON form: {}", type->full_name(),
                       std::string(status.message()).substr(0, 200));
    message->Clear();
  }
  return it->second(std::move(message));
}

std::string ProtobufApi::OnSetUserAchievement(std::shared_ptr<google::protobuf::Message> message) {
  return Serve<chat::SetUserAchievementRequest, kSetUserAchievement>(bus_, std::move(message), "achievement set");
}

std::string ProtobufApi::OnClearUserAchievement(std::shared_ptr<google::protobuf::Message> message) {
  return Serve<chat::ClearUserAchievementRequest, kClearUserAchievement>(bus_, std::move(message),
                                                                         "achievement clear");
}

}  // namespace localapi
