/*
 * Stores and reads chat messages, pins, threads and reactions, and searches message text, on
 * SQLite or PostgreSQL. Reads of whole messages share one SELECT and one row reader, which builds
 * the records and then adds reactions with a second query for the page. Search has its own shorter
 * column list and a different match condition for each database. Each call leases its own
 * connection from the shared database object, which is the only state kept between calls.
 */
#include <cstdio>
#include <map>

#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

// The column order is a contract with read_messages, which reads by index 0 to 16. LEFT JOINs keep
// a message whose author or reply target has no row. The trailing space lets callers append their
// WHERE directly.
const char* kMessageSelect =
    "SELECT m.id, m.channel_id, m.author_id, COALESCE(u.display_name, ''), m.body, m.created_at,"
    " m.ciphertext, m.pinned, m.reply_to, m.thread_root, m.event_id, m.attachments, m.embeds,"
    " m.edited_at, ru.display_name, r.body,"
    " (SELECT count(*) FROM messages t WHERE t.thread_root = m.id)"
    " FROM messages m LEFT JOIN users u ON u.id = m.author_id"
    " LEFT JOIN messages r ON r.id = m.reply_to LEFT JOIN users ru ON ru.id = r.author_id ";

// The phrases of a query made of quoted phrases ("a" "b ""c"""), as a JSON array of texts.
std::string phrases_json(const std::string& q) {
  // Text outside quotes is skipped, and a phrase with no closing quote runs to the end of the
  // input.
  std::string out = "[";
  std::size_t i = 0;
  bool first = true;
  while (i < q.size()) {
    if (q[i] != '"') {
      ++i;
      continue;
    }
    std::string phrase;
    for (++i; i < q.size(); ++i) {
      if (q[i] == '"') {
        // A doubled quote stands for one literal quote: add it once and step over its twin, so the
        // phrase goes on.
        if (i + 1 < q.size() && q[i + 1] == '"') {
          phrase += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      phrase += q[i];
    }
    std::string quoted = "\"";
    for (unsigned char ch : phrase) {
      if (ch == '"' || ch == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(ch);
      } else if (ch < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", ch);
        quoted += buf;
      } else {
        quoted += static_cast<char>(ch);
      }
    }
    out += (first ? "" : ",") + quoted + "\"";
    first = false;
  }
  return out + "]";
}

std::string utf8_prefix(const std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte cut off. While it is a continuation byte the cut lies inside a
  // character, so it moves back. With a limit of 200 and a two-byte character at bytes 199 and
  // 200, n drops to 199. The ellipsis comes on top of the limit.
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "…";
}

class SqlMessages final : public MessageRepo {
 public:
  explicit SqlMessages(sql::Database& db) : db_(db) {}

  // ---- messages
  // A fresh message has no reactions yet, so its read skips that query.
  static std::vector<MessageRec> read_messages(sql::Conn& cn, sql::Stmt& s, Id viewer,
                                               bool with_reactions = true) {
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
      if (auto b = s.opt_text(15)) m.reply_to_body = utf8_prefix(*b, 200);
      m.reply_count = s.i64(16);
      out.push_back(std::move(m));
    }
    if (out.empty() || !with_reactions) return out;
    // One query for the reactions of the whole page.
    std::vector<Id> ids;
    // The pointers into out hold only because out does not grow after this point.
    std::map<Id, MessageRec*> by_id;
    for (auto& m : out) {
      ids.push_back(m.id);
      by_id[m.id] = &m;
    }
    // One row per message and emoji: how many users reacted, and 1 if the viewer is among them.
    // Emoji come in the order they were first used on the message. The viewer's placeholder
    // precedes the id list in the text, hence the bind order.
    auto r = cn.q(std::string("SELECT message_id, emoji, count(*),"
                              " max(CASE WHEN user_id = ? THEN 1 ELSE 0 END) FROM reactions"
                              " WHERE message_id IN (") +
                  ids_in(cn) +
                  ") GROUP BY message_id, emoji ORDER BY message_id, min(created_at), emoji");
    r.bind(1, viewer).bind(2, json_ids(ids));
    while (r.step()) {
      if (auto it = by_id.find(r.i64(0)); it != by_id.end()) {
        it->second->reactions.push_back({r.text(1), r.i64(2), r.i64(3) != 0});
      }
    }
    return out;
  }

  // The highest id stands for the latest post, and no post by this author in the channel gives
  // nullopt.
  std::optional<std::int64_t> last_posted_at(Id channel, Id author) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT created_at FROM messages WHERE author_id = ? AND channel_id = ? ORDER BY id DESC LIMIT 1");
    s.bind(1, author).bind(2, channel);
    if (!s.step()) return std::nullopt;
    return s.i64(0);
  }

  // Inserts, then reads the row back through the shared SELECT, so the result carries the joined
  // names and reply preview that the INSERT alone cannot return.
  MessageRec insert_message(const NewMessage& n) override {
    auto cn = db_.lease();
    Id id = returned_id(
        cn->q("INSERT INTO messages(channel_id, author_id, body, ciphertext, reply_to, thread_root,"
              " event_id, attachments, embeds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
              " RETURNING id")
            .bind(1, n.channel_id)
            .bind(2, n.author_id)
            .bind(3, n.body)
            .bind(4, n.ciphertext)
            .bind(5, n.reply_to)
            .bind(6, n.thread_root)
            .bind(7, n.event_id)
            .bind(8, n.attachments_json)
            .bind(9, n.embeds_json)
            .bind(10, now_ms()));
    auto s = cn->q(std::string(kMessageSelect) + "WHERE m.id = ?");
    s.bind(1, id);
    auto v = read_messages(*cn, s, n.author_id, false);
    return v.at(0);
  }

  std::optional<MessageRec> message(Id id, Id viewer) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kMessageSelect) + "WHERE m.id = ?");
    s.bind(1, id);
    auto v = read_messages(*cn, s, viewer);
    if (v.empty()) return std::nullopt;
    return v[0];
  }

  // Newest first, without thread replies. The before id is exclusive, so a caller passes the last
  // id it got: with ids 5, 7 and 9 and a limit of 2, the first page is 9, 7 and before = 7 then
  // gives 5.
  std::vector<MessageRec> list_messages(Id channel, int limit, std::optional<Id> before,
                                        Id viewer) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.thread_root IS NULL AND m.id < ?"
                   " ORDER BY m.id DESC LIMIT ?");
    s.bind(1, channel).bind(2, before.value_or(INT64_MAX)).bind(3, limit);
    return read_messages(*cn, s, viewer);
  }

  // Has no thread_root filter, so pinned thread replies are listed too.
  std::vector<MessageRec> list_pins(Id channel, Id viewer) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.pinned = 1 ORDER BY m.id DESC LIMIT 200");
    s.bind(1, channel);
    return read_messages(*cn, s, viewer);
  }

  // Oldest first, unlike the channel list, so the limit keeps the earliest replies.
  std::vector<MessageRec> list_thread(Id channel, Id root, int limit, Id viewer) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kMessageSelect) +
                   "WHERE m.channel_id = ? AND m.thread_root = ? ORDER BY m.id ASC LIMIT ?");
    s.bind(1, channel).bind(2, root).bind(3, limit);
    return read_messages(*cn, s, viewer);
  }

  // Body and ciphertext are replaced together, so neither is left over from the earlier text. The
  // returned time is the one written to edited_at.
  std::int64_t edit_message(Id id, const std::string& body, const Opt& ciphertext) override {
    auto cn = db_.lease();
    auto now = now_ms();
    cn->q("UPDATE messages SET body = ?, ciphertext = ?, edited_at = ? WHERE id = ?")
        .bind(1, body)
        .bind(2, ciphertext)
        .bind(3, now)
        .bind(4, id)
        .run();
    return now;
  }

  void delete_message(Id id) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM messages WHERE id = ?").bind(1, id).run();
  }

  void set_pinned(Id id, bool pinned) override {
    auto cn = db_.lease();
    cn->q("UPDATE messages SET pinned = ? WHERE id = ?").bind(1, pinned).bind(2, id).run();
  }

  // Adding a reaction twice or removing an absent one touches no row and reports changed as false,
  // while count is still filled in. If two users have an emoji and a third adds it, the result is
  // changed with count 3; the same call again gives unchanged with count 3.
  ReactOutcome react(Id message, Id user, const std::string& emoji, bool remove) override {
    auto cn = db_.lease();
    if (remove) {
      cn->q("DELETE FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?")
          .bind(1, message)
          .bind(2, emoji)
          .bind(3, user)
          .run();
    } else {
      cn->q("INSERT INTO reactions(message_id, emoji, user_id, created_at)"
            " VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING")
          .bind(1, message)
          .bind(2, emoji)
          .bind(3, user)
          .bind(4, now_ms())
          .run();
    }
    ReactOutcome out;
    out.changed = cn->changes() > 0;
    auto s = cn->q("SELECT count(*) FROM reactions WHERE message_id = ? AND emoji = ?");
    s.bind(1, message).bind(2, emoji);
    if (s.step()) out.count = s.i64(0);
    return out;
  }

  // Counts different emoji, not reactions: three users with one emoji and a fourth with another
  // give 2.
  std::int64_t distinct_reactions(Id message) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT count(DISTINCT emoji) FROM reactions WHERE message_id = ?");
    s.bind(1, message);
    return s.step() ? s.i64(0) : 0;
  }

  // Hits come only from the given channels and are ordered by newest id, not by relevance.
  std::vector<SearchHitRec> search(const std::vector<Id>& channels, const std::string& fts_query,
                                   int limit) override {
    auto cn = db_.lease();
    const std::string cols =
        "SELECT m.id, m.channel_id, c.name, COALESCE(u.display_name, ''), m.body, m.created_at";
    const std::string joins =
        " JOIN channels c ON c.id = m.channel_id LEFT JOIN users u ON u.id = m.author_id";
    // Starts with AND because it follows the match condition in both variants. Its two
    // placeholders must stay after the query's, as the binds below are shared.
    const std::string where = std::string(" AND m.body != '' AND m.channel_id IN (") +
                              ids_in(*cn) + ") ORDER BY m.id DESC LIMIT ?";
    // SQLite takes the quoted phrases as they are; PostgreSQL gets every phrase matched on its
    // own (all must match), the same meaning over its text search.
    auto s = cn->q(
        cn->pg() ? cols + " FROM messages m" + joins +
                       " WHERE NOT EXISTS (SELECT 1 FROM json_array_elements_text(?::json) w"
                       " WHERE NOT to_tsvector('simple', m.body) @@"
                       " phraseto_tsquery('simple', w))" + where
                 : cols + " FROM messages_fts f JOIN messages m ON m.id = f.rowid" + joins +
                       " WHERE messages_fts MATCH ?" + where);
    s.bind(1, cn->pg() ? phrases_json(fts_query) : fts_query);
    s.bind(2, json_ids(channels)).bind(3, limit);
    std::vector<SearchHitRec> out;
    while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3), s.text(4), s.i64(5)});
    return out;
  }

 private:
  // Held by reference, so the database must outlive this object.
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<MessageRepo> make_sql_messages(sql::Database& db) { return std::make_unique<SqlMessages>(db); }

}  // namespace tarnholm::server
