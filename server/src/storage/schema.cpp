// The schema of each backend as a list of migrations, and the code that applies them.
#include <iterator>

#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

// Each entry moves the schema one version up; entries are never edited once released.
const char* const kSqlite[] = {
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
    R"SQL(
CREATE TABLE password_resets (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)SQL",
    // Who has blocked whom.
    R"SQL(
CREATE TABLE user_blocks (
  blocker_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (blocker_id, blocked_id)
);
CREATE INDEX user_blocks_by_blocked ON user_blocks(blocked_id);
)SQL",
    // Where and when each sign-in was last used, for its owner's list of sessions.
    R"SQL(
ALTER TABLE sessions ADD COLUMN device TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN address TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_by_user ON sessions(user_id);
)SQL",
    // The current epoch of each channel's MLS group, as its commits were accepted.
    R"SQL(
CREATE TABLE mls_group_epochs (
  channel_id INTEGER PRIMARY KEY REFERENCES channels(id) ON DELETE CASCADE,
  epoch INTEGER NOT NULL
);
)SQL",
    // What one sender has waiting, counted against their budget on every delivery.
    R"SQL(
CREATE INDEX deliveries_by_sender ON mls_deliveries(sender_id);
)SQL",
    // A channel's topic for its header, and when each invite was made, for the server's list.
    R"SQL(
ALTER TABLE channels ADD COLUMN topic TEXT;
ALTER TABLE invites ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX invites_by_server ON invites(server_id);
)SQL",
    // Deleted accounts keep their row (their messages stay, under "Deleted user"); the flag says
    // so, and a person's messages, reactions and uploads are found by owner for their export.
    // Channels may hold each member to one message per so many seconds.
    R"SQL(
ALTER TABLE users ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN slowmode_seconds INTEGER NOT NULL DEFAULT 0;
CREATE INDEX messages_by_author ON messages(author_id, id);
CREATE INDEX uploads_by_user ON uploads(user_id);
CREATE INDEX reactions_by_user ON reactions(user_id, message_id);
)SQL",
};

