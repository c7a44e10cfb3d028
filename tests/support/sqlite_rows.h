#pragma once
// The rows of one query on an SQLite file opened read-only: each row's first
// column and a newline; "" when the file or the table is missing.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace test_support {

inline std::string sqlite_rows(const std::filesystem::path& file, const char* query) {
  std::string rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, query,
                 [](void* out, int, char** values, char**) {
                   *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + "\n";
                   return 0;
                 },
                 &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace test_support
