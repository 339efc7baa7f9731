#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlPersonalData final : public PersonalDataRepo {
 public:
  explicit SqlPersonalData(sql::Database& db) : db_(db) {}

  std::vector<Message> messages_after(Id author, Id after, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT m.id, m.channel_id, c.server_id, c.name, m.body, m.ciphertext, m.attachments,"
        " m.reply_to, m.thread_root, m.created_at, m.edited_at"
        " FROM messages m JOIN channels c ON c.id = m.channel_id"
        " WHERE m.author_id = ? AND m.id > ? ORDER BY m.id LIMIT ?");
    s.bind(1, author).bind(2, after).bind(3, limit);
    std::vector<Message> out;
    while (s.step()) {
      Message m;
      m.id = s.i64(0);
      m.channel_id = s.i64(1);
      m.server_id = s.opt_i64(2);
      m.channel_name = s.text(3);
      m.body = s.text(4);
      m.ciphertext = s.opt_text(5);
      m.attachments_json = s.text(6);
      m.reply_to = s.opt_i64(7);
      m.thread_root = s.opt_i64(8);
      m.created_at = s.i64(9);
      m.edited_at = s.opt_i64(10);
      out.push_back(std::move(m));
    }
    return out;
  }

  // A page ends on a whole message: a person's reactions to one message are few (the server caps
  // the distinct ones), so the next page can start after its id without losing any.
  std::vector<Reaction> reactions_after(Id user, Id after_message, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT message_id, emoji, created_at FROM reactions WHERE user_id = ? AND message_id IN"
        " (SELECT DISTINCT message_id FROM reactions WHERE user_id = ? AND message_id > ?"
        " ORDER BY message_id LIMIT ?) ORDER BY message_id, emoji");
    s.bind(1, user).bind(2, user).bind(3, after_message).bind(4, limit);
    std::vector<Reaction> out;
    while (s.step()) out.push_back({s.i64(0), s.text(1), s.i64(2)});
    return out;
  }

  std::vector<UploadRec> uploads_after(Id user, const std::string& after, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT stored_name, original_name, content_type, size, inline_image FROM uploads"
        " WHERE user_id = ? AND stored_name > ? ORDER BY stored_name LIMIT ?");
    s.bind(1, user).bind(2, after).bind(3, limit);
    std::vector<UploadRec> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2), s.i64(3), s.i64(4) != 0});
    return out;
  }

  std::vector<EventRec> events_created(Id user, Id after, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT id, server_id, creator_id, title, kind, starts_at, description FROM events"
        " WHERE creator_id = ? AND id > ? ORDER BY id LIMIT ?");
    s.bind(1, user).bind(2, after).bind(3, limit);
    std::vector<EventRec> out;
    while (s.step()) {
      out.push_back({s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.text(5), s.opt_text(6)});
    }
    return out;
  }

  std::vector<Signup> signups_of(Id user, Id after_event, int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT e.id, e.server_id, e.title, s.status, s.role_slot, s.updated_at"
        " FROM event_signups s JOIN events e ON e.id = s.event_id"
        " WHERE s.user_id = ? AND s.event_id > ? ORDER BY s.event_id LIMIT ?");
    s.bind(1, user).bind(2, after_event).bind(3, limit);
    std::vector<Signup> out;
    while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3), s.opt_text(4), s.i64(5)});
    return out;
  }

  DeleteOutcome delete_account(Id user) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    {
      auto s = cn->q("SELECT deleted FROM users WHERE id = ?");
      s.bind(1, user);
      if (!s.step() || s.i64(0) != 0) return {DeleteOutcome::gone, {}};
    }
    {
      // Checked inside the transaction, so a server handed to this account a moment ago is seen.
      auto s = cn->q("SELECT 1 FROM servers WHERE owner_id = ? LIMIT 1");
      s.bind(1, user);
      if (s.step()) return {DeleteOutcome::owns_server, {}};
    }
    std::vector<Id> servers;
    {
      auto s = cn->q("SELECT server_id FROM members WHERE user_id = ?");
      s.bind(1, user);
      servers = ids_of(std::move(s));
    }
    // A character no username may hold keeps the freed row's name out of everyone's way.
    cn->q("UPDATE users SET deleted = 1, username = ?, display_name = 'Deleted user',"
          " password_hash = '', avatar_url = NULL, card_banner_url = NULL, preferred_language = NULL,"
          " totp_enabled = 0, totp_secret = '', totp_pending = '' WHERE id = ?")
        .bind(1, "~deleted~" + std::to_string(user))
        .bind(2, user)
        .run();
    for (const char* table : {"recovery_codes", "sessions", "login_challenges", "password_resets",
                              "key_packages", "mls_backups", "members", "event_signups",
                              "reactions"}) {
      cn->q(std::string("DELETE FROM ") + table + " WHERE user_id = ?").bind(1, user).run();
    }
    cn->q("DELETE FROM mls_deliveries WHERE recipient_id = ?").bind(1, user).run();
    cn->q("DELETE FROM user_blocks WHERE blocker_id = ? OR blocked_id = ?").bind(1, user).bind(2, user).run();
    tx.commit();
    return {DeleteOutcome::deleted, std::move(servers)};
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<PersonalDataRepo> make_sql_personal_data(sql::Database& db) {
  return std::make_unique<SqlPersonalData>(db);
}

}  // namespace tarnholm::server
