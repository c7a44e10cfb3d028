/*
 * Keeps one user's chat rows in a SQLite file through db_impl, which sets up the file's four
 * tables and a free-space check for the user's folder. Each method opens the connection with
 * open_waiting and, when that or preparing its statement fails, returns with nothing done or an
 * empty result, so a caller sees a failure only as missing data. Messages are written only while
 * the space check allows it. Conversations are read back newest-first with an optional limit, then
 * returned in ascending id order. Recent sessions of a type are replaced as a whole inside a
 * transaction.
 */
#include "chat/chat_database.h"

#include "chat/detail/chat_sqlite.h"
#include "chat/detail/store_space.h"

using chat_store::statement;

// The schema strings run in the order listed. recent_chat_session.id is UNIQUE across every
// session type, not per type.
class chat_database::db_impl : public chat_store::user_store_file {
 public:
  db_impl(const std::string& folder, std::uint64_t ravoId)
      : user_store_file(folder, ravoId, "chat_db.dat",
                        {"CREATE TABLE chat_message (id INTEGER PRIMARY KEY,message_type INTEGER,sender_ravo_id INTEGER,"
         "receiver_ravo_id INTEGER,content VARCHAR(2048),timestamp INTEGER); ",
         "CREATE INDEX sender_index ON chat_message (sender_ravo_id); ",
         "CREATE TABLE notification_message (id INTEGER PRIMARY KEY, notify_type INT, timestamp_ INTEGER, "
         "from_ravo_number INTEGER, to_ravor_number INTEGER, summary VARCHAR (255), url VARCHAR (255), content "
         "VARCHAR (255), app_id INTEGER, is_read BOOLEAN, is_user_processed BOOLEAN); ",
         "CREATE TABLE recent_chat_session (session_type INTEGER, id INTEGER UNIQUE); ",
         "CREATE TABLE database_version (ver INTEGER); "},
                        true),
        space(folder + std::to_string(ravoId)) {}

  // Every message the server sends adds a row: the store stops growing when
  // the volume runs low.
  chat_store::store_space space;
};

chat_database::chat_database(const std::string& folder, std::uint64_t ravoId)
    : impl_(std::make_unique<db_impl>(folder, ravoId)) {}
chat_database::~chat_database() = default;

std::uint64_t chat_database::owner() const { return impl_->owner; }
std::string chat_database::file_path() const { return impl_->GetFilePath(); }

void chat_database::insert_chat_message(const std::shared_ptr<chat::UserChatMessage>& m) {
  // The row's columns besides the text, and its share of the index.
  constexpr std::uint64_t kRowOverhead = 64;
  // The space asked for is the text plus the overhead: a 100-byte text asks for 164 bytes. A null
  // message, low space, no connection or a failed prepare each drop the message with no error
  // returned.
  if (!m || !impl_->space.may_write(m->content().size() + kRowOverhead)) return;
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  statement s(db,
              "INSERT INTO chat_message (id,message_type,sender_ravo_id,receiver_ravo_id,content,timestamp) "
              "VALUES (?,?,?,?,?,?);");
  if (!s) return;
  sqlite3_bind_int64(s.get(), 1, m->id());
  sqlite3_bind_int(s.get(), 2, m->message_type());
  // Ids above the signed 64-bit range are stored as negative numbers; load_conversation casts them
  // back to the same unsigned value.
  sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(m->sender_ravo_id()));
  sqlite3_bind_int64(s.get(), 4, static_cast<sqlite3_int64>(m->receiver_ravo_id()));
  // SQLITE_TRANSIENT makes SQLite copy the text, so the message may change or go away after this
  // call.
  sqlite3_bind_text(s.get(), 5, m->content().data(), static_cast<int>(m->content().size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 6, m->timestamp());
  s.run("storing a chat message");
}

void chat_database::load_conversation(std::list<std::shared_ptr<chat::UserChatMessage>>& out,
                                      std::uint64_t friendId, std::optional<std::size_t> newest) {
  out.clear();
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  // A limit of -1 is none.
  statement s(db,
              "SELECT * FROM (SELECT * FROM chat_message WHERE sender_ravo_id=?1 OR receiver_ravo_id=?1 "
              "ORDER BY id DESC LIMIT ?2) ORDER BY id;");
  if (!s) return;
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(friendId));
  sqlite3_bind_int64(s.get(), 2, newest ? static_cast<sqlite3_int64>(*newest) : -1);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    auto m = std::make_shared<chat::UserChatMessage>();
    m->set_id(sqlite3_column_int64(s.get(), 0));
    m->set_message_type(static_cast<chat::ChatMessageType>(sqlite3_column_int(s.get(), 1)));
    m->set_sender_ravo_id(static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 2)));
    m->set_receiver_ravo_id(static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 3)));
    m->set_content(ILocalDatabase::GetColumnText(s.get(), 4));
    // 64-bit: a 32-bit read would turn times after 2038 negative.
    m->set_timestamp(sqlite3_column_int64(s.get(), 5));
    out.push_back(std::move(m));
  }
}

std::vector<std::uint64_t> chat_database::select_recent_sessions(int sessionType) {
  std::vector<std::uint64_t> ids;
  sqlite3* db = impl_->open_waiting();
  if (!db) return ids;
  statement s(db, "SELECT * FROM recent_chat_session WHERE session_type=?;");
  if (!s) return ids;
  // Column 1 is id, because SELECT * returns session_type first, as in the table's definition.
  sqlite3_bind_int(s.get(), 1, sessionType);
  while (sqlite3_step(s.get()) == SQLITE_ROW) ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1)));
  return ids;
}

void chat_database::save_recent_sessions(int sessionType, const std::vector<std::uint64_t>& ids) {
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
  // The guard's scope covers every later return, including the one after a failed insert prepare.
  TransactionGuard guard(db);
  statement drop(db, "DELETE FROM recent_chat_session WHERE session_type=?;");
  // If the delete cannot be prepared, the old rows stay and the new ids are added to them.
  if (drop) {
    sqlite3_bind_int(drop.get(), 1, sessionType);
    drop.run("clearing the recent sessions");
  }
  statement add(db, "INSERT INTO recent_chat_session (session_type,id) VALUES (?,?);");
  if (!add) return;
  for (std::uint64_t id : ids) {
    // The one prepared insert is reset and re-bound for each id. Repeating an id, or using an id
    // stored under another type, breaks the UNIQUE constraint, and that row is not stored.
    sqlite3_reset(add.get());
    sqlite3_bind_int(add.get(), 1, sessionType);
    sqlite3_bind_int64(add.get(), 2, static_cast<sqlite3_int64>(id));
    add.run("storing a recent session");
  }
}
