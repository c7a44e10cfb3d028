#pragma once
// UserDatabase: the run history "user.dat" in the user data folder, one row
// per recorded game launch. The client core opens it, inserts one row and
// closes it again each time; nothing reads the rows back.
//
//   UserDatabase(Trel::get_user_data_folder()).InsertRunRecord(appId, 1, seconds);

#include "library/local_database.h"

#include <cstdint>
#include <string>

class UserDatabase : public ILocalDatabase {
 public:
  static constexpr char kFileName[] = "user.dat";
  // The two statements that make a new file's tables, as they always were.
  static constexpr char kCreateRunApp[] =
      "CREATE TABLE RunApp (appId INTEGER,runResult TEXT(32),timeSinceLaunch INTEGER,day TEXT(16),timestamp "
      "INTEGER);";
  static constexpr char kCreateDatabaseVer[] = "CREATE TABLE DatabaseVer (ver INTEGER); ";

  explicit UserDatabase(std::string folder);

  // Makes the folder, opens the file and runs both CREATE TABLE statements
  // (their failure, for tables that exist, is ignored).
  sqlite3* Create() override;

  // One row: the app, the caller's result code (1: the game ran; 9 or 22: a
  // launch error), the seconds it ran, today's local date ("%Y-%m-%d") and
  // the Unix time. False (logged) when nothing could be stored.
  bool InsertRunRecord(std::uint64_t appId, std::int32_t runResult, std::int32_t timeSinceLaunch);
};
