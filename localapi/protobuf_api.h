#pragma once
// The protobuf request bridge of the local API: a game posts a protobuf
// message written as JSON to "/protoapi/<full type name>", and the handler
// registered for that type answers. Two types are served, the chat schema's
// achievement set and clear of the signed-in user; every other type gets the
// empty reply. The achievement work is the game services', reached through
// the bus.
//
//   localapi::ProtobufApi bridge(bus);
//   std::string reply = bridge.Handle("chat.SetUserAchievementRequest", body);

#include "foundation/message_bus.h"

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace localapi {

class ProtobufApi {
 public:
  using handler = std::function<std::string(std::shared_ptr<google::protobuf::Message>)>;

  // Registers the handlers (Init).
  explicit ProtobufApi(Trel::bus::ravo_bus& bus);

  // The reply text for one request; "" for a type that is unknown (the name
  // is the full name, letter case counting) or has no handler.
  std::string Handle(const std::string& typeName, const std::string& body);

 private:
  void Init();
  std::string OnSetUserAchievement(std::shared_ptr<google::protobuf::Message> message);
  std::string OnClearUserAchievement(std::shared_ptr<google::protobuf::Message> message);

  Trel::bus::ravo_bus& bus_;
  std::map<const google::protobuf::Descriptor*, handler> registry;
};

// {"result":<code>,"data":{"apiName":"<name>","resultCode":<code>}}: the name's
// bytes as they are, with only what JSON requires escaped.
std::string FormatAchievementReply(int code, const std::string& apiName);

}  // namespace localapi
