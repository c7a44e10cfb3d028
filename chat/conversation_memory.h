#pragma once
// The chat history the worker keeps in memory, per friend. The chat store
// holds every message; memory holds only the newest of the conversations
// used last, so that a server (or a crowd of senders) sending without pause
// cannot grow the client without end: at most kMaxMessages per conversation,
// kMaxConversations, and kMaxBytes of messages in all (a message counts its
// text and kMessageOverhead). Beyond the bytes, the conversations used
// longest ago go first, then the oldest messages of the one in use. A
// conversation pushed out is read from the store again when it is opened
// next.
//
// Not locked: the chat worker uses it under its own mutex.

#include "proto/chat_cpp/chat.pb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

class conversation_memory {
 public:
  using message_ptr = std::shared_ptr<chat::UserChatMessage>;
  using messages = std::list<message_ptr>;
  // Fills a conversation from the store, at most `limit` newest messages, oldest first.
  using loader = std::function<void(messages& out, std::uint64_t friendId, std::size_t limit)>;

  // Newest messages kept per conversation.
  static constexpr std::size_t kMaxMessages = 100;
  // Conversations kept; the one used longest ago goes first.
  static constexpr std::size_t kMaxConversations = 256;
  // Bytes of messages kept in all: ordinary messages of every conversation
  // fit many times over; messages of the largest size take a few conversations.
  static constexpr std::size_t kMaxBytes = 8u << 20;
  // What a message costs besides its text: the record, its fields, the list node.
  static constexpr std::size_t kMessageOverhead = 160;

  // Adds the message to the friend's conversation (made empty when new).
  void append(std::uint64_t friendId, message_ptr message);
  // Fills the friend's conversation through `load` unless it is held already.
  void open(std::uint64_t friendId, const loader& load);

  bool holds(std::uint64_t friendId) const { return conversations_.count(friendId) != 0; }
  // The friend's conversation as held, oldest first (empty when not held).
  const messages& of(std::uint64_t friendId) const;
  std::size_t size() const { return conversations_.size(); }
  // The bytes held, as counted against kMaxBytes.
  std::size_t bytes() const { return bytes_; }

 private:
  struct conversation {
    messages list;
    std::list<std::uint64_t>::iterator use;  // its place in used_
  };
  // The friend's conversation, made when new, marked as used last.
  conversation& touch(std::uint64_t friendId);
  void forget(std::uint64_t friendId);
  // Gives up messages until kMaxBytes hold; `keep` last of all.
  void shrink(std::uint64_t keep);
  static std::size_t cost(const message_ptr& m);

  std::unordered_map<std::uint64_t, conversation> conversations_;
  std::list<std::uint64_t> used_;  // friend ids, the one used last at the back
  std::size_t bytes_ = 0;
};
