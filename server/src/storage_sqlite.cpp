#include <chrono>
#include <ctime>
#include <mutex>

#include "sqlite_db.hpp"
#include "storage.hpp"

namespace tarnholm::server {

// Wall-clock milliseconds since the Unix epoch. The created_at, expires_at and last_sent_at
// columns use this unit, so compare them only with values from here.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits the milliseconds into whole seconds for the calendar part and a three-digit remainder, in
// UTC. 1700000000123 gives 1700000000 seconds and 123, hence "2023-11-14T22:13:20.123Z".
std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The reentrant form fills a local tm, so concurrent callers do not share a static buffer.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so whoever uses a Db must
// serialise the calls; SqliteStorage does so with its mutex. The file is created if it does not
// exist.
Db::Db(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the error text. The message has to be
    // copied before the handle is closed, and a null handle means that not even the handle could
    // be allocated.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // The destructor does not run when a constructor throws, so the handle is closed by hand.
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + file.string() + ": " + msg);
  }
  // If another connection holds a lock on the file, statements wait up to five seconds before they
  // report busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with synchronous=NORMAL: a committed transaction survives the process being killed; only
  // a power cut can take back the last few.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  // SQLite leaves foreign key enforcement off by default and sets it per connection. Without this
  // line the ON DELETE CASCADE and SET NULL rules in the schema would do nothing, and
  // delete_server, delete_role or remove_member would leave orphan rows behind.
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  // Statements must be finalized before the close: sqlite3_close refuses with SQLITE_BUSY while
  // prepared statements are outstanding.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Prepares each distinct SQL text once and then hands out the same sqlite3_stmt again. Two Stmt
// objects alive at once for the same text would therefore share one cursor and one set of
// bindings. Values belong in bound parameters, not in the text, or each new value would add an
// entry to the cache.
Stmt Db::q(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_) + " in " + sql);
    }
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(db_, it->second);
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The error text belongs to SQLite, so it is copied before sqlite3_free releases it.
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("database: " + msg);
  }
}

namespace {

// Each entry moves the schema one version up; entries are never edited once released.
const char* const kMigrations[] = {
    R"SQL(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  avatar_url TEXT, card_banner_url TEXT, preferred_language TEXT,
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_pending TEXT NOT NULL DEFAULT '',
  totp_last_step INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE recovery_codes (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  PRIMARY KEY (user_id, code_hash)
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE refresh_tokens (
  hash TEXT PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  rotated INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL
);
CREATE INDEX refresh_by_session ON refresh_tokens(session_id);
CREATE TABLE login_challenges (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE servers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  icon_url TEXT, banner_url TEXT, chat_bg_url TEXT,
  ticket_log_channel_id INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE members (
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  nickname TEXT,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
CREATE INDEX members_by_user ON members(user_id);
CREATE TABLE bans (
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  banned_by INTEGER,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
CREATE TABLE roles (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  permissions INTEGER NOT NULL DEFAULT 0,
  color INTEGER,
  hoist INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  is_everyone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX roles_by_server ON roles(server_id);
CREATE TABLE member_roles (
  server_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (server_id, user_id, role_id),
  FOREIGN KEY (server_id, user_id) REFERENCES members(server_id, user_id) ON DELETE CASCADE
);
CREATE TABLE categories (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  server_id INTEGER REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'text',
  announcement INTEGER NOT NULL DEFAULT 0,
  e2ee INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL
);
CREATE INDEX channels_by_server ON channels(server_id);
CREATE TABLE channel_roles (
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (channel_id, role_id)
);
CREATE TABLE category_roles (
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (category_id, role_id)
);
CREATE TABLE overrides (
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL,
  target_id INTEGER NOT NULL,
  allow INTEGER NOT NULL DEFAULT 0,
  deny INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (channel_id, target_type, target_id)
);
CREATE TABLE dm_members (
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX dm_by_user ON dm_members(user_id);
CREATE TABLE invites (
  code TEXT PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  creator_id INTEGER NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0,
  max_uses INTEGER NOT NULL DEFAULT 0,
  uses INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE emoji (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  UNIQUE (server_id, name)
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  creator_id INTEGER NOT NULL,
  title TEXT NOT NULL, kind TEXT NOT NULL, starts_at TEXT NOT NULL, description TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE event_signups (
  event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status TEXT NOT NULL, role_slot TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (event_id, user_id)
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  author_id INTEGER NOT NULL,
  body TEXT NOT NULL,
  ciphertext TEXT,
  reply_to INTEGER,
  thread_root INTEGER,
  event_id INTEGER,
  attachments TEXT NOT NULL DEFAULT '[]',
  embeds TEXT NOT NULL DEFAULT '[]',
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  edited_at INTEGER
);
CREATE INDEX messages_by_channel ON messages(channel_id, thread_root, id);
CREATE INDEX messages_by_root ON messages(thread_root) WHERE thread_root IS NOT NULL;
CREATE TABLE reactions (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  emoji TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (message_id, emoji, user_id)
);
CREATE VIRTUAL TABLE messages_fts USING fts5(body, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER messages_au AFTER UPDATE OF body ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, body) VALUES ('delete', old.id, old.body);
  INSERT INTO messages_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TABLE tickets (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  subject TEXT NOT NULL, body TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  opener_id INTEGER NOT NULL,
  claimed_by INTEGER, resolution TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (server_id, number)
);
CREATE TABLE key_packages (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  data BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX key_packages_by_user ON key_packages(user_id, id);
CREATE TABLE mls_deliveries (
  id INTEGER PRIMARY KEY,
  recipient_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  channel_id INTEGER NOT NULL,
  sender_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  data BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_sent_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX deliveries_by_recipient ON mls_deliveries(recipient_id, id);
CREATE TABLE mls_backups (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  data BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE uploads (
  stored_name TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  original_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  inline_image INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
)SQL",
};

// Drains a statement whose first column is an id. It takes the statement as an rvalue because the
// caller has no further use for it once the rows are consumed.
std::vector<Id> ids_of(Stmt&& s) {
  std::vector<Id> out;
  while (s.step()) out.push_back(s.i64(0));
  return out;
}

// Shared by the message readers, which append their own WHERE clause; the trailing space is needed
// for that. read_messages picks columns by index, so the order here and there must change
// together. The LEFT JOINs keep a message in the result when its author or the message it replies
// to no longer exists. The inner count gives the number of replies in the thread that the message
// starts.
const char* kMessageSelect =
    "SELECT m.id, m.channel_id, m.author_id, COALESCE(u.display_name, ''), m.body, m.created_at,"
    " m.ciphertext, m.pinned, m.reply_to, m.thread_root, m.event_id, m.attachments, m.embeds,"
    " m.edited_at, ru.display_name, r.body,"
    " (SELECT count(*) FROM messages t WHERE t.thread_root = m.id)"
    " FROM messages m LEFT JOIN users u ON u.id = m.author_id"
    " LEFT JOIN messages r ON r.id = m.reply_to LEFT JOIN users ru ON ru.id = r.author_id ";

// Cuts text to at most max_bytes without splitting a UTF-8 character, then appends an ellipsis, so
// the result can be three bytes longer than the limit. Continuation bytes have the top bits 10,
// and the loop steps back while the first dropped byte is one. With "aé" (three bytes) and a limit
// of 2, the byte at index 2 is a continuation byte, so the cut moves to 1 and the result is "a…".
std::string utf8_prefix(const std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "…";
}

// The storage behind open_sqlite_storage. Overrides of the interface take mu_ themselves, and
// std::mutex is not recursive, so an override must not call another override. The helpers such as
// read_user, put_codes, fill_channel_roles and read_messages do not lock; they expect the caller
// to hold the mutex already.
class SqliteStorage final : public Storage {
 public:
  // db_ is initialised before the body runs, so migrate works on an open connection. An exception
  // from either step leaves no storage object behind.
  explicit SqliteStorage(const std::filesystem::path& file) : db_(file) { migrate(); }

  // Uses SQLite's user_version number as the schema version. Entry v of kMigrations leads from
  // version v to v + 1, so a fresh file at 0 starts with entry 0 and ends at the array's length. A
  // file that is already at the target runs nothing.
  void migrate() {
    std::int64_t version = 0;
    {
      // The inner block ends this statement's life before the migration scripts start to change
      // the schema.
      auto s = db_.q("PRAGMA user_version");
      if (s.step()) version = s.i64(0);
    }
    const std::int64_t target = std::size(kMigrations);
    // A file with a higher version may have tables this code does not understand, so opening it is
    // refused rather than attempted.
    if (version > target) {
      throw std::runtime_error("the database was made by a newer server (schema " +
                               std::to_string(version) + ")");
    }
    for (auto v = version; v < target; ++v) {
      // One transaction per step, so the tables and the version number change together. If a later
      // step fails, the steps committed before it stay, and the next start resumes from there.
      Tx tx(db_);
      db_.exec(kMigrations[v]);
      db_.exec("PRAGMA user_version=" + std::to_string(v + 1));
      tx.commit();
    }
  }

  // ---- accounts
  std::optional<Id> create_user(const std::string& username, const std::string& display_name,
                                const std::string& password_hash,
                                const Opt& preferred_language) override {
    // The lookup and the insert run under one lock, so no other thread using this storage can take
    // the name between them. The username column is declared COLLATE NOCASE, so "Ann" and "ann"
    // count as the same name and the second one gets nullopt.
    std::lock_guard lock(mu_);
    {
      auto s = db_.q("SELECT 1 FROM users WHERE username = ?");
      s.bind(1, username);
      if (s.step()) return std::nullopt;
    }
    db_.q("INSERT INTO users(username, display_name, password_hash, preferred_language,"
          " created_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, username)
        .bind(2, display_name)
        .bind(3, password_hash)
        .bind(4, preferred_language)
        .bind(5, now_ms())
        .run();
    return db_.last_id();
  }

  // Steps the statement itself and returns nullopt when there is no row, so callers pass a bound
  // statement that has not been stepped. The column indexes follow kUserCols.
  std::optional<User> read_user(Stmt& s) {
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
    return u;
  }
  // Column order is a contract with read_user: a new column goes at the end here and gets the next
  // index there.
  static constexpr const char* kUserCols =
      "SELECT id, username, display_name, password_hash, avatar_url, card_banner_url,"
      " preferred_language, totp_enabled, totp_secret, totp_pending FROM users ";

  std::optional<User> user_by_id(Id id) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kUserCols) + "WHERE id = ?");
    s.bind(1, id);
    return read_user(s);
  }
  // The comparison uses the column's NOCASE collation, so ASCII letter case in the argument does
  // not matter.
  std::optional<User> user_by_name(const std::string& username) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kUserCols) + "WHERE username = ?");
    s.bind(1, username);
    return read_user(s);
  }

  void update_profile(Id user, const Opt& display_name, const Opt& avatar_url,
                      const Opt& card_banner_url, const Opt& preferred_language) override {
    // The numbered parameters let one bound value appear several times in the statement; the first
    // plain ? has number 1. For avatar_url, null keeps the old value, '' stores NULL and other
    // text is stored as given. display_name has only the null rule, through COALESCE.
    std::lock_guard lock(mu_);
    // A null leaves the field as it is; an empty text clears it.
    db_.q("UPDATE users SET display_name = COALESCE(?, display_name),"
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

  // Changing the hash and revoking the sessions is one transaction. It covers each session of the
  // user, including the one that asked for the change: session_active then returns false and
  // rotate_refresh stops handing out tokens, so a new login is needed.
  void set_password(Id user, const std::string& hash) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("UPDATE users SET password_hash = ? WHERE id = ?").bind(1, hash).bind(2, user).run();
    db_.q("UPDATE sessions SET revoked = 1 WHERE user_id = ?").bind(1, user).run();
    tx.commit();
  }

  // The pending secret has its own column, so starting an enrolment touches neither the active
  // secret nor the enabled flag. enable_totp and disable_totp both clear it.
  void set_totp_pending(Id user, const std::string& secret) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE users SET totp_pending = ? WHERE id = ?").bind(1, secret).bind(2, user).run();
  }

  // Stores the secret passed by the caller, not the pending column, and swaps in a new set of
  // recovery codes in the same transaction. totp_last_step is left alone, so a step that was
  // consumed earlier stays consumed.
  void enable_totp(Id user, const std::string& secret,
                   const std::vector<std::string>& hashes) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("UPDATE users SET totp_enabled = 1, totp_secret = ?, totp_pending = '' WHERE id = ?")
        .bind(1, secret)
        .bind(2, user)
        .run();
    put_codes(user, hashes);
    tx.commit();
  }

  // Replaces the whole set: old codes go first, and an empty list leaves the user with none.
  // Callers hold the mutex and an open transaction, so a failure halfway cannot commit a partial
  // set. A hash that appears twice is stored once because of the primary key.
  void put_codes(Id user, const std::vector<std::string>& hashes) {
    db_.q("DELETE FROM recovery_codes WHERE user_id = ?").bind(1, user).run();
    for (const auto& h : hashes) {
      db_.q("INSERT OR IGNORE INTO recovery_codes(user_id, code_hash) VALUES (?, ?)")
          .bind(1, user)
          .bind(2, h)
          .run();
    }
  }

  // Clears both secrets and the recovery codes together, so no code outlives the feature it
  // belongs to.
  void disable_totp(Id user) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("UPDATE users SET totp_enabled = 0, totp_secret = '', totp_pending = '' WHERE id = ?")
        .bind(1, user)
        .run();
    db_.q("DELETE FROM recovery_codes WHERE user_id = ?").bind(1, user).run();
    tx.commit();
  }

  void replace_recovery_codes(Id user, const std::vector<std::string>& hashes) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    put_codes(user, hashes);
    tx.commit();
  }

  // The DELETE is both the test and the use of the code. One removed row means the code was valid;
  // a second call with the same hash removes nothing and returns false.
  bool use_recovery_code(Id user, const std::string& hash) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM recovery_codes WHERE user_id = ? AND code_hash = ?")
        .bind(1, user)
        .bind(2, hash)
        .run();
    return db_.changes() == 1;
  }

  // Accepts a step only if it is greater than the last accepted one, and records it in the same
  // UPDATE. With 100 stored, step 101 returns true and becomes the new mark; 101 again or 100
  // changes no row and returns false. An unknown user gives false too.
  bool consume_totp_step(Id user, std::int64_t step) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?")
        .bind(1, step)
        .bind(2, user)
        .bind(3, step)
        .run();
    return db_.changes() == 1;
  }

  // Joins members to itself on the server, so a server counts when both users have a row for it.
  std::int64_t mutual_servers(Id a, Id b) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT count(*) FROM members x JOIN members y ON x.server_id = y.server_id"
        " WHERE x.user_id = ? AND y.user_id = ?");
    s.bind(1, a).bind(2, b);
    return s.step() ? s.i64(0) : 0;
  }

