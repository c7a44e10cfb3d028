#include "chat/conversation_memory.h"

conversation_memory::conversation& conversation_memory::touch(std::uint64_t friendId) {
  if (auto found = conversations_.find(friendId); found != conversations_.end()) {
    used_.splice(used_.end(), used_, found->second.use);
    return found->second;
  }
  if (conversations_.size() >= kMaxConversations) {
    conversations_.erase(used_.front());
    used_.pop_front();
  }
  auto& made = conversations_[friendId];
  made.use = used_.insert(used_.end(), friendId);
  return made;
}

void conversation_memory::append(std::uint64_t friendId, message_ptr message) {
  auto& list = touch(friendId).list;
  list.push_back(std::move(message));
  if (list.size() > kMaxMessages) list.pop_front();
}

void conversation_memory::open(std::uint64_t friendId, const loader& load) {
  if (holds(friendId)) return;
  auto& list = touch(friendId).list;
  if (load) load(list, friendId, kMaxMessages);
}

const conversation_memory::messages& conversation_memory::of(std::uint64_t friendId) const {
  static const messages none;
  auto found = conversations_.find(friendId);
  return found == conversations_.end() ? none : found->second.list;
}
