// The chat and notification stores on real SQLite files in a temporary folder.
#include "chat/chat_database.h"
#include "chat/notifications_database.h"
#include "foundation/log.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

std::shared_ptr<chat::UserChatMessage> Message(std::int64_t id, std::uint64_t from, std::uint64_t to,
                                               std::int64_t timestamp = 100) {
  auto m = std::make_shared<chat::UserChatMessage>();
  m->set_id(id);
  m->set_message_type(chat::ChatNormalMessage);
  m->set_sender_ravo_id(from);
  m->set_receiver_ravo_id(to);
  m->set_content("text " + std::to_string(id) + " 'quoted' ; DROP TABLE chat_message;");
  m->set_timestamp(timestamp);
  return m;
}

std::shared_ptr<chat::PushNotificationMessage> Notification(std::uint64_t id, int type, std::int64_t timestamp) {
  auto n = std::make_shared<chat::PushNotificationMessage>();
  n->set_id(id);
  n->set_notify_type(static_cast<chat::NotificationType>(type));
  n->set_timestamp(timestamp);
  n->set_from_ravo_id(7);
  n->set_summary("summary " + std::to_string(id));
  return n;
}

TEST(ChatStore, FirstUseCreatesTheFileAndAConversationComesBackInBothDirectionsInIdOrder) {
  test_support::temp_folder home;
  const std::string folder = home.path().string() + "/";
  chat_database store(folder, 42);
  std::list<std::shared_ptr<chat::UserChatMessage>> out;
  store.load_conversation(out, 7);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(std::filesystem::exists(folder + "42/chat_db.dat"));

  const std::int64_t after2038 = 4102444800;  // 2100-01-01
  store.insert_chat_message(Message(30, 42, 7, after2038));
  store.insert_chat_message(Message(10, 7, 42));
  store.insert_chat_message(Message(20, 8, 42));   // another friend
  store.insert_chat_message(Message(10, 7, 42));   // the same id again: refused
  store.load_conversation(out, 7);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front()->id(), 10);
  EXPECT_EQ(out.back()->id(), 30);
  EXPECT_EQ(out.back()->timestamp(), after2038);
  EXPECT_EQ(out.back()->content(), "text 30 'quoted' ; DROP TABLE chat_message;");
}

// A conversation read with a limit: the newest of it, still oldest first.
TEST(ChatStore, ALimitedReadGivesTheNewestMessagesInIdOrder) {
  test_support::temp_folder home;
  chat_database store(home.path().string() + "/", 42);
  for (std::int64_t id = 1; id <= 10; ++id) store.insert_chat_message(Message(id, id % 2 ? 7 : 42, id % 2 ? 42 : 7));
  store.insert_chat_message(Message(11, 8, 42));  // another friend
  struct Case {
    std::optional<std::size_t> newest;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, {8, 9, 10}},
      {1, {10}},
      {0, {}},
      {1000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newest ? std::to_string(*c.newest) : "all");
    std::list<std::shared_ptr<chat::UserChatMessage>> out;
    store.load_conversation(out, 7, c.newest);
    std::vector<std::int64_t> ids;
    for (const auto& m : out) ids.push_back(m->id());
    EXPECT_EQ(ids, c.ids);
  }
}

