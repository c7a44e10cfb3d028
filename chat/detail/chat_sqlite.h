#pragma once
// Small helpers of the chat stores: one prepared statement owned for a scope,
// and the creation of a store's folder, file and tables.

#include <sqlite3.h>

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

// Creates `folder` with its missing levels; false (logged) when it cannot.
bool make_folder(const std::string& folder);
// Runs each statement once; one that fails (a table that already exists) is
// no error.
void run_each(sqlite3* db, std::initializer_list<const char*> statements);

}  // namespace chat_store
