#include "chat/detail/chat_sqlite.h"

#include "foundation/log.h"

#include <filesystem>
#include <system_error>

namespace chat_store {

statement::statement(sqlite3* db, const char* sql) : db_(db) {
  if (db_ && sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    Trel::log::warning("chat store", "cannot prepare a statement: {}", sqlite3_errmsg(db_));
    stmt_ = nullptr;
  }
}

statement::~statement() { sqlite3_finalize(stmt_); }

bool statement::run(const char* what) {
  if (!stmt_) return false;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return true;
  Trel::log::warning("chat store", "{} failed: {}", what, sqlite3_errmsg(db_));
  return false;
}

bool make_folder(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  std::filesystem::create_directories(folder, ec);
  if (ec) Trel::log::warning("chat store", "cannot create {}: {}", folder, ec.message());
  return !ec;
}

void run_each(sqlite3* db, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace chat_store
