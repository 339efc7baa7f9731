#pragma once
// The operator's one-time password reset codes, kept as hashes with the time they lapse.
#include <cstdint>
#include <filesystem>
#include <string>

#include "storage.hpp"

namespace tarnholm::server {

class PasswordResetRepo {
 public:
  virtual ~PasswordResetRepo() = default;
  // The account's code (a hash), replacing any earlier one.
  virtual void put(Id user, const std::string& code_hash, std::int64_t expires_at) = 0;
  // Uses the code up when it is the account's and has not lapsed at `now`.
  virtual bool use(Id user, const std::string& code_hash, std::int64_t now) = 0;
};

// The reset codes of a database opened by open_sqlite_storage or open_postgres_storage.
PasswordResetRepo& password_resets(Storage& db);

// Copies a SQLite database that servers may be writing to into a new file, as one consistent
// snapshot (a single read transaction, which WAL lets writers work beside).
void snapshot_sqlite(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnholm::server
