/*
 * Joins the SQL repositories into one Storage over whichever backend it is given, and supplies the
 * time and id-list helpers for their queries. open_sql_storage takes ownership of the database,
 * migrates it, then builds the repositories, which share that one database. An id list travels as
 * a single JSON parameter: json_ids writes the text and ids_in gives the subquery that unpacks it.
 */
#include <chrono>
#include <ctime>

#include "storage/password_resets.hpp"
#include "storage/repos.hpp"

namespace tarnholm::server {

// Wall-clock time, so it can jump backwards when the system clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// UTC with the milliseconds kept: 1500 gives 1970-01-01T00:00:01.500Z.
std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

// Ids 3 and 7 give [3,7]; an empty list gives [], which unpacks to no rows.
std::string json_ids(const std::vector<Id>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// One placeholder whatever the list's length, so the SQL text, which keys the SQLite statement
// cache, stays the same. PostgreSQL yields the elements as text, hence the cast to bigint.
const char* ids_in(const sql::Conn& c) {
  return c.pick("SELECT value FROM json_each(?)",
                "SELECT json_array_elements_text(?::json)::bigint");
}

std::unique_ptr<PasswordResetRepo> make_sql_password_resets(sql::Database& db);

namespace {

class SqlStorage final : public Storage {
 public:
  explicit SqlStorage(std::unique_ptr<sql::Database> db)
      : db_(std::move(db)),
        accounts_(make_sql_accounts(*db_)),
        guilds_(make_sql_guilds(*db_)),
        channels_(make_sql_channels(*db_)),
        messages_(make_sql_messages(*db_)),
        mls_(make_sql_mls(*db_)),
        misc_(make_sql_misc(*db_)),
        blocks_(make_sql_blocks(*db_)),
        password_resets_(make_sql_password_resets(*db_)),
        personal_(make_sql_personal_data(*db_)) {}

  AccountRepo& accounts() override { return *accounts_; }
  GuildRepo& guilds() override { return *guilds_; }
  ChannelRepo& channels() override { return *channels_; }
  MessageRepo& messages() override { return *messages_; }
  MlsRepo& mls() override { return *mls_; }
  MiscRepo& misc() override { return *misc_; }
  BlockRepo& blocks() override { return *blocks_; }
  PersonalDataRepo& personal() override { return *personal_; }
  PasswordResetRepo& password_resets() { return *password_resets_; }

 private:
  // Must stay the first member: the repositories are built from it and, destroyed in reverse
  // order, go before it.
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<AccountRepo> accounts_;
  std::unique_ptr<GuildRepo> guilds_;
  std::unique_ptr<ChannelRepo> channels_;
  std::unique_ptr<MessageRepo> messages_;
  std::unique_ptr<MlsRepo> mls_;
  std::unique_ptr<MiscRepo> misc_;
  std::unique_ptr<BlockRepo> blocks_;
  std::unique_ptr<PasswordResetRepo> password_resets_;
  std::unique_ptr<PersonalDataRepo> personal_;
};

}  // namespace

// Every Storage is this one over some SQL backend; the reset codes are reached from it here so
// that only the operator's commands and the recovery route, which use them, depend on them.
PasswordResetRepo& password_resets(Storage& db) { return dynamic_cast<SqlStorage&>(db).password_resets(); }

std::unique_ptr<Storage> open_sql_storage(std::unique_ptr<sql::Database> db) {
  migrate(*db);
  return std::make_unique<SqlStorage>(std::move(db));
}

}  // namespace tarnholm::server