  // ---- sessions
  Id create_session(Id user, const std::string& refresh_hash, std::int64_t expires_at) override {
    // The session and its first refresh token are written in one transaction, so a session without
    // a token cannot be left behind.
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("INSERT INTO sessions(user_id, created_at) VALUES (?, ?)")
        .bind(1, user)
        .bind(2, now_ms())
        .run();
    // The id must be read before the next insert, since that one moves SQLite's last inserted
    // rowid.
    Id sid = db_.last_id();
    db_.q("INSERT INTO refresh_tokens(hash, session_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, refresh_hash)
        .bind(2, sid)
        .bind(3, expires_at)
        .run();
    tx.commit();
    return sid;
  }

  // Exchanges a refresh token for a new one in the same session. The old row stays with rotated =
  // 1, which is how a second use is recognised later. user and session are assigned as soon as the
  // hash is found, whatever the result, and stay untouched when it is not found. Apart from the
  // reuse case, the early returns come before anything has been written.
  RefreshResult rotate_refresh(const std::string& old_hash, const std::string& new_hash,
                               std::int64_t new_expires_at, Id& user, Id& session) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    auto s = db_.q(
        "SELECT r.session_id, r.rotated, r.expires_at, s.user_id, s.revoked FROM refresh_tokens r"
        " JOIN sessions s ON s.id = r.session_id WHERE r.hash = ?");
    s.bind(1, old_hash);
    if (!s.step()) return RefreshResult::unknown;
    session = s.i64(0);
    bool rotated = s.i64(1) != 0;
    std::int64_t expires = s.i64(2);
    user = s.i64(3);
    bool revoked = s.i64(4) != 0;
    // Tested before revocation and expiry, so a reused token is reported as reused even if its
    // session has ended or its time has run out.
    if (rotated) {
      // A rotated token coming back means two holders: end the session for both.
      db_.q("UPDATE sessions SET revoked = 1 WHERE id = ?").bind(1, session).run();
      // The revocation has to be committed here, because this path returns before the commit at
      // the end.
      tx.commit();
      return RefreshResult::reused;
    }
    // A token of a revoked session gets the same answer as a hash that does not exist.
    if (revoked) return RefreshResult::unknown;
    // A token is still accepted in the very millisecond of its expiry; only a later time is
    // expired.
    if (expires < now_ms()) return RefreshResult::expired;
    db_.q("UPDATE refresh_tokens SET rotated = 1 WHERE hash = ?").bind(1, old_hash).run();
    db_.q("INSERT INTO refresh_tokens(hash, session_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, new_hash)
        .bind(2, session)
        .bind(3, new_expires_at)
        .run();
    tx.commit();
    return RefreshResult::ok;
  }

  // Needs the session to exist, to belong to this user and not to be revoked. A session row
  // carries no expiry of its own; that lives in refresh_tokens.
  bool session_active(Id session, Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT 1 FROM sessions WHERE id = ? AND user_id = ? AND revoked = 0");
    s.bind(1, session).bind(2, user);
    return s.step();
  }

  void create_challenge(const std::string& hash, Id user, std::int64_t expires_at) override {
    std::lock_guard lock(mu_);
    // Expired challenges are swept whenever a new one is created, which keeps the table small
    // without a background job. The strict comparison matches challenge_user, which still accepts
    // a challenge in its last millisecond.
    db_.q("DELETE FROM login_challenges WHERE expires_at < ?").bind(1, now_ms()).run();
    db_.q("INSERT INTO login_challenges(hash, user_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, hash)
        .bind(2, user)
        .bind(3, expires_at)
        .run();
  }

  // Looks the challenge up without using it up. It must be unused, unexpired and have fewer than
  // five failures: after the fourth challenge_failed it is still found, after the fifth it is not.
  // consume_challenge ends it once the login succeeds.
  std::optional<Id> challenge_user(const std::string& hash) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT user_id FROM login_challenges WHERE hash = ? AND used = 0 AND expires_at >= ?"
        " AND failures < 5");
    s.bind(1, hash).bind(2, now_ms());
    if (!s.step()) return std::nullopt;
    return s.i64(0);
  }

