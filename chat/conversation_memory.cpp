/*
 * Holds per-friend message lists under three limits and keeps a running byte total. touch either
 * moves a conversation to the back of used_ or creates it. append and open add the new bytes and
 * then call shrink, which forgets other conversations from the front of used_ before trimming the
 * oldest messages of the kept one. Each conversation's use iterator points at its own id in used_,
 * and bytes_ stays equal to the summed cost of every held message.
 */
#include "chat/conversation_memory.h"

std::size_t conversation_memory::cost(const message_ptr& m) {
  // A null message costs only the overhead; a message with 40 bytes of text costs 200.
  return kMessageOverhead + (m ? m->content().size() : 0);
}

void conversation_memory::forget(std::uint64_t friendId) {
  auto found = conversations_.find(friendId);
  if (found == conversations_.end()) return;
  // Its bytes are subtracted before the erase so that bytes_ keeps matching the messages still
  // held.
  for (const auto& m : found->second.list) bytes_ -= cost(m);
  used_.erase(found->second.use);
  conversations_.erase(found);
}

conversation_memory::conversation& conversation_memory::touch(std::uint64_t friendId) {
  if (auto found = conversations_.find(friendId); found != conversations_.end()) {
    // splice relinks the existing node, so the iterator stored in use stays valid.
    used_.splice(used_.end(), used_, found->second.use);
    return found->second;
  }
  // Evicting before inserting keeps the count at most kMaxConversations. The new friend is not yet
  // in used_, so it cannot be the one evicted.
  if (conversations_.size() >= kMaxConversations) forget(used_.front());
  auto& made = conversations_[friendId];
  made.use = used_.insert(used_.end(), friendId);
  return made;
}

void conversation_memory::shrink(std::uint64_t keep) {
  // The one in use is at the back of used_: the others go before it.
  while (bytes_ > kMaxBytes && used_.size() > 1 && used_.front() != keep) forget(used_.front());
  auto found = conversations_.find(keep);
  if (found == conversations_.end()) return;
  auto& list = found->second.list;
  while (bytes_ > kMaxBytes && !list.empty()) {
    bytes_ -= cost(list.front());
    list.pop_front();
  }
}

void conversation_memory::append(std::uint64_t friendId, message_ptr message) {
  auto& list = touch(friendId).list;
  bytes_ += cost(message);
  list.push_back(std::move(message));
  // One push leaves the list at most one message over the cap, so a single pop restores it.
  if (list.size() > kMaxMessages) {
    bytes_ -= cost(list.front());
    list.pop_front();
  }
  shrink(friendId);
}

void conversation_memory::open(std::uint64_t friendId, const loader& load) {
  // A conversation already held returns at once: it is neither reloaded nor marked as used.
  if (holds(friendId)) return;
  auto& list = touch(friendId).list;
  if (load) load(list, friendId, kMaxMessages);
  // The bytes are counted after loading, because the loader fills the list directly. Only a new,
  // empty conversation reaches this point.
  for (const auto& m : list) bytes_ += cost(m);
  shrink(friendId);
}

const conversation_memory::messages& conversation_memory::of(std::uint64_t friendId) const {
  // A static empty list gives the caller a reference that outlives this call.
  static const messages none;
  auto found = conversations_.find(friendId);
  return found == conversations_.end() ? none : found->second.list;
}
