#pragma once
// One user's chat history and recent chat sessions: the SQLite file
// "<data folder><ravoId>/chat_db.dat". Owned by the chat worker, used under its
// lock; every value goes in as a bound parameter.

#include "library/local_database.h"
#include "proto/chat_cpp/chat.pb.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class chat_database {
 public:
  chat_database(const std::string& folder, std::uint64_t ravoId);
  ~chat_database();
  chat_database(const chat_database&) = delete;
  chat_database& operator=(const chat_database&) = delete;

  std::uint64_t owner() const;
  std::string file_path() const;

  // A second row with the same id is refused by the table (logged). Nothing
  // is written while the store's volume is low on space (store_space.h).
  void insert_chat_message(const std::shared_ptr<chat::UserChatMessage>& message);
  // The messages from or to the friend, in id order; with `newest`, only that
  // many of the highest ids (a history can outgrow memory).
  void load_conversation(std::list<std::shared_ptr<chat::UserChatMessage>>& out, std::uint64_t friendId,
                         std::optional<std::size_t> newest = std::nullopt);
  std::vector<std::uint64_t> select_recent_sessions(int sessionType);
  // Replaces the sessions of the type with `ids`, in one transaction.
  void save_recent_sessions(int sessionType, const std::vector<std::uint64_t>& ids);

  class db_impl;

 private:
  std::unique_ptr<db_impl> impl_;
};
