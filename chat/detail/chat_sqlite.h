#pragma once
// Small helpers of the chat stores: one prepared statement owned for a scope,
// and the creation of a store's folder, file and tables.

#include "library/local_database.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include <initializer_list>
#include <string>

namespace chat_store {

class statement {
 public:
  statement(sqlite3* db, const char* sql);
  ~statement();
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // Steps once to the end; false (and a log line naming `what`) on failure.
  bool run(const char* what);

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Ends a transaction begun on `db` (EndTransaction); a failed commit is noted
// among the store's failures, named by `what`. True when committed.
bool end_transaction(sqlite3* db, bool ok, const char* what);

// One user's store file "<folder><ravoId>/<fileName>": the folder is made
// with its missing levels on first use and each table statement runs once
// (one that fails, a table that already exists, is no error).
class user_store_file : public ILocalDatabase {
 public:
  user_store_file(const std::string& folder, std::uint64_t ravoId, std::string fileName,
                  std::initializer_list<const char*> tables, bool writeAheadLog = false);
  ~user_store_file() override;
  sqlite3* Create() override;
  // With writeAheadLog, a commit waits for no disk flush: a store written once
  // per message (the chat history, which the server also keeps) stays fast,
  // and a crash still never leaves a half-written row.
  // Open(), waiting a little for a lock another reader of the file holds
  // rather than losing the write.
  sqlite3* open_waiting();

  const std::uint64_t owner;

 private:
  const std::vector<const char*> tables_;
  const bool writeAheadLog_;
  bool tuned_ = false;
};

}  // namespace chat_store