  // Raises the counter that challenge_user checks. An unknown hash matches no row and has no
  // effect.
  void challenge_failed(const std::string& hash) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE login_challenges SET failures = failures + 1 WHERE hash = ?").bind(1, hash).run();
  }

  // Flips used from 0 to 1, so of several calls with the same hash one gets true and the others
  // false. Expiry and the failure limit are tested in challenge_user, which therefore comes first.
  bool consume_challenge(const std::string& hash) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE login_challenges SET used = 1 WHERE hash = ? AND used = 0").bind(1, hash).run();
    return db_.changes() == 1;
  }

  // ---- servers
  ServerRec create_server(const std::string& name, Id owner) override {
    // A new server is created with what it needs to be usable: the owner as a member, the
    // @everyone role, a text channel and a voice channel. One transaction covers them, so a
    // half-built server is not committed.
    std::lock_guard lock(mu_);
    Tx tx(db_);
    auto now = now_ms();
    db_.q("INSERT INTO servers(name, owner_id, created_at) VALUES (?, ?, ?)")
        .bind(1, name)
        .bind(2, owner)
        .bind(3, now)
        .run();
    // Kept in a variable because the inserts below change the last inserted rowid.
    Id sid = db_.last_id();
    db_.q("INSERT INTO members(server_id, user_id, joined_at) VALUES (?, ?, ?)")
        .bind(1, sid)
        .bind(2, owner)
        .bind(3, now)
        .run();
    // The @everyone role sits at position 0 with no permissions set. create_role puts new roles at
    // position 1 and shifts the others, so they land above it.
    db_.q("INSERT INTO roles(server_id, name, permissions, position, is_everyone)"
          " VALUES (?, '@everyone', 0, 0, 1)")
        .bind(1, sid)
        .run();
    db_.q("INSERT INTO channels(server_id, name, kind, position) VALUES (?, 'general', 'text', 0)")
        .bind(1, sid)
        .run();
    db_.q("INSERT INTO channels(server_id, name, kind, position) VALUES (?, 'Voice', 'voice', 1)")
        .bind(1, sid)
        .run();
    tx.commit();
    // The record is built from the inputs instead of being read back; the optional fields keep
    // their defaults, as the new row has NULL there.
    ServerRec s;
    s.id = sid;
    s.name = name;
    s.owner_id = owner;
    return s;
  }

  // Reads the current row and does not step. Both server and servers_of list their columns in this
  // order.
  static ServerRec read_server(Stmt& s) {
    ServerRec r;
    r.id = s.i64(0);
    r.name = s.text(1);
    r.owner_id = s.i64(2);
    r.icon_url = s.opt_text(3);
    r.banner_url = s.opt_text(4);
    r.chat_bg_url = s.opt_text(5);
    r.ticket_log_channel_id = s.opt_i64(6);
    return r;
  }

  std::optional<ServerRec> server(Id id) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT id, name, owner_id, icon_url, banner_url, chat_bg_url, ticket_log_channel_id"
        " FROM servers WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_server(s);
  }

  // Servers come in the order the user joined them, with the id settling ties.
  std::vector<ServerRec> servers_of(Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT s.id, s.name, s.owner_id, s.icon_url, s.banner_url, s.chat_bg_url,"
        " s.ticket_log_channel_id FROM servers s JOIN members m ON m.server_id = s.id"
        " WHERE m.user_id = ? ORDER BY m.joined_at, s.id");
    s.bind(1, user);
    std::vector<ServerRec> out;
    while (s.step()) out.push_back(read_server(s));
    return out;
  }

  // Writes all the listed columns, so an empty optional clears what was stored. Start from a
  // complete record, such as one returned by server, and change fields in it. owner_id is not
  // written.
  void update_server(const ServerRec& r) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE servers SET name = ?, icon_url = ?, banner_url = ?, chat_bg_url = ?,"
          " ticket_log_channel_id = ? WHERE id = ?")
        .bind(1, r.name)
        .bind(2, r.icon_url)
        .bind(3, r.banner_url)
        .bind(4, r.chat_bg_url)
        .bind(5, r.ticket_log_channel_id)
        .bind(6, r.id)
        .run();
  }

  // One DELETE is enough because the tables that belong to a server reference it with ON DELETE
  // CASCADE. Messages go with their channels, and their delete trigger takes them out of the
  // search index.
  void delete_server(Id id) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM servers WHERE id = ?").bind(1, id).run();
  }

  bool is_member(Id server, Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT 1 FROM members WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return s.step();
  }

  std::vector<Id> member_ids(Id server) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT user_id FROM members WHERE server_id = ?");
    s.bind(1, server);
    return ids_of(std::move(s));
  }

  // Uses two queries, one for the members and one for the roles of the whole server, and joins
  // them in memory instead of asking once per member.
  std::vector<MemberRec> members(Id server) override {
    std::lock_guard lock(mu_);
    std::vector<MemberRec> out;
    {
      auto s = db_.q(
          "SELECT u.id, u.username, u.display_name, m.nickname, u.avatar_url FROM members m"
          " JOIN users u ON u.id = m.user_id WHERE m.server_id = ? ORDER BY m.joined_at, u.id");
      s.bind(1, server);
      while (s.step()) {
        MemberRec m;
        m.user_id = s.i64(0);
        m.username = s.text(1);
        m.display_name = s.text(2);
        m.nickname = s.opt_text(3);
        m.avatar_url = s.opt_text(4);
        out.push_back(std::move(m));
      }
    }
    std::map<Id, MemberRec*> by_id;
    // The map points into out, so it is built only after out has its final size; a later push_back
    // could move the elements and leave the pointers dangling.
    for (auto& m : out) by_id[m.user_id] = &m;
    // Sorting by position puts each member's highest role first in role_ids.
    auto s = db_.q(
        "SELECT mr.user_id, mr.role_id FROM member_roles mr JOIN roles r ON r.id = mr.role_id"
        " WHERE mr.server_id = ? ORDER BY r.position DESC");
    s.bind(1, server);
    while (s.step()) {
      if (auto it = by_id.find(s.i64(0)); it != by_id.end()) it->second->role_ids.push_back(s.i64(1));
    }
    return out;
  }

  // Returns roles that were assigned explicitly. The @everyone role is missing for ordinary
  // members, because neither create_server nor join_invite writes a member_roles row for it.
  std::vector<Id> member_role_ids(Id server, Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT role_id FROM member_roles WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return ids_of(std::move(s));
  }

  // The member's role assignments disappear too, through the composite foreign key from
  // member_roles to members. Someone who joins again starts without roles.
  void remove_member(Id server, Id user) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM members WHERE server_id = ? AND user_id = ?")
        .bind(1, server)
        .bind(2, user)
        .run();
  }

  // Removes the membership and records the ban in one transaction, so the user is not left banned
  // but still a member. A user who is not a member can be banned as well; the DELETE then matches
  // nothing. Banning twice keeps the first row, with its original banned_by and time.
  void ban(Id server, Id user, Id by) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("DELETE FROM members WHERE server_id = ? AND user_id = ?")
        .bind(1, server)
        .bind(2, user)
        .run();
    db_.q("INSERT OR IGNORE INTO bans(server_id, user_id, banned_by, created_at)"
          " VALUES (?, ?, ?, ?)")
        .bind(1, server)
        .bind(2, user)
        .bind(3, by)
        .bind(4, now_ms())
        .run();
    tx.commit();
  }

  bool is_banned(Id server, Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT 1 FROM bans WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return s.step();
  }

  // Counts invites that can still be used. A zero in expires_at or max_uses means no limit, and an
  // invite with max_uses 5 drops out once uses reaches 5.
  std::int64_t invite_count(Id server) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT count(*) FROM invites WHERE server_id = ? AND (expires_at = 0 OR expires_at > ?)"
        " AND (max_uses = 0 OR uses < max_uses)");
    s.bind(1, server).bind(2, now_ms());
    return s.step() ? s.i64(0) : 0;
  }

  // uses is not listed and starts at the column default of 0; join_invite raises it.
  void create_invite(const InviteRec& i, Id creator) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO invites(code, server_id, creator_id, expires_at, max_uses)"
          " VALUES (?, ?, ?, ?, ?)")
        .bind(1, i.code)
        .bind(2, i.server_id)
        .bind(3, creator)
        .bind(4, i.expires_at)
        .bind(5, i.max_uses)
        .run();
  }

  // The checks run in a fixed order: unknown code, existing member, ban, expiry, use limit. A
  // member who opens an expired invite is therefore told already_member, not expired. server is
  // set for each result except not_found. The checks only read, so their early returns leave the
  // database unchanged.
  JoinResult join_invite(const std::string& code, Id user, Id& server) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    auto s = db_.q("SELECT server_id, expires_at, max_uses, uses FROM invites WHERE code = ?");
    s.bind(1, code);
    if (!s.step()) return JoinResult::not_found;
    server = s.i64(0);
    auto expires = s.i64(1), max_uses = s.i64(2), uses = s.i64(3);
    {
      auto m = db_.q("SELECT 1 FROM members WHERE server_id = ? AND user_id = ?");
      m.bind(1, server).bind(2, user);
      if (m.step()) return JoinResult::already_member;
    }
    {
      auto b = db_.q("SELECT 1 FROM bans WHERE server_id = ? AND user_id = ?");
      b.bind(1, server).bind(2, user);
      if (b.step()) return JoinResult::banned;
    }
    if (expires != 0 && expires < now_ms()) return JoinResult::expired;
    // With max_uses 3, a join at uses 2 succeeds and raises the count to 3; the next one finds 3
    // >= 3 and is exhausted.
    if (max_uses != 0 && uses >= max_uses) return JoinResult::exhausted;
    // The use is counted in the same transaction as the new membership, so a failed join does not
    // consume one.
    db_.q("UPDATE invites SET uses = uses + 1 WHERE code = ?").bind(1, code).run();
    db_.q("INSERT INTO members(server_id, user_id, joined_at) VALUES (?, ?, ?)")
        .bind(1, server)
        .bind(2, user)
        .bind(3, now_ms())
        .run();
    tx.commit();
    return JoinResult::joined;
  }

  // ---- roles
  static RoleRec read_role(Stmt& s) {
    // Reads the current row without stepping; the indexes follow kRoleCols.
    RoleRec r;
    r.id = s.i64(0);
    r.server_id = s.i64(1);
    r.name = s.text(2);
    r.permissions = s.i64(3);
    r.color = s.opt_i64(4);
    r.hoist = s.i64(5) != 0;
    r.position = s.i64(6);
    r.is_everyone = s.i64(7) != 0;
    return r;
  }
  static constexpr const char* kRoleCols =
      "SELECT id, server_id, name, permissions, color, hoist, position, is_everyone FROM roles ";

  // Highest position first, with the lower id first among equals, so the order is stable between
  // calls.
  std::vector<RoleRec> roles(Id server) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kRoleCols) + "WHERE server_id = ? ORDER BY position DESC, id");
    s.bind(1, server);
    std::vector<RoleRec> out;
    while (s.step()) out.push_back(read_role(s));
    return out;
  }

  std::optional<RoleRec> role(Id id) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kRoleCols) + "WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_role(s);
  }

  RoleRec create_role(Id server, const std::string& name, std::int64_t permissions,
                      std::optional<std::int64_t> color, bool hoist) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    // Makes room at position 1, just above @everyone, which is excluded from the shift and keeps
    // its place. Roles at 1 and 2 move to 2 and 3, and the new role takes 1. Shift and insert
    // share a transaction so that the order stays consistent.
    db_.q("UPDATE roles SET position = position + 1 WHERE server_id = ? AND is_everyone = 0")
        .bind(1, server)
        .run();
    db_.q("INSERT INTO roles(server_id, name, permissions, color, hoist, position)"
          " VALUES (?, ?, ?, ?, ?, 1)")
        .bind(1, server)
        .bind(2, name)
        .bind(3, permissions)
        .bind(4, color)
        .bind(5, hoist)
        .run();
    RoleRec r;
    r.id = db_.last_id();
    tx.commit();
    r.server_id = server;
    r.name = name;
    r.permissions = permissions;
    r.color = color;
    r.hoist = hoist;
    r.position = 1;
    return r;
  }

  // Saves name, permissions, color and hoist. A changed position in the record is ignored here;
  // set_role_positions handles ordering.
  void update_role(const RoleRec& r) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE roles SET name = ?, permissions = ?, color = ?, hoist = ? WHERE id = ?")
        .bind(1, r.name)
        .bind(2, r.permissions)
        .bind(3, r.color)
        .bind(4, r.hoist)
        .bind(5, r.id)
        .run();
  }

  void delete_role(Id id) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    // An override's target_id is a plain number without a foreign key, so no cascade reaches it
    // and the rows must go by hand. The type test matters because another kind of target may carry
    // the same number. Assignments in member_roles, channel_roles and category_roles are removed
    // by cascade with the role itself.
    db_.q("DELETE FROM overrides WHERE target_type = 'role' AND target_id = ?").bind(1, id).run();
    db_.q("DELETE FROM roles WHERE id = ?").bind(1, id).run();
    tx.commit();
  }

  // Applies a whole new order in one transaction, so readers do not see half of it. An entry for
  // an @everyone role matches no row and is skipped without an error.
  void set_role_positions(const std::vector<std::pair<Id, std::int64_t>>& positions) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    for (auto& [id, pos] : positions) {
      db_.q("UPDATE roles SET position = ? WHERE id = ? AND is_everyone = 0")
          .bind(1, pos)
          .bind(2, id)
          .run();
    }
    tx.commit();
  }

  // Assigning a role twice is a no-op. OR IGNORE does not cover foreign keys, though, so the
  // insert fails if the user is not a member of the server or the role does not exist.
  void add_member_role(Id server, Id user, Id role) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT OR IGNORE INTO member_roles(server_id, user_id, role_id) VALUES (?, ?, ?)")
        .bind(1, server)
        .bind(2, user)
        .bind(3, role)
        .run();
  }

  void remove_member_role(Id server, Id user, Id role) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM member_roles WHERE server_id = ? AND user_id = ? AND role_id = ?")
        .bind(1, server)
        .bind(2, user)
        .bind(3, role)
        .run();
  }

  // ---- channels
  ChannelRec read_channel(Stmt& s) {
    // Fills everything except role_ids, which come from another table through fill_channel_roles.
    // Direct message channels have no server, hence the optional server_id.
    ChannelRec c;
    c.id = s.i64(0);
    c.server_id = s.opt_i64(1);
    c.name = s.text(2);
    c.kind = s.text(3);
    c.announcement = s.i64(4) != 0;
    c.e2ee = s.i64(5) != 0;
    c.priority = s.i64(6) != 0;
    c.position = s.i64(7);
    c.category_id = s.opt_i64(8);
    return c;
  }
  // Completes a record from read_channel. The caller holds the mutex, and c.id must already be
  // set.
  void fill_channel_roles(ChannelRec& c) {
    auto s = db_.q("SELECT role_id FROM channel_roles WHERE channel_id = ? ORDER BY role_id");
    s.bind(1, c.id);
    c.role_ids = ids_of(std::move(s));
  }
  static constexpr const char* kChannelCols =
      "SELECT id, server_id, name, kind, announcement, e2ee, priority, position, category_id"
      " FROM channels ";

  std::vector<ChannelRec> channels(Id server) override {
    std::lock_guard lock(mu_);
    std::vector<ChannelRec> out;
    {
      // The block closes the channel query before the role queries start.
      auto s = db_.q(std::string(kChannelCols) + "WHERE server_id = ? ORDER BY position, id");
      s.bind(1, server);
      while (s.step()) out.push_back(read_channel(s));
    }
    // One small query per channel; the SQL text is the same each time, so the cached statement is
    // reused.
    for (auto& c : out) fill_channel_roles(c);
    return out;
  }

  std::optional<ChannelRec> channel(Id id) override {
    std::lock_guard lock(mu_);
    std::optional<ChannelRec> c;
    {
      auto s = db_.q(std::string(kChannelCols) + "WHERE id = ?");
      s.bind(1, id);
      if (!s.step()) return std::nullopt;
      c = read_channel(s);
    }
    fill_channel_roles(*c);
    return c;
  }

  // Appends the channel after the last one of its server and returns the record with its real id
  // and position. The id and position in the argument are ignored.
  ChannelRec create_channel(const ChannelRec& in) override {
    std::lock_guard lock(mu_);
    std::int64_t pos = 0;
    {
      // max over no rows is NULL, so the first channel gets 0. With positions 0, 1 and 4 the new
      // one gets 5; gaps are not filled.
      auto s = db_.q("SELECT COALESCE(max(position) + 1, 0) FROM channels WHERE server_id = ?");
      s.bind(1, in.server_id);
      if (s.step()) pos = s.i64(0);
    }
    db_.q("INSERT INTO channels(server_id, name, kind, announcement, e2ee, priority, position,"
          " category_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, in.server_id)
        .bind(2, in.name)
        .bind(3, in.kind)
        .bind(4, in.announcement)
        .bind(5, in.e2ee)
        .bind(6, in.priority)
        .bind(7, pos)
        .bind(8, in.category_id)
        .run();
    ChannelRec c = in;
    c.id = db_.last_id();
    c.position = pos;
    // Role restrictions are not stored by this method, so the returned record must not claim them.
    // update_channel writes them.
    c.role_ids.clear();
    return c;
  }

  // Saves the name and replaces the role list; the other fields of the record are not written. An
  // empty role_ids removes the stored restrictions, so pass the full list even for a plain rename.
  void update_channel(const ChannelRec& c) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("UPDATE channels SET name = ? WHERE id = ?").bind(1, c.name).bind(2, c.id).run();
    db_.q("DELETE FROM channel_roles WHERE channel_id = ?").bind(1, c.id).run();
    for (Id r : c.role_ids) {
      db_.q("INSERT OR IGNORE INTO channel_roles(channel_id, role_id) VALUES (?, ?)")
          .bind(1, c.id)
          .bind(2, r)
          .run();
    }
    tx.commit();
  }

  // Messages, overrides, channel roles and direct message membership go by cascade. mls_deliveries
  // has no foreign key to channels, so deliveries already queued for the channel stay in their
  // inboxes.
  void delete_channel(Id id) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM channels WHERE id = ?").bind(1, id).run();
  }

  // Each tuple is channel id, category and position. An empty category moves the channel out of
  // its category, and one transaction makes the new layout appear as a whole.
  void set_channel_layout(
      const std::vector<std::tuple<Id, std::optional<Id>, std::int64_t>>& layout) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    for (auto& [id, cat, pos] : layout) {
      db_.q("UPDATE channels SET category_id = ?, position = ? WHERE id = ?")
          .bind(1, cat)
          .bind(2, pos)
          .bind(3, id)
          .run();
    }
    tx.commit();
  }

  std::vector<CategoryRec> categories(Id server) override {
    std::lock_guard lock(mu_);
    std::vector<CategoryRec> out;
    {
      auto s = db_.q(
          "SELECT id, server_id, name, position FROM categories WHERE server_id = ?"
          " ORDER BY position, id");
      s.bind(1, server);
      while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.i64(3), {}});
    }
    for (auto& c : out) fill_category_roles(c);
    return out;
  }
  // The counterpart of fill_channel_roles for categories; it too expects the mutex to be held and
  // the id to be set.
  void fill_category_roles(CategoryRec& c) {
    auto s = db_.q("SELECT role_id FROM category_roles WHERE category_id = ? ORDER BY role_id");
    s.bind(1, c.id);
    c.role_ids = ids_of(std::move(s));
  }

  std::optional<CategoryRec> category(Id id) override {
    std::lock_guard lock(mu_);
    std::optional<CategoryRec> c;
    {
      auto s = db_.q("SELECT id, server_id, name, position FROM categories WHERE id = ?");
      s.bind(1, id);
      if (!s.step()) return std::nullopt;
      c = CategoryRec{s.i64(0), s.i64(1), s.text(2), s.i64(3), {}};
    }
    fill_category_roles(*c);
    return c;
  }

  // Places the category at the end: 0 for the first in a server, otherwise one above the highest
  // position in use.
  CategoryRec create_category(Id server, const std::string& name) override {
    std::lock_guard lock(mu_);
    std::int64_t pos = 0;
    {
      auto s = db_.q("SELECT COALESCE(max(position) + 1, 0) FROM categories WHERE server_id = ?");
      s.bind(1, server);
      if (s.step()) pos = s.i64(0);
    }
    db_.q("INSERT INTO categories(server_id, name, position) VALUES (?, ?, ?)")
        .bind(1, server)
        .bind(2, name)
        .bind(3, pos)
        .run();
    return {db_.last_id(), server, name, pos, {}};
  }

  // Like update_channel, this writes the name and replaces the role list completely; the position
  // is left to set_category_positions.
  void update_category(const CategoryRec& c) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    db_.q("UPDATE categories SET name = ? WHERE id = ?").bind(1, c.name).bind(2, c.id).run();
    db_.q("DELETE FROM category_roles WHERE category_id = ?").bind(1, c.id).run();
    for (Id r : c.role_ids) {
      db_.q("INSERT OR IGNORE INTO category_roles(category_id, role_id) VALUES (?, ?)")
          .bind(1, c.id)
          .bind(2, r)
          .run();
    }
    tx.commit();
  }

  // The channels in the category survive: their category_id is set to NULL by the foreign key
  // rule. Its role rows are removed by cascade.
  void delete_category(Id id) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM categories WHERE id = ?").bind(1, id).run();
  }

  void set_category_positions(const std::vector<std::pair<Id, std::int64_t>>& p) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    for (auto& [id, pos] : p) {
      db_.q("UPDATE categories SET position = ? WHERE id = ?").bind(1, pos).bind(2, id).run();
    }
    tx.commit();
  }

  std::vector<OverrideRec> overrides(Id channel) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT channel_id, target_type, target_id, allow, deny FROM overrides"
        " WHERE channel_id = ? ORDER BY target_type DESC, target_id");
    s.bind(1, channel);
    std::vector<OverrideRec> out;
    while (s.step()) out.push_back({s.i64(0), s.text(1), s.i64(2), s.i64(3), s.i64(4)});
    return out;
  }

  // Inserts the override or, if this channel and target already have one, replaces both masks. The
  // new bits are not merged with the old, so the caller passes the complete allow and deny values.
  void set_override(const OverrideRec& o) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO overrides(channel_id, target_type, target_id, allow, deny)"
          " VALUES (?, ?, ?, ?, ?) ON CONFLICT(channel_id, target_type, target_id)"
          " DO UPDATE SET allow = excluded.allow, deny = excluded.deny")
        .bind(1, o.channel_id)
        .bind(2, o.target_type)
        .bind(3, o.target_id)
        .bind(4, o.allow)
        .bind(5, o.deny)
        .run();
  }

  // Returns false when there was no such override, so the caller can tell a removal from a no-op.
  bool delete_override(Id channel, const std::string& type, Id target) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM overrides WHERE channel_id = ? AND target_type = ? AND target_id = ?")
        .bind(1, channel)
        .bind(2, type)
        .bind(3, target)
        .run();
    return db_.changes() > 0;
  }

  // ---- emoji
  std::vector<EmojiRec> emoji(Id server) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT id, server_id, name, url FROM emoji WHERE server_id = ? ORDER BY name");
    s.bind(1, server);
    std::vector<EmojiRec> out;
    while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3)});
    return out;
  }

  std::optional<Id> add_emoji(Id server, const std::string& name, const std::string& url) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT OR IGNORE INTO emoji(server_id, name, url) VALUES (?, ?, ?)")
        .bind(1, server)
        .bind(2, name)
        .bind(3, url)
        .run();
    // A name already taken on this server makes OR IGNORE skip the insert. The test must come
    // before last_id, which would otherwise return the rowid of some earlier insert.
    if (db_.changes() == 0) return std::nullopt;
    return db_.last_id();
  }

  // The server is part of the condition, so an id that belongs to a different server deletes
  // nothing and yields false.
  bool delete_emoji(Id server, Id id) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM emoji WHERE server_id = ? AND id = ?").bind(1, server).bind(2, id).run();
    return db_.changes() > 0;
  }

  // ---- messages
  std::vector<MessageRec> read_messages(Stmt& s, Id viewer) {
    // Turns a statement built on kMessageSelect into records and then attaches the reactions.
    // viewer only decides the flag that tells whether that user reacted; it does not filter
    // messages.
    std::vector<MessageRec> out;
    while (s.step()) {
      MessageRec m;
      m.id = s.i64(0);
      m.channel_id = s.i64(1);
      m.author_id = s.i64(2);
      m.author_name = s.text(3);
      m.body = s.text(4);
      m.created_at = s.i64(5);
      m.ciphertext = s.opt_text(6);
      m.pinned = s.i64(7) != 0;
      m.reply_to = s.opt_i64(8);
      m.thread_root = s.opt_i64(9);
      m.event_id = s.opt_i64(10);
      m.attachments_json = s.text(11);
      m.embeds_json = s.text(12);
      m.edited_at = s.opt_i64(13);
      m.reply_to_author = s.opt_text(14);
      // Null when the message is not a reply or the target is gone. Otherwise the quoted text is
      // cut to 200 bytes, to keep a page small when long messages are quoted.
      if (auto b = s.opt_text(15)) m.reply_to_body = utf8_prefix(*b, 200);
      m.reply_count = s.i64(16);
      out.push_back(std::move(m));
    }
    if (out.empty()) return out;
    // One query for the reactions of the whole page.
    std::string ids = "[";
    std::map<Id, MessageRec*> by_id;
    // Builds a JSON array such as "[7,9]"; the map is empty only on the first round, which is what
    // leaves out the leading comma. The stored pointers stay valid because out does not grow any
    // more.
    for (auto& m : out) {
      ids += (by_id.empty() ? "" : ",") + std::to_string(m.id);
      by_id[m.id] = &m;
    }
    ids += "]";
    // Passing the ids as one JSON parameter keeps the SQL text the same for any page size, so a
    // single cached statement serves them. max(user_id = ?) is 1 if the viewer is among those who
    // reacted. Within a message, emoji appear in the order of their first use.
    auto r = db_.q(
        "SELECT message_id, emoji, count(*), max(user_id = ?) FROM reactions"
        " WHERE message_id IN (SELECT value FROM json_each(?))"
        " GROUP BY message_id, emoji ORDER BY message_id, min(created_at), emoji");
    r.bind(1, viewer).bind(2, ids);
    while (r.step()) {
      if (auto it = by_id.find(r.i64(0)); it != by_id.end()) {
        it->second->reactions.push_back({r.text(1), r.i64(2), r.i64(3) != 0});
      }
    }
    return out;
  }

  MessageRec insert_message(const NewMessage& n) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO messages(channel_id, author_id, body, ciphertext, reply_to, thread_root,"
          " event_id, attachments, embeds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, n.channel_id)
        .bind(2, n.author_id)
        .bind(3, n.body)
        .bind(4, n.ciphertext)
        .bind(5, n.reply_to)
        .bind(6, n.thread_root)
        .bind(7, n.event_id)
        .bind(8, n.attachments_json)
        .bind(9, n.embeds_json)
        .bind(10, now_ms())
        .run();
    // The insert trigger also writes to messages_fts, but SQLite restores the last inserted rowid
    // when a trigger ends, so this is the message's id.
    Id id = db_.last_id();
    auto s = db_.q(std::string(kMessageSelect) + "WHERE m.id = ?");
    s.bind(1, id);
    // The row is read back to pick up the joined author name and the quoted reply. It was inserted
    // under the same lock, so a result is expected, and at would throw if there were none.
    auto v = read_messages(s, n.author_id);
    return v.at(0);
  }

  std::optional<MessageRec> message(Id id, Id viewer) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kMessageSelect) + "WHERE m.id = ?");
    s.bind(1, id);
    auto v = read_messages(s, viewer);
    if (v.empty()) return std::nullopt;
    return v[0];
  }

  // Returns a page of top-level messages, newest first; thread replies are left out. For the next
  // page, pass the smallest id received as before. With ids 1 to 10 and limit 3, the first call
  // gives 10, 9, 8, and before = 8 gives 7, 6, 5.
  std::vector<MessageRec> list_messages(Id channel, int limit, std::optional<Id> before,
                                        Id viewer) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.thread_root IS NULL AND m.id < ?"
                   " ORDER BY m.id DESC LIMIT ?");
    // Without a cursor the upper bound is the largest 64-bit integer, so the same statement serves
    // the first page.
    s.bind(1, channel).bind(2, before.value_or(INT64_MAX)).bind(3, limit);
    return read_messages(s, viewer);
  }

  // Unlike list_messages, this does not filter on thread_root, so pinned thread replies are
  // included. At most the 200 newest are returned.
  std::vector<MessageRec> list_pins(Id channel, Id viewer) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.pinned = 1 ORDER BY m.id DESC LIMIT 200");
    s.bind(1, channel);
    return read_messages(s, viewer);
  }

  // Oldest first, so limit keeps the start of the thread. The root message is not part of the
  // result, because its own row does not name itself as thread_root.
  std::vector<MessageRec> list_thread(Id channel, Id root, int limit, Id viewer) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.thread_root = ? ORDER BY m.id ASC LIMIT ?");
    s.bind(1, channel).bind(2, root).bind(3, limit);
    return read_messages(s, viewer);
  }

  // Returns the stored edit time so the caller can report the same value. ciphertext is
  // overwritten too, and null clears it. Writing body fires the trigger that replaces the old text
  // in the search index.
  std::int64_t edit_message(Id id, const std::string& body, const Opt& ciphertext) override {
    std::lock_guard lock(mu_);
    auto now = now_ms();
    db_.q("UPDATE messages SET body = ?, ciphertext = ?, edited_at = ? WHERE id = ?")
        .bind(1, body)
        .bind(2, ciphertext)
        .bind(3, now)
        .bind(4, id)
        .run();
    return now;
  }

  // Reactions go by cascade. Messages that replied to this one stay and keep its id in reply_to,
  // but the join then finds no author or text to quote.
  void delete_message(Id id) override {
    std::lock_guard lock(mu_);
    db_.q("DELETE FROM messages WHERE id = ?").bind(1, id).run();
  }

  void set_pinned(Id id, bool pinned) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE messages SET pinned = ? WHERE id = ?").bind(1, pinned).bind(2, id).run();
  }

  // Adds or removes one user's emoji and returns how many users have that emoji on the message
  // afterwards. Adding twice or removing something absent leaves changed false, so the caller can
  // skip announcing it.
  std::int64_t react(Id message, Id user, const std::string& emoji, bool remove,
                     bool& changed) override {
    std::lock_guard lock(mu_);
    if (remove) {
      db_.q("DELETE FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?")
          .bind(1, message)
          .bind(2, emoji)
          .bind(3, user)
          .run();
    } else {
      db_.q("INSERT OR IGNORE INTO reactions(message_id, emoji, user_id, created_at)"
            " VALUES (?, ?, ?, ?)")
          .bind(1, message)
          .bind(2, emoji)
          .bind(3, user)
          .bind(4, now_ms())
          .run();
    }
    changed = db_.changes() > 0;
    auto s = db_.q("SELECT count(*) FROM reactions WHERE message_id = ? AND emoji = ?");
    s.bind(1, message).bind(2, emoji);
    return s.step() ? s.i64(0) : 0;
  }

  // Counts different emoji rather than reactions: three users with the same emoji count as 1.
  std::int64_t distinct_reactions(Id message) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT count(DISTINCT emoji) FROM reactions WHERE message_id = ?");
    s.bind(1, message);
    return s.step() ? s.i64(0) : 0;
  }

  // ---- events, tickets, conversations
  std::int64_t event_count(Id server) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT count(*) FROM events WHERE server_id = ?");
    s.bind(1, server);
    return s.step() ? s.i64(0) : 0;
  }

  // The caller's record comes back with only the id replaced; the id it held before is ignored.
  EventRec create_event(const EventRec& e) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO events(server_id, creator_id, title, kind, starts_at, description,"
          " created_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, e.server_id)
        .bind(2, e.creator_id)
        .bind(3, e.title)
        .bind(4, e.kind)
        .bind(5, e.starts_at)
        .bind(6, e.description)
        .bind(7, now_ms())
        .run();
    EventRec out = e;
    out.id = db_.last_id();
    return out;
  }

  std::optional<EventRec> event(Id id) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT id, server_id, creator_id, title, kind, starts_at, description FROM events"
        " WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return EventRec{s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.text(5), s.opt_text(6)};
  }

  // A user has one sign-up per event, so a repeat overwrites status and slot, and a null slot
  // clears the earlier one. updated_at moves as well, which puts the user after earlier entries in
  // signups.
  void sign_up(Id event, Id user, const std::string& status, const Opt& slot) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO event_signups(event_id, user_id, status, role_slot, updated_at)"
          " VALUES (?, ?, ?, ?, ?) ON CONFLICT(event_id, user_id) DO UPDATE SET"
          " status = excluded.status, role_slot = excluded.role_slot,"
          " updated_at = excluded.updated_at")
        .bind(1, event)
        .bind(2, user)
        .bind(3, status)
        .bind(4, slot)
        .bind(5, now_ms())
        .run();
  }

  std::vector<SignupRec> signups(Id event) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT u.display_name, e.status, e.role_slot FROM event_signups e"
        " JOIN users u ON u.id = e.user_id WHERE e.event_id = ? ORDER BY e.updated_at, u.id");
    s.bind(1, event);
    std::vector<SignupRec> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.opt_text(2)});
    return out;
  }

  // Column order is tied to read_ticket. The LEFT JOINs keep a ticket when nobody has claimed it
  // or its opener is gone; a missing opener then shows as an empty name and a missing claimer as
  // null.
  static constexpr const char* kTicketCols =
      "SELECT t.id, t.server_id, t.number, t.subject, t.body, t.status, t.opener_id,"
      " COALESCE(o.display_name, ''), c.display_name, t.resolution, t.created_at FROM tickets t"
      " LEFT JOIN users o ON o.id = t.opener_id LEFT JOIN users c ON c.id = t.claimed_by ";
  static TicketRec read_ticket(Stmt& s) {
    TicketRec t;
    t.id = s.i64(0);
    t.server_id = s.i64(1);
    t.number = s.i64(2);
    t.subject = s.text(3);
    t.body = s.text(4);
    t.status = s.text(5);
    t.opener_id = s.i64(6);
    t.opener_name = s.text(7);
    t.claimed_by_name = s.opt_text(8);
    t.resolution = s.opt_text(9);
    t.created_at = s.i64(10);
    return t;
  }

  TicketRec create_ticket(Id server, Id opener, const std::string& subject,
                          const std::string& body) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    std::int64_t number = 1;
    {
      // Tickets are numbered per server from 1, one above the highest so far: after 1, 2 and 3
      // comes 4. Reading and inserting share the lock and the transaction, and UNIQUE (server_id,
      // number) backs this up.
      auto s = db_.q("SELECT COALESCE(max(number), 0) + 1 FROM tickets WHERE server_id = ?");
      s.bind(1, server);
      if (s.step()) number = s.i64(0);
    }
    db_.q("INSERT INTO tickets(server_id, number, subject, body, opener_id, created_at)"
          " VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, server)
        .bind(2, number)
        .bind(3, subject)
        .bind(4, body)
        .bind(5, opener)
        .bind(6, now_ms())
        .run();
    Id id = db_.last_id();
    tx.commit();
    // Read back so that the status default and the opener's name come from the database. The row
    // was committed just above and the lock is still held.
    auto s = db_.q(std::string(kTicketCols) + "WHERE t.id = ?");
    s.bind(1, id);
    s.step();
    return read_ticket(s);
  }

  std::optional<TicketRec> ticket(Id id) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kTicketCols) + "WHERE t.id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_ticket(s);
  }

  std::vector<TicketRec> tickets(Id server, std::optional<Id> opener) override {
    std::lock_guard lock(mu_);
    // Parameter 2 works as an optional filter: a null opener makes the first half true for each
    // ticket, while a real id limits the list to that user.
    auto s = db_.q(std::string(kTicketCols) +
                   "WHERE t.server_id = ? AND (?2 IS NULL OR t.opener_id = ?2)"
                   " ORDER BY t.number DESC");
    s.bind(1, server).bind(2, opener);
    std::vector<TicketRec> out;
    while (s.step()) out.push_back(read_ticket(s));
    return out;
  }

  // The paged variant of tickets. The cursor is the ticket id, not the per-server number, so pass
  // the id of the last ticket received as before; null starts at the newest.
  std::vector<TicketRec> tickets_page(Id server, std::optional<Id> opener, std::optional<Id> before,
                                      int limit) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(std::string(kTicketCols) +
                   "WHERE t.server_id = ?1 AND (?2 IS NULL OR t.opener_id = ?2) AND (?3 IS NULL OR t.id < ?3)"
                   " ORDER BY t.id DESC LIMIT ?4");
    s.bind(1, server).bind(2, opener).bind(3, before).bind(4, limit);
    std::vector<TicketRec> out;
    while (s.step()) out.push_back(read_ticket(s));
    return out;
  }

  std::int64_t open_ticket_count(Id server, std::optional<Id> opener) override {
    std::lock_guard lock(mu_);
    // Claimed tickets count as open; only closed ones are left out.
    auto s = db_.q("SELECT count(*) FROM tickets WHERE server_id = ?1 AND status != 'closed'"
                   " AND (?2 IS NULL OR opener_id = ?2)");
    s.bind(1, server).bind(2, opener);
    return s.step() ? s.i64(0) : 0;
  }

  // Returns false if the ticket is closed or does not exist. A ticket that is already claimed
  // accepts a new claim, which replaces claimed_by.
  bool claim_ticket(Id id, Id by) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE tickets SET status = 'claimed', claimed_by = ? WHERE id = ? AND status != 'closed'")
        .bind(1, by)
        .bind(2, id)
        .run();
    return db_.changes() > 0;
  }

  // Whoever closes an unclaimed ticket is recorded as its claimer; an existing claimer is kept. A
  // second close changes no row, so the first resolution stands and the result is false.
  bool close_ticket(Id id, Id by, const std::string& resolution) override {
    std::lock_guard lock(mu_);
    db_.q("UPDATE tickets SET status = 'closed', resolution = ?,"
          " claimed_by = COALESCE(claimed_by, ?) WHERE id = ? AND status != 'closed'")
        .bind(1, resolution)
        .bind(2, by)
        .bind(3, id)
        .run();
    return db_.changes() > 0;
  }

  // Returns the existing conversation of the two users or creates one, and the order of the
  // arguments does not matter. They must be two different users, since dm_members allows one row
  // per user and channel.
  Id open_conversation(Id a, Id b) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    {
      auto s = db_.q(
          "SELECT x.channel_id FROM dm_members x JOIN dm_members y ON x.channel_id = y.channel_id"
          " WHERE x.user_id = ? AND y.user_id = ? LIMIT 1");
      s.bind(1, a).bind(2, b);
      if (s.step()) return s.i64(0);
    }
    // A direct message channel has no server, so channels(server) does not list it. The members
    // are added in the same transaction as the channel.
    db_.q("INSERT INTO channels(server_id, name, kind) VALUES (NULL, 'dm', 'dm')").run();
    Id ch = db_.last_id();
    for (Id u : {a, b}) {
      db_.q("INSERT INTO dm_members(channel_id, user_id) VALUES (?, ?)").bind(1, ch).bind(2, u).run();
    }
    tx.commit();
    return ch;
  }

  std::vector<Id> conversation_members(Id channel) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT user_id FROM dm_members WHERE channel_id = ?");
    s.bind(1, channel);
    return ids_of(std::move(s));
  }

  // Yields pairs of channel and the other participant, with the most recently created conversation
  // first.
  std::vector<std::pair<Id, Id>> conversations_of(Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT x.channel_id, y.user_id FROM dm_members x JOIN dm_members y"
        " ON x.channel_id = y.channel_id AND y.user_id != x.user_id WHERE x.user_id = ?"
        " ORDER BY x.channel_id DESC");
    s.bind(1, user);
    std::vector<std::pair<Id, Id>> out;
    while (s.step()) out.emplace_back(s.i64(0), s.i64(1));
    return out;
  }

  // ---- MLS delivery
  std::int64_t add_key_packages(Id user, const std::vector<std::string>& packages,
                                std::int64_t pool_limit) override {
    // Adds packages until the user's pool is full and returns how many were stored. The surplus is
    // dropped without an error, so compare the result with the number sent.
    std::lock_guard lock(mu_);
    Tx tx(db_);
    std::int64_t have = 0;
    {
      auto s = db_.q("SELECT count(*) FROM key_packages WHERE user_id = ?");
      s.bind(1, user);
      if (s.step()) have = s.i64(0);
    }
    std::int64_t stored = 0;
    for (const auto& p : packages) {
      // With 95 in the pool, a limit of 100 and 10 packages offered, the first five are stored and
      // the sixth round finds 95 + 5 >= 100.
      if (have + stored >= pool_limit) break;
      db_.q("INSERT INTO key_packages(user_id, data, created_at) VALUES (?, ?, ?)")
          .bind(1, user)
          .bind_blob(2, p)
          .bind(3, now_ms())
          .run();
      ++stored;
    }
    tx.commit();
    return stored;
  }

  std::int64_t count_key_packages(Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT count(*) FROM key_packages WHERE user_id = ?");
    s.bind(1, user);
    return s.step() ? s.i64(0) : 0;
  }

  // Takes the user's oldest package out of the pool, or returns nullopt when the pool is empty.
  std::optional<std::string> claim_key_package(Id owner) override {
    std::lock_guard lock(mu_);
    // Deleting the row in the same statement that reads it hands each package out once.
    auto s = db_.q(
        "DELETE FROM key_packages WHERE id = (SELECT id FROM key_packages WHERE user_id = ?"
        " ORDER BY id LIMIT 1) RETURNING data");
    s.bind(1, owner);
    std::optional<std::string> out;
    if (s.step()) out = s.text(0);
    // Stepping to the end lets the DELETE finish, so that its implicit transaction can complete.
    // At most one row is expected, because the inner query is limited to one id.
    while (s.step()) {
    }
    return out;
  }

  // Queues a batch as all or nothing: if one recipient's inbox is full, the exception leaves
  // before the commit and the items ahead of it are not committed either.
  void queue_deliveries(Id channel, Id sender,
                        const std::vector<std::tuple<Id, std::string, std::string>>& items,
                        std::int64_t per_recipient_limit, std::int64_t per_recipient_bytes) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    auto now = now_ms();
    for (auto& [recipient, kind, data] : items) {
      // Runs again for each item, so rows inserted earlier in this batch count towards the limits.
      // sum over an empty inbox is NULL, hence the coalesce.
      auto c = db_.q("SELECT count(*), coalesce(sum(length(data)), 0) FROM mls_deliveries WHERE recipient_id = ?");
      c.bind(1, recipient);
      // The count is checked before adding one, the bytes including the new item. With 900 bytes
      // queued and a limit of 1000, an item of 100 bytes fits and one of 101 does not.
      if (c.step() && (c.i64(0) >= per_recipient_limit ||
                       c.i64(1) + static_cast<std::int64_t>(data.size()) > per_recipient_bytes)) {
        throw std::length_error("the recipient's inbox is full");
      }
      db_.q("INSERT INTO mls_deliveries(recipient_id, channel_id, sender_id, kind, data,"
            " created_at) VALUES (?, ?, ?, ?, ?, ?)")
          .bind(1, recipient)
          .bind(2, channel)
          .bind(3, sender)
          .bind(4, kind)
          .bind_blob(5, data)
          .bind(6, now)
          .run();
    }
    tx.commit();
  }

  // Hands out the next page of a user's inbox, oldest first. Handing out does not delete a row but
  // raises attempts and notes the time, so the client may see a delivery more than once and has to
  // cope with that. With max_attempts 3, a delivery can go out in three calls and is removed by a
  // later one.
  std::vector<DeliveryRec> take_inbox(Id user, int limit, std::int64_t max_bytes,
                                      std::int64_t redeliver_after_ms, int max_attempts) override {
    std::lock_guard lock(mu_);
    Tx tx(db_);
    auto now = now_ms();
    // Deliveries handed out too often are dropped; the rest come back after a pause, so a
    // client that died before applying a Welcome still gets it.
    db_.q("DELETE FROM mls_deliveries WHERE recipient_id = ? AND attempts >= ?")
        .bind(1, user)
        .bind(2, max_attempts)
        .run();
    std::vector<DeliveryRec> out;
    {
      // New deliveries qualify at once, others after the pause. With now at 100000 and a pause of
      // 30000, a row last sent at 70000 or earlier is due again.
      auto s = db_.q(
          "SELECT id, channel_id, sender_id, kind, data, created_at FROM mls_deliveries"
          " WHERE recipient_id = ? AND (attempts = 0 OR last_sent_at <= ?) ORDER BY id LIMIT ?");
      s.bind(1, user).bind(2, now - redeliver_after_ms).bind(3, limit);
      std::int64_t bytes = 0;
      while (s.step()) {
        out.push_back({s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.i64(5)});
        bytes += static_cast<std::int64_t>(out.back().data.size());
        // Checked after the item is added, so a page can exceed max_bytes by part of its last
        // item. In return, a single delivery larger than the limit still gets through instead of
        // blocking the inbox.
        if (bytes >= max_bytes) break;  // the rest waits for the next page
      }
    }
    // Only rows that made it into the page are marked. Those cut off by the byte limit keep their
    // attempts and are available to the next call.
    for (auto& d : out) {
      db_.q("UPDATE mls_deliveries SET attempts = attempts + 1, last_sent_at = ? WHERE id = ?")
          .bind(1, now)
          .bind(2, d.id)
          .run();
    }
    tx.commit();
    return out;
  }

  // Each user has one backup; storing again overwrites the previous one.
  void store_backup(Id user, const std::string& data) override {
    std::lock_guard lock(mu_);
    db_.q("INSERT INTO mls_backups(user_id, data, updated_at) VALUES (?, ?, ?)"
          " ON CONFLICT(user_id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at")
        .bind(1, user)
        .bind_blob(2, data)
        .bind(3, now_ms())
        .run();
  }

  std::optional<std::string> backup(Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT data FROM mls_backups WHERE user_id = ?");
    s.bind(1, user);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }

  // ---- uploads and search
  void record_upload(Id user, const UploadRec& u) override {
    std::lock_guard lock(mu_);
    // stored_name is the primary key, so recording the same name twice fails rather than replacing
    // the earlier upload.
    db_.q("INSERT INTO uploads(stored_name, user_id, original_name, content_type, size,"
          " inline_image, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, u.stored_name)
        .bind(2, user)
        .bind(3, u.original_name)
        .bind(4, u.content_type)
        .bind(5, u.size)
        .bind(6, u.inline_image)
        .bind(7, now_ms())
        .run();
  }

  // Adds up the recorded sizes, not the files on disk; a user without uploads gets 0.
  std::int64_t uploaded_bytes(Id user) override {
    std::lock_guard lock(mu_);
    auto s = db_.q("SELECT coalesce(sum(size), 0) FROM uploads WHERE user_id = ?");
    s.bind(1, user);
    return s.step() ? s.i64(0) : 0;
  }

  std::optional<UploadRec> upload(const std::string& stored_name) override {
    std::lock_guard lock(mu_);
    auto s = db_.q(
        "SELECT stored_name, original_name, content_type, size, inline_image FROM uploads"
        " WHERE stored_name = ?");
    s.bind(1, stored_name);
    if (!s.step()) return std::nullopt;
    return UploadRec{s.text(0), s.text(1), s.text(2), s.i64(3), s.i64(4) != 0};
  }

  // Full-text search limited to the given channels, newest first rather than by relevance.
  // fts_query is in FTS5 query syntax, so the caller has to quote or escape raw user input. The
  // caller also decides which channels may be searched.
  std::vector<SearchHitRec> search(const std::vector<Id>& channels, const std::string& fts_query,
                                   int limit) override {
    std::lock_guard lock(mu_);
    // The channel ids travel as one JSON parameter, for example "[3,8]", so the SQL text does not
    // depend on their number. No channels gives "[]", which matches nothing and returns an empty
    // list.
    std::string list = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
      list += (i ? "," : "") + std::to_string(channels[i]);
    }
    list += "]";
    auto s = db_.q(
        "SELECT m.id, m.channel_id, c.name, COALESCE(u.display_name, ''), m.body, m.created_at"
        " FROM messages_fts f JOIN messages m ON m.id = f.rowid"
        " JOIN channels c ON c.id = m.channel_id LEFT JOIN users u ON u.id = m.author_id"
        " WHERE messages_fts MATCH ? AND m.body != ''"
        " AND m.channel_id IN (SELECT value FROM json_each(?)) ORDER BY m.id DESC LIMIT ?");
    s.bind(1, fts_query).bind(2, list).bind(3, limit);
    std::vector<SearchHitRec> out;
    while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3), s.text(4), s.i64(5)});
    return out;
  }

 private:
  // Guards db_ and its statement cache. It is held for a whole method, which also keeps the
  // last_id and changes values from being overwritten by another thread's statement.
  std::mutex mu_;
  Db db_;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files obtain the storage through this
// function and see only the interface. It throws if the file cannot be opened or its schema is
// newer than this code knows.
std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& file) {
  return std::make_unique<SqliteStorage>(file);
}

}  // namespace tarnholm::server
