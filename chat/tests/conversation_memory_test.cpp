// The chat history held in memory: bounded per conversation and in the number
// of conversations, whatever the server sends; the store has the rest.
#include "chat/conversation_memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

conversation_memory::message_ptr Message(std::int64_t id) {
  auto m = std::make_shared<chat::UserChatMessage>();
  m->set_id(id);
  return m;
}

std::vector<std::int64_t> Ids(const conversation_memory::messages& list) {
  std::vector<std::int64_t> ids;
  for (const auto& m : list) ids.push_back(m->id());
  return ids;
}

std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  for (auto id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// One friend sending without pause: the newest messages stay, in order.
TEST(ConversationMemory, AFloodFromOneFriendKeepsItsNewestMessagesInOrder) {
  constexpr auto kMax = static_cast<std::int64_t>(conversation_memory::kMaxMessages);
  struct Case {
    std::int64_t sent;
    std::vector<std::int64_t> held;
  };
  const std::vector<Case> cases = {
      {1, {1}},
      {kMax, Range(1, kMax)},
      {kMax + 1, Range(2, kMax + 1)},
      {100000, Range(100000 - kMax + 1, 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    conversation_memory memory;
    for (std::int64_t id = 1; id <= c.sent; ++id) memory.append(7, Message(id));
    EXPECT_EQ(Ids(memory.of(7)), c.held);
    EXPECT_EQ(memory.size(), 1u);
  }
}

// Messages from ever new senders: the conversations used longest ago go,
// one used again stays.
TEST(ConversationMemory, ManySendersKeepTheConversationsUsedLast) {
  constexpr auto kMax = static_cast<std::uint64_t>(conversation_memory::kMaxConversations);
  conversation_memory memory;
  for (std::uint64_t sender = 1; sender <= kMax; ++sender) memory.append(sender, Message(1));
  memory.append(1, Message(2));  // the first sender writes again
  for (std::uint64_t sender = kMax + 1; sender <= 10 * kMax; ++sender) {
    memory.append(sender, Message(1));
    if (sender % 8 == 0) memory.append(1, Message(static_cast<std::int64_t>(sender)));
  }
  EXPECT_EQ(memory.size(), kMax);
  EXPECT_TRUE(memory.holds(1));
  EXPECT_TRUE(memory.holds(10 * kMax));
  EXPECT_FALSE(memory.holds(2));
  EXPECT_FALSE(memory.holds(9 * kMax));
}

// Opening reads the store once, asking only for as many as are kept.
TEST(ConversationMemory, OpeningLoadsTheNewestFromTheStoreOnce) {
  conversation_memory memory;
  int loads = 0;
  auto load = [&](conversation_memory::messages& out, std::uint64_t friendId, std::size_t limit) {
    ++loads;
    EXPECT_EQ(friendId, 7u);
    EXPECT_EQ(limit, conversation_memory::kMaxMessages);
    out.push_back(Message(1));
    out.push_back(Message(2));
  };
  memory.open(7, load);
  memory.open(7, load);
  memory.append(7, Message(3));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(Ids(memory.of(7)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(memory.of(8).empty());
}

conversation_memory::message_ptr Large(std::int64_t id, std::size_t bytes) {
  auto m = Message(id);
  m->set_content(std::string(bytes, 'x'));
  return m;
}

// Large messages: memory holds no more than its bytes allow, giving up the
// conversations used longest ago first, then the oldest of the one in use;
// what it holds is always the newest.
TEST(ConversationMemory, LargeMessagesAreHeldWithinTheByteBound) {
  constexpr std::size_t kLarge = 64u << 10;
  const std::size_t cost = kLarge + conversation_memory::kMessageOverhead;
  const std::size_t fit = conversation_memory::kMaxBytes / cost;
  // Many senders, a few messages each.
  {
    conversation_memory memory;
    for (std::uint64_t sender = 1; sender <= 1000; ++sender)
      for (std::int64_t id = 1; id <= 3; ++id) memory.append(sender, Large(id, kLarge));
    EXPECT_LE(memory.bytes(), conversation_memory::kMaxBytes);
    EXPECT_GE(memory.bytes(), conversation_memory::kMaxBytes - 3 * cost);
    EXPECT_TRUE(memory.holds(1000));
    EXPECT_EQ(Ids(memory.of(1000)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(memory.holds(1000 - fit / 3 - 1));
  }
  // One sender with messages larger still: the newest that fit.
  {
    constexpr std::size_t kLarger = 256u << 10;
    const std::size_t fit = conversation_memory::kMaxBytes / (kLarger + conversation_memory::kMessageOverhead);
    conversation_memory memory;
    memory.append(2, Large(1, kLarge));
    for (std::int64_t id = 1; id <= 1000; ++id) memory.append(7, Large(id, kLarger));
    EXPECT_FALSE(memory.holds(2));
    const auto held = Ids(memory.of(7));
    ASSERT_EQ(held.size(), std::min(fit, conversation_memory::kMaxMessages));
    EXPECT_EQ(held.back(), 1000);
    EXPECT_EQ(held.front(), 1000 - static_cast<std::int64_t>(held.size()) + 1);
  }
  // A conversation loaded from the store counts as well, and the count
  // follows what leaves.
  {
    conversation_memory memory;
    memory.open(7, [&](conversation_memory::messages& out, std::uint64_t, std::size_t) {
      for (std::int64_t id = 1; id <= 10; ++id) out.push_back(Large(id, kLarge));
    });
    EXPECT_EQ(memory.bytes(), 10 * cost);
    for (std::uint64_t sender = 100; sender < 100 + conversation_memory::kMaxConversations; ++sender)
      memory.append(sender, Large(1, 0));
    EXPECT_FALSE(memory.holds(7));
    EXPECT_EQ(memory.bytes(), conversation_memory::kMaxConversations * conversation_memory::kMessageOverhead);
  }
}

}  // namespace
