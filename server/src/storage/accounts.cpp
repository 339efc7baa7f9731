/*
 * Keeps user accounts, login sessions, refresh tokens, recovery codes and login challenges in SQL
 * tables. Each override leases a connection for its own call, and writes that must stand or fall
 * together share a transaction that ends in commit(). Sessions are what gets revoked, while
 * refresh tokens belong to a session and are replaced one after another by rotate_refresh.
 * One-time items (recovery codes, TOTP steps, challenges) are spent by a conditional write, and
 * the count of changed rows tells the caller whether this very call spent them.
 */
#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlAccounts final : public AccountRepo {
 public:
  explicit SqlAccounts(sql::Database& db) : db_(db) {}

  // ---- accounts
  std::optional<Id> create_user(const std::string& username, const std::string& display_name,
                                const std::string& password_hash,
                                const Opt& preferred_language) override {
    auto cn = db_.lease();
    // A taken name (in any letter case) is a conflict, not an error.
    auto s = cn->q(
        "INSERT INTO users(username, display_name, password_hash, preferred_language,"
        " created_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING RETURNING id");
    s.bind(1, username).bind(2, display_name).bind(3, password_hash).bind(4, preferred_language);
    s.bind(5, now_ms());
    // RETURNING yields a row only when the insert took place, so no row means the conflict clause
    // skipped it.
    if (!s.step()) return std::nullopt;
    return s.i64(0);
  }

  // Steps the statement itself, so callers only bind and pass it on. Columns are read by position,
  // 0 to 10, so any change here must be made in kUserCols in the same order.
  static std::optional<User> read_user(sql::Stmt& s) {
    if (!s.step()) return std::nullopt;
    User u;
    u.id = s.i64(0);
    u.username = s.text(1);
    u.display_name = s.text(2);
    u.password_hash = s.text(3);
    u.avatar_url = s.opt_text(4);
    u.card_banner_url = s.opt_text(5);
    u.preferred_language = s.opt_text(6);
    u.totp_enabled = s.i64(7) != 0;
    u.totp_secret = s.text(8);
    u.totp_pending = s.text(9);
    u.deleted = s.i64(10) != 0;
    return u;
  }
  static constexpr const char* kUserCols =
      "SELECT id, username, display_name, password_hash, avatar_url, card_banner_url,"
      " preferred_language, totp_enabled, totp_secret, totp_pending, deleted FROM users ";

  std::optional<User> user_by_id(Id id) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kUserCols) + "WHERE id = ?");
    s.bind(1, id);
    return read_user(s);
  }
  // pick() gives the second text on PostgreSQL, where both sides are lowered; the first leaves
  // letter case to the column's own comparison.
  std::optional<User> user_by_name(const std::string& username) override {
    auto cn = db_.lease();
    // Names are unique whatever their letter case.
    auto s = cn->q(std::string(kUserCols) +
                   cn->pick("WHERE username = ?", "WHERE lower(username) = lower(?)"));
    s.bind(1, username);
    return read_user(s);
  }

  // One statement serves any mix of changed and unchanged fields. The later parameters are
  // numbered because each value is both tested and stored but bound only once. An avatar_url of ''
  // becomes NULL, while display_name has just the COALESCE, so a text given for it is stored as it
  // is.
  void update_profile(Id user, const Opt& display_name, const Opt& avatar_url,
                      const Opt& card_banner_url, const Opt& preferred_language) override {
    auto cn = db_.lease();
    // A null leaves the field as it is; an empty text clears it.
    cn->q("UPDATE users SET display_name = COALESCE(?, display_name),"
          " avatar_url = CASE WHEN ?2 IS NULL THEN avatar_url WHEN ?2 = '' THEN NULL ELSE ?2 END,"
          " card_banner_url = CASE WHEN ?3 IS NULL THEN card_banner_url WHEN ?3 = '' THEN NULL"
          " ELSE ?3 END,"
          " preferred_language = CASE WHEN ?4 IS NULL THEN preferred_language WHEN ?4 = ''"
          " THEN NULL ELSE ?4 END WHERE id = ?5")
        .bind(1, display_name)
        .bind(2, avatar_url)
        .bind(3, card_banner_url)
        .bind(4, preferred_language)
        .bind(5, user)
        .run();
  }

  // The new hash and the end of the user's other sessions are committed together, so no old login
  // outlives the password change. The session keep is spared; an id that matches none of the
  // user's sessions ends them all.
  void set_password(Id user, const std::string& hash, Id keep) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE users SET password_hash = ? WHERE id = ?").bind(1, hash).bind(2, user).run();
    cn->q("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?").bind(1, user).bind(2, keep).run();
    tx.commit();
  }

  // Touches only the pending secret, so TOTP that is already on keeps its current secret until
  // enable_totp replaces it.
  void set_totp_pending(Id user, const std::string& secret) override {
    auto cn = db_.lease();
    cn->q("UPDATE users SET totp_pending = ? WHERE id = ?").bind(1, secret).bind(2, user).run();
  }

  // The secret is the one the caller passes, not one read back from totp_pending. Flag, secret and
  // codes change in one transaction, so nobody sees the new secret beside the old recovery codes.
  void enable_totp(Id user, const std::string& secret,
                   const std::vector<std::string>& hashes) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE users SET totp_enabled = 1, totp_secret = ?, totp_pending = '' WHERE id = ?")
        .bind(1, secret)
        .bind(2, user)
        .run();
    put_codes(*cn, user, hashes);
    tx.commit();
  }

  // Replaces the whole set: an empty list leaves the user without codes. It opens no transaction,
  // so callers must hold one, or a failure between the delete and the inserts would lose codes.
  static void put_codes(sql::Conn& cn, Id user, const std::vector<std::string>& hashes) {
    cn.q("DELETE FROM recovery_codes WHERE user_id = ?").bind(1, user).run();
    for (const auto& h : hashes) {
      cn.q("INSERT INTO recovery_codes(user_id, code_hash) VALUES (?, ?) ON CONFLICT DO NOTHING")
          .bind(1, user)
          .bind(2, h)
          .run();
    }
  }

  void disable_totp(Id user) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE users SET totp_enabled = 0, totp_secret = '', totp_pending = '' WHERE id = ?")
        .bind(1, user)
        .run();
    cn->q("DELETE FROM recovery_codes WHERE user_id = ?").bind(1, user).run();
    tx.commit();
  }

  void replace_recovery_codes(Id user, const std::vector<std::string>& hashes) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    put_codes(*cn, user, hashes);
    tx.commit();
  }

  // The delete is check and spending in one: of two calls with the same code, only one finds the
  // row and gets true.
  bool use_recovery_code(Id user, const std::string& hash) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM recovery_codes WHERE user_id = ? AND code_hash = ?")
        .bind(1, user)
        .bind(2, hash)
        .run();
    return cn->changes() == 1;
  }

  // Accepts a step only if it is later than the last one taken. With totp_last_step at 100, step
  // 101 is stored and gives true; a second 101, or a late 100, changes no row and gives false.
  bool consume_totp_step(Id user, std::int64_t step) override {
    auto cn = db_.lease();
    cn->q("UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?")
        .bind(1, step)
        .bind(2, user)
        .bind(3, step)
        .run();
    return cn->changes() == 1;
  }

  // ---- sessions
  Id create_session(Id user, const std::string& refresh_hash, std::int64_t expires_at,
                    const std::string& device, const std::string& address) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    Id sid = 0;
    {
      // ?2 is used twice so that created_at and last_used_at start equal; the plain ? after it
      // continues with 3, which is why device is bound as 3 and address as 4.
      auto s = cn->q(
          "INSERT INTO sessions(user_id, created_at, last_used_at, device, address) VALUES (?, ?, ?2, ?, ?)"
          " RETURNING id");
      s.bind(1, user).bind(2, now_ms()).bind(3, device).bind(4, address);
      s.step();
      sid = s.i64(0);
    }
    // The token row needs the session id returned above. The shared transaction keeps a failed
    // insert here from leaving a session that has no token.
    cn->q("INSERT INTO refresh_tokens(hash, session_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, refresh_hash)
        .bind(2, sid)
        .bind(3, expires_at)
        .run();
    tx.commit();
    return sid;
  }

  RefreshOutcome rotate_refresh(const std::string& old_hash, const std::string& new_hash,
                                std::int64_t new_expires_at, const std::string& address) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    // The row stays locked until the end, so of two processes rotating one token at once the
    // second sees it rotated.
    auto s = cn->q(std::string(
                       "SELECT r.session_id, r.rotated, r.expires_at, s.user_id, s.revoked"
                       " FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id"
                       " WHERE r.hash = ?") +
                   cn->pick("", " FOR UPDATE"));
    s.bind(1, old_hash);
    RefreshOutcome out;
    // For an unknown hash the outcome goes back as constructed, with no session or user filled in.
    if (!s.step()) return out;
    out.session = s.i64(0);
    bool rotated = s.i64(1) != 0;
    std::int64_t expires = s.i64(2);
    out.user = s.i64(3);
    bool revoked = s.i64(4) != 0;
    const Id session = out.session;
    // Tested before revoked and expiry, so a reused token is reported as reused even if its
    // session has already ended.
    if (rotated) {
      // A rotated token coming back means two holders: end the session for both.
      cn->q("UPDATE sessions SET revoked = 1 WHERE id = ?").bind(1, session).run();
      // The token is refused, yet this commit is needed: without it the revoking would be lost.
      tx.commit();
      out.result = RefreshResult::reused;
      return out;
    }
    if (revoked) return out;
    if (expires < now_ms()) {
      out.result = RefreshResult::expired;
      return out;
    }
    // The old row is marked and kept, because its later return can only be recognised as reuse
    // while the row exists.
    cn->q("UPDATE refresh_tokens SET rotated = 1 WHERE hash = ?").bind(1, old_hash).run();
    cn->q("INSERT INTO refresh_tokens(hash, session_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, new_hash)
        .bind(2, session)
        .bind(3, new_expires_at)
        .run();
    cn->q("UPDATE sessions SET last_used_at = ?, address = ? WHERE id = ?")
        .bind(1, now_ms())
        .bind(2, address)
        .bind(3, session)
        .run();
    tx.commit();
    out.result = RefreshResult::ok;
    return out;
  }

  bool session_active(Id session, Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT 1 FROM sessions WHERE id = ? AND user_id = ? AND revoked = 0");
    s.bind(1, session).bind(2, user);
    return s.step();
  }

  // Lists only sessions that can still be refreshed: not revoked, and with a token that is neither
  // rotated nor expired. The id breaks ties so that the limit cuts at a stable place.
  std::vector<SessionRec> sessions_of(Id user, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT s.id, s.device, s.address, s.created_at, s.last_used_at FROM sessions s"
        " WHERE s.user_id = ? AND s.revoked = 0 AND EXISTS (SELECT 1 FROM refresh_tokens r"
        " WHERE r.session_id = s.id AND r.rotated = 0 AND r.expires_at >= ?)"
        " ORDER BY s.last_used_at DESC, s.id DESC LIMIT ?");
    s.bind(1, user).bind(2, now_ms()).bind(3, static_cast<std::int64_t>(limit));
    std::vector<SessionRec> out;
    while (s.step()) {
      out.push_back({s.i64(0), s.text(1), s.text(2), s.i64(3), s.i64(4)});
    }
    return out;
  }

  // Works with a rotated or expired token too, since only the session's revoked flag is tested.
  // The pair is user first, then session; nothing is returned if the session had already ended.
  std::optional<std::pair<Id, Id>> end_session_by_refresh(const std::string& refresh_hash) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "UPDATE sessions SET revoked = 1 WHERE revoked = 0 AND id = (SELECT session_id FROM"
        " refresh_tokens WHERE hash = ?) RETURNING user_id, id");
    s.bind(1, refresh_hash);
    if (!s.step()) return std::nullopt;
    return std::pair<Id, Id>{s.i64(0), s.i64(1)};
  }

  // The user is part of the condition, so an id of somebody else's session changes nothing and
  // gives false.
  bool end_session(Id user, Id session) override {
    auto cn = db_.lease();
    cn->q("UPDATE sessions SET revoked = 1 WHERE id = ? AND user_id = ? AND revoked = 0")
        .bind(1, session)
        .bind(2, user)
        .run();
    return cn->changes() == 1;
  }

  void end_sessions(Id user, Id keep) override {
    auto cn = db_.lease();
    cn->q("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ? AND revoked = 0")
        .bind(1, user)
        .bind(2, keep)
        .run();
  }

  // Each new challenge first clears out the expired ones of all users, which keeps the table from
  // growing.
  void create_challenge(const std::string& hash, Id user, std::int64_t expires_at) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM login_challenges WHERE expires_at < ?").bind(1, now_ms()).run();
    cn->q("INSERT INTO login_challenges(hash, user_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, hash)
        .bind(2, user)
        .bind(3, expires_at)
        .run();
  }

  // Failures 0 to 4 still pass; after the fifth challenge_failed the challenge finds no user, even
  // before it expires.
  std::optional<Id> challenge_user(const std::string& hash) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT user_id FROM login_challenges WHERE hash = ? AND used = 0 AND expires_at >= ?"
        " AND failures < 5");
    s.bind(1, hash).bind(2, now_ms());
    if (!s.step()) return std::nullopt;
    return s.i64(0);
  }

  void challenge_failed(const std::string& hash) override {
    auto cn = db_.lease();
    cn->q("UPDATE login_challenges SET failures = failures + 1 WHERE hash = ?").bind(1, hash).run();
  }

  // Only the used flag is tested here, so that one of two simultaneous calls wins. Expiry and the
  // failure limit are challenge_user's part, which has to be asked first.
  bool consume_challenge(const std::string& hash) override {
    auto cn = db_.lease();
    cn->q("UPDATE login_challenges SET used = 1 WHERE hash = ? AND used = 0").bind(1, hash).run();
    return cn->changes() == 1;
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<AccountRepo> make_sql_accounts(sql::Database& db) { return std::make_unique<SqlAccounts>(db); }

}  // namespace tarnholm::server