// The same tables on PostgreSQL. Ids are identities, flags stay integers (the statements compare
// them with 1 and 0), names are unique whatever their letter case, and the text search runs over
// the message bodies themselves.
const char* const kPostgres[] = {
    R"SQL(
CREATE TABLE users (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  username TEXT NOT NULL,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  avatar_url TEXT, card_banner_url TEXT, preferred_language TEXT,
  totp_enabled BIGINT NOT NULL DEFAULT 0,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_pending TEXT NOT NULL DEFAULT '',
  totp_last_step BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX users_by_name ON users (lower(username));
CREATE TABLE recovery_codes (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  PRIMARY KEY (user_id, code_hash)
);
CREATE TABLE sessions (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  revoked BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE TABLE refresh_tokens (
  hash TEXT PRIMARY KEY,
  session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  rotated BIGINT NOT NULL DEFAULT 0,
  expires_at BIGINT NOT NULL
);
CREATE INDEX refresh_by_session ON refresh_tokens(session_id);
CREATE TABLE login_challenges (
  hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL,
  failures BIGINT NOT NULL DEFAULT 0,
  used BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE servers (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id BIGINT NOT NULL REFERENCES users(id),
  icon_url TEXT, banner_url TEXT, chat_bg_url TEXT,
  ticket_log_channel_id BIGINT,
  created_at BIGINT NOT NULL
);
CREATE TABLE members (
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  nickname TEXT,
  joined_at BIGINT NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
CREATE INDEX members_by_user ON members(user_id);
CREATE TABLE bans (
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL,
  banned_by BIGINT,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (server_id, user_id)
);
CREATE TABLE roles (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  permissions BIGINT NOT NULL DEFAULT 0,
  color BIGINT,
  hoist BIGINT NOT NULL DEFAULT 0,
  position BIGINT NOT NULL DEFAULT 0,
  is_everyone BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX roles_by_server ON roles(server_id);
CREATE TABLE member_roles (
  server_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  role_id BIGINT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (server_id, user_id, role_id),
  FOREIGN KEY (server_id, user_id) REFERENCES members(server_id, user_id) ON DELETE CASCADE
);
CREATE TABLE categories (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  position BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE channels (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'text',
  announcement BIGINT NOT NULL DEFAULT 0,
  e2ee BIGINT NOT NULL DEFAULT 0,
  priority BIGINT NOT NULL DEFAULT 0,
  position BIGINT NOT NULL DEFAULT 0,
  category_id BIGINT REFERENCES categories(id) ON DELETE SET NULL
);
CREATE INDEX channels_by_server ON channels(server_id);
CREATE TABLE channel_roles (
  channel_id BIGINT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  role_id BIGINT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (channel_id, role_id)
);
CREATE TABLE category_roles (
  category_id BIGINT NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  role_id BIGINT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (category_id, role_id)
);
CREATE TABLE overrides (
  channel_id BIGINT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  target_type TEXT COLLATE "C" NOT NULL,
  target_id BIGINT NOT NULL,
  allow BIGINT NOT NULL DEFAULT 0,
  deny BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (channel_id, target_type, target_id)
);
CREATE TABLE dm_members (
  channel_id BIGINT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX dm_by_user ON dm_members(user_id);
CREATE TABLE invites (
  code TEXT PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  creator_id BIGINT NOT NULL,
  expires_at BIGINT NOT NULL DEFAULT 0,
  max_uses BIGINT NOT NULL DEFAULT 0,
  uses BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE emoji (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  url TEXT NOT NULL,
  UNIQUE (server_id, name)
);
CREATE TABLE events (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  creator_id BIGINT NOT NULL,
  title TEXT NOT NULL, kind TEXT NOT NULL, starts_at TEXT NOT NULL, description TEXT,
  created_at BIGINT NOT NULL
);
CREATE TABLE event_signups (
  event_id BIGINT NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status TEXT NOT NULL, role_slot TEXT,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (event_id, user_id)
);
CREATE TABLE messages (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  channel_id BIGINT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  author_id BIGINT NOT NULL,
  body TEXT NOT NULL,
  ciphertext TEXT,
  reply_to BIGINT,
  thread_root BIGINT,
  event_id BIGINT,
  attachments TEXT NOT NULL DEFAULT '[]',
  embeds TEXT NOT NULL DEFAULT '[]',
  pinned BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  edited_at BIGINT
);
CREATE INDEX messages_by_channel ON messages(channel_id, thread_root, id);
CREATE INDEX messages_by_root ON messages(thread_root) WHERE thread_root IS NOT NULL;
CREATE TABLE reactions (
  message_id BIGINT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL,
  emoji TEXT COLLATE "C" NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (message_id, emoji, user_id)
);
CREATE TABLE tickets (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  server_id BIGINT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  number BIGINT NOT NULL,
  subject TEXT NOT NULL, body TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  opener_id BIGINT NOT NULL,
  claimed_by BIGINT, resolution TEXT,
  created_at BIGINT NOT NULL,
  UNIQUE (server_id, number)
);
CREATE TABLE key_packages (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  data BYTEA NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX key_packages_by_user ON key_packages(user_id, id);
CREATE TABLE mls_deliveries (
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  recipient_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  channel_id BIGINT NOT NULL,
  sender_id BIGINT NOT NULL,
  kind TEXT NOT NULL,
  data BYTEA NOT NULL,
  created_at BIGINT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  last_sent_at BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX deliveries_by_recipient ON mls_deliveries(recipient_id, id);
CREATE TABLE mls_backups (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  data BYTEA NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE uploads (
  stored_name TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  original_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size BIGINT NOT NULL,
  inline_image BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
)SQL",
    R"SQL(
CREATE TABLE password_resets (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
)SQL",
    R"SQL(
CREATE TABLE user_blocks (
  blocker_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (blocker_id, blocked_id)
);
CREATE INDEX user_blocks_by_blocked ON user_blocks(blocked_id);
)SQL",
    R"SQL(
ALTER TABLE sessions ADD COLUMN device TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN address TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN last_used_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX sessions_by_user ON sessions(user_id);
)SQL",
    R"SQL(
CREATE TABLE mls_group_epochs (
  channel_id BIGINT PRIMARY KEY REFERENCES channels(id) ON DELETE CASCADE,
  epoch BIGINT NOT NULL
);
)SQL",
    R"SQL(
CREATE INDEX deliveries_by_sender ON mls_deliveries(sender_id);
)SQL",
    R"SQL(
ALTER TABLE channels ADD COLUMN topic TEXT;
ALTER TABLE invites ADD COLUMN created_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX invites_by_server ON invites(server_id);
)SQL",
    R"SQL(
ALTER TABLE users ADD COLUMN deleted BIGINT NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN slowmode_seconds BIGINT NOT NULL DEFAULT 0;
CREATE INDEX messages_by_author ON messages(author_id, id);
CREATE INDEX uploads_by_user ON uploads(user_id);
CREATE INDEX reactions_by_user ON reactions(user_id, message_id);
)SQL",
};


}  // namespace

std::int64_t schema_version() {
  static_assert(std::size(kSqlite) == std::size(kPostgres), "both backends share one version");
  return std::size(kSqlite);
}

namespace {

std::int64_t stored_version(sql::Conn& c) {
  if (!c.pg()) {
    auto s = c.q("PRAGMA user_version");
    return s.step() ? s.i64(0) : 0;
  }
  c.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY,"
      " applied_at BIGINT NOT NULL)");
  auto s = c.q("SELECT COALESCE(max(version), 0) FROM schema_migrations");
  return s.step() ? s.i64(0) : 0;
}

}  // namespace

void migrate(sql::Database& db) {
  auto c = db.lease();
  // Processes starting together against one PostgreSQL database migrate one at a time.
  if (c->pg()) c->exec("SELECT pg_advisory_lock(748310)");
  try {
    const std::int64_t target = schema_version();
    for (;;) {
      // The version is read inside the write transaction: a server opening the same file at
      // the same time cannot apply a step in between.
      sql::Tx tx(*c);
      const std::int64_t v = stored_version(*c);
      if (v > target) {
        throw std::runtime_error("the database was made by a newer server (schema " +
                                 std::to_string(v) + ", this server knows " +
                                 std::to_string(target) + "); run that server or a newer one");
      }
      if (v == target) break;
      if (c->pg()) {
        c->exec(kPostgres[v]);
        c->q("INSERT INTO schema_migrations(version, applied_at) VALUES (?, ?)")
            .bind(1, v + 1)
            .bind(2, now_ms())
            .run();
      } else {
        c->exec(kSqlite[v]);
        c->exec("PRAGMA user_version=" + std::to_string(v + 1));
      }
      tx.commit();
    }
  } catch (...) {
    if (c->pg()) c->exec("SELECT pg_advisory_unlock(748310)");
    throw;
  }
  if (c->pg()) c->exec("SELECT pg_advisory_unlock(748310)");
}

}  // namespace tarnholm::server
