#pragma once
// The notifications the user sees, kept across runs: the SQLite file
// "<data folder><ravoId>/notifications.dat". Owned by the chat worker, used
// under its lock. The texts are stored percent-decoded.

#include "library/local_database.h"
#include "proto/chat_cpp/chat.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class notifications_database {
 public:
  using list = std::vector<std::shared_ptr<chat::PushNotificationMessage>>;

  notifications_database(const std::string& folder, std::uint64_t ravoId);
  ~notifications_database();
  notifications_database(const notifications_database&) = delete;
  notifications_database& operator=(const notifications_database&) = delete;

  std::uint64_t owner() const;
  std::string file_path() const;

  // Replaces the stored notifications with `all` in one transaction: a crash
  // or a failed row leaves the old list whole. A later duplicate id wins.
  void save_all(const list& all);
  // The 32 newest by timestamp, oldest first, without achievement notifications.
  void load_latest(list& out);
  void delete_by_id(std::uint64_t id);

  class db_impl;

 private:
  std::unique_ptr<db_impl> impl_;
};
