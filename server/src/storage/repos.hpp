#pragma once
// The repositories as written against the SQL surface; every backend shares them.
#include <memory>

#include "storage.hpp"
#include "storage/sql.hpp"

namespace tarnholm::server {

std::unique_ptr<AccountRepo> make_sql_accounts(sql::Database& db);
std::unique_ptr<GuildRepo> make_sql_guilds(sql::Database& db);
std::unique_ptr<ChannelRepo> make_sql_channels(sql::Database& db);
std::unique_ptr<MessageRepo> make_sql_messages(sql::Database& db);
std::unique_ptr<MlsRepo> make_sql_mls(sql::Database& db);
std::unique_ptr<MiscRepo> make_sql_misc(sql::Database& db);
std::unique_ptr<BlockRepo> make_sql_blocks(sql::Database& db);
std::unique_ptr<PersonalDataRepo> make_sql_personal_data(sql::Database& db);

// Migrates the database and puts the repositories over it.
std::unique_ptr<Storage> open_sql_storage(std::unique_ptr<sql::Database> db);

// Brings the schema up to this server's version inside transactions; refuses a newer schema.
void migrate(sql::Database& db);
// The schema version this server writes.
std::int64_t schema_version();

inline std::vector<Id> ids_of(sql::Stmt&& s) {
  std::vector<Id> out;
  while (s.step()) out.push_back(s.i64(0));
  return out;
}

// The id an `INSERT ... RETURNING id` made.
inline Id returned_id(sql::Stmt& s) {
  if (!s.step()) throw std::runtime_error("database: the insert returned no id");
  return s.i64(0);
}
inline Id returned_id(sql::Stmt&& s) { return returned_id(s); }

// Ids of a page as a JSON array, for `IN (...)` lists bound as one parameter.
std::string json_ids(const std::vector<Id>& ids);
// A subquery over the ids of such a list, in the connection's dialect.
const char* ids_in(const sql::Conn& c);

}  // namespace tarnholm::server
