#include "storage/password_resets.hpp"

#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlPasswordResets final : public PasswordResetRepo {
 public:
  explicit SqlPasswordResets(sql::Database& db) : db_(db) {}

  void put(Id user, const std::string& hash, std::int64_t expires_at) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO password_resets(user_id, code_hash, expires_at) VALUES (?, ?, ?)"
          " ON CONFLICT (user_id) DO UPDATE SET code_hash = excluded.code_hash,"
          " expires_at = excluded.expires_at")
        .bind(1, user)
        .bind(2, hash)
        .bind(3, expires_at)
        .run();
  }

  bool use(Id user, const std::string& hash, std::int64_t now) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM password_resets WHERE user_id = ? AND code_hash = ? AND expires_at > ?")
        .bind(1, user)
        .bind(2, hash)
        .bind(3, now)
        .run();
    return cn->changes() == 1;
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<PasswordResetRepo> make_sql_password_resets(sql::Database& db) {
  return std::make_unique<SqlPasswordResets>(db);
}

}  // namespace tarnholm::server
