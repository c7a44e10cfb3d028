#include "chat/message_factory.h"

#include "proto/chat_cpp/chat.pb.h"
#include "proto/sdk_cpp/sdk.pb.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <unordered_map>

namespace ferrow::protobuf {
namespace {

namespace gp = google::protobuf;

// Calling into one class of each schema makes the linker keep both generated
// files in every program that creates messages by name, however few of their
// classes it names itself. Their static initialisers register the descriptors
// with the generated pool before main().
bool link_schemas() {
  return chat::LoginRequest::descriptor() != nullptr && sdk::OrderInfo::descriptor() != nullptr;
}

const gp::Message* find_prototype(const std::string& type_name) {
  const gp::Descriptor* type = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  return type ? gp::MessageFactory::generated_factory()->GetPrototype(type) : nullptr;
}

struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::shared_ptr<gp::Message> create_message(std::string_view type_name) {
  [[maybe_unused]] static const bool linked = link_schemas();

  // The pool and the factory lock on every lookup; a per-thread memo of the
  // types already found keeps that off the decoding path. Only names that
  // exist are remembered, so a peer sending made-up names cannot grow it.
  // Frames on one connection come in runs of the same type, so the type of
  // the previous call is tried first.
  thread_local std::unordered_map<std::string, const gp::Message*, name_hash, std::equal_to<>> known;
  thread_local std::pair<std::string_view, const gp::Message*> last;  // names a key of known
  if (type_name != last.first || !last.second) {
    auto it = known.find(type_name);
    if (it == known.end()) {
      std::string name(type_name);
      const gp::Message* prototype = find_prototype(name);
      if (!prototype) return nullptr;
      it = known.emplace(std::move(name), prototype).first;
    }
    last = {it->first, it->second};
  }
  return std::shared_ptr<gp::Message>(last.second->New());
}

}  // namespace ferrow::protobuf
