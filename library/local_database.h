#pragma once
// ILocalDatabase: the base of every SQLite store of the client core (task
// store, app categories, run history, chat and notification stores). It owns
// the file's location and the one connection, opens the file on first use and
// leaves the creation of a missing file, with its tables, to the store.
//
//   class UserDatabase : public ILocalDatabase {
//     sqlite3* Create() override;   // folder, file and tables
//   };
//   if (sqlite3* db = store.Open()) { ... bound statements ... }
//
// The class holds no lock: a store is used under its owner's lock.

#include <sqlite3.h>

#include <string>
#include <string_view>

class ILocalDatabase {
 public:
  // `folder` gets a trailing "/" when it has none; nothing is touched on disk.
  ILocalDatabase(std::string folder, std::string fileName);
  virtual ~ILocalDatabase();
  ILocalDatabase(const ILocalDatabase&) = delete;
  ILocalDatabase& operator=(const ILocalDatabase&) = delete;

  std::string GetFilePath() const { return folder + fileName; }

  // The open connection: the cached one; else the existing file opened; else
  // (missing, or a folder in its place) what Create gives. Null on failure,
  // and the next call tries again.
  sqlite3* Open();

  // Creates the store's folder, file and tables and returns the open
  // connection, or null.
  virtual sqlite3* Create() = 0;

  // The text of one column of a stepped statement, up to its first zero
  // byte; "" for NULL and empty texts.
  static std::string GetColumnText(sqlite3_stmt* statement, int column);

 protected:
  // Opens the file (creating it when missing); null when SQLite fails, and
  // the half-made connection it hands back then is closed.
  static sqlite3* OpenFile(const std::string& path);

  sqlite3* handle = nullptr;
  std::string folder;    // ends in "/"
  std::string fileName;  // "user.dat", "tasks_v2.dat", ...
};

// Ends a transaction begun with "begin;": "commit;" when `ok`, "rollback;"
// otherwise and when the commit fails, for a failed commit leaves the
// transaction open and every later "begin;" on the connection would fail with
// it. True when committed; `commitError` gets the failed commit's message.
bool EndTransaction(sqlite3* db, bool ok, std::string* commitError = nullptr);

// Ends a transaction begun with "begin;" when its scope ends: "commit;" on
// the normal path, "rollback;" when the scope is left by an exception or the
// commit fails, so a half-made change is never kept and no transaction is
// left open.
class TransactionGuard {
 public:
  explicit TransactionGuard(sqlite3* db);
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

 private:
  sqlite3* db_;
  int exceptions_at_start_;
};