// A server that sends the same message again and again, or a store that
// cannot be written: the log does not get a line per message.
TEST(ChatStore, FailedWritesOfAFloodCostTheLogAtMostOneLine) {
  struct Case {
    const char* name;
    bool brokenFolder;  // the user's folder is a file: nothing can be stored
    std::size_t most;
  };
  const std::vector<Case> cases = {{"the same id again", false, 0}, {"no folder", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::temp_folder home;
    const auto log = home / "ravo.log";
    ASSERT_TRUE(Trel::log::set_file(log));
    if (c.brokenFolder) std::ofstream(home / "42") << "x";
    chat_database store(home.path().string() + "/", 42);
    for (int i = 0; i < 1000; ++i) store.insert_chat_message(Message(5, 7, 42));
    Trel::log::close_file();
    std::ifstream in(log);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.find("chat store") != std::string::npos ? 1 : 0;
    EXPECT_LE(lines, c.most);
  }
}

TEST(ChatStore, RecentSessionsAreReplacedPerTypeAndAnIdIsUniqueAcrossTypes) {
  test_support::temp_folder home;
  chat_database store(home.path().string() + "/", 42);
  EXPECT_TRUE(store.select_recent_sessions(0).empty());
  store.save_recent_sessions(0, {5, 6, 7});
  store.save_recent_sessions(1, {6, 9});  // 6 already stands under type 0
  EXPECT_EQ(store.select_recent_sessions(0), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(store.select_recent_sessions(1), (std::vector<std::uint64_t>{9}));
  store.save_recent_sessions(0, {7});
  EXPECT_EQ(store.select_recent_sessions(0), (std::vector<std::uint64_t>{7}));
}

// Another program reading the file while the list is saved: the save waits
// for it, then its commit fails. The store must end that transaction, or every
// later save fails at its start and the notifications are lost at the exit.
TEST(NotificationStore, ASaveWhoseCommitAReaderRefusedDoesNotStopTheNextSave) {
  test_support::temp_folder home;
  const std::string folder = home.path().string() + "/";
  notifications_database store(folder, 42);
  store.save_all({Notification(1, 11, 100)});
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(store.file_path().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM notification_message;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  store.save_all({Notification(2, 11, 200)});  // waits out the busy time, then fails
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  notifications_database::list out;
  store.load_latest(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->id(), 1u) << "the refused save left the earlier list whole";
  store.save_all({Notification(2, 11, 200), Notification(3, 11, 300)});
  notifications_database reopened(folder, 42);
  reopened.load_latest(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->id(), 3u);
}

TEST(NotificationStore, TheNewest32ComeBackOldestFirstWithoutAchievementsAndWideValuesSurvive) {
  test_support::temp_folder home;
  const std::string folder = home.path().string() + "/";
  notifications_database::list all;
  for (int i = 0; i < 40; ++i) all.push_back(Notification(1000 + i, 11, 5000000000LL + i));
  all[39]->set_notify_type(chat::Achievement_Unlock_Notification);
  all.push_back(Notification(1001, 13, 5000000000LL + 1));  // a duplicate id: the later one wins
  all.push_back(Notification(4294967296ULL + 5, 10, 5000000000LL + 38));
  {
    notifications_database store(folder, 42);
    store.save_all(all);
  }
  notifications_database store(folder, 42);
  notifications_database::list out;
  store.load_latest(out);
  // 41 distinct rows; the newest 32 include the achievement, which is dropped.
  ASSERT_EQ(out.size(), 31u);
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1]->timestamp(), out[i]->timestamp());
  EXPECT_EQ(out.back()->timestamp(), 5000000000LL + 38);
  bool wide = false;
  for (const auto& n : out) wide = wide || n->id() == 4294967296ULL + 5;
  EXPECT_TRUE(wide);

  store.delete_by_id(4294967296ULL + 5);
  store.load_latest(out);
  for (const auto& n : out) EXPECT_NE(n->id(), 4294967296ULL + 5);
}

TEST(NotificationStore, SaveAllReplacesTheWholeListAndKeepsTheLaterDuplicate) {
  test_support::temp_folder home;
  notifications_database store(home.path().string() + "/", 42);
  store.save_all({Notification(1, 10, 1), Notification(2, 11, 2)});
  auto later = Notification(1, 13, 3);
  later->set_is_read(true);
  store.save_all({Notification(1, 10, 1), later});
  notifications_database::list out;
  store.load_latest(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->notify_type(), 13);
  EXPECT_TRUE(out[0]->is_read());
}

}  // namespace
