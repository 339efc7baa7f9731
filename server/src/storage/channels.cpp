/*
 * Stores channels, their categories, the roles attached to both, permission overrides and
 * two-person conversations. A conversation is a channel without a server, with its users in
 * dm_members. Records are read in two steps, first the main row and then its role ids. When a
 * channel leaves a category, by a new layout or because the category is deleted, keep_gate first
 * carries the category's role restriction over to the channel; if that fails for one channel, the
 * whole change is dropped and the refused ids are returned.
 */
#include "access.hpp"
#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlChannels final : public ChannelRepo {
 public:
  explicit SqlChannels(sql::Database& db) : db_(db) {}

  // ---- channels
  static ChannelRec read_channel(sql::Stmt& s) {
    // Positions 0 to 10 follow kChannelCols. The role ids are not among them, so each reader must
    // also call fill_channel_roles.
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
    c.topic = s.opt_text(9);
    c.slowmode_seconds = s.i64(10);
    return c;
  }
  static void fill_channel_roles(sql::Conn& cn, ChannelRec& c) {
    auto s = cn.q("SELECT role_id FROM channel_roles WHERE channel_id = ? ORDER BY role_id");
    s.bind(1, c.id);
    c.role_ids = ids_of(std::move(s));
  }
  static constexpr const char* kChannelCols =
      "SELECT id, server_id, name, kind, announcement, e2ee, priority, position, category_id,"
      " topic, slowmode_seconds FROM channels ";

  // The rows are collected and their statement closed before the role queries run on the same
  // connection. Channels with equal positions are ordered by id.
  std::vector<ChannelRec> channels(Id server) override {
    auto cn = db_.lease();
    std::vector<ChannelRec> out;
    {
      auto s = cn->q(std::string(kChannelCols) + "WHERE server_id = ? ORDER BY position, id");
      s.bind(1, server);
      while (s.step()) out.push_back(read_channel(s));
    }
    for (auto& c : out) fill_channel_roles(*cn, c);
    return out;
  }

  std::optional<ChannelRec> channel(Id id) override {
    auto cn = db_.lease();
    std::optional<ChannelRec> c;
    {
      auto s = cn->q(std::string(kChannelCols) + "WHERE id = ?");
      s.bind(1, id);
      if (!s.step()) return std::nullopt;
      c = read_channel(s);
    }
    fill_channel_roles(*cn, *c);
    return c;
  }

  // The new channel goes to the end of its server: with positions 0, 1 and 4 it gets 5, and the
  // first channel gets 0. Any position in the input is ignored.
  ChannelRec create_channel(const ChannelRec& in) override {
    auto cn = db_.lease();
    std::int64_t pos = 0;
    {
      auto s = cn->q("SELECT COALESCE(max(position) + 1, 0) FROM channels WHERE server_id = ?");
      s.bind(1, in.server_id);
      if (s.step()) pos = s.i64(0);
    }
    ChannelRec c = in;
    c.id = returned_id(cn->q("INSERT INTO channels(server_id, name, kind, announcement, e2ee,"
                             " priority, position, category_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                             " RETURNING id")
                           .bind(1, in.server_id)
                           .bind(2, in.name)
                           .bind(3, in.kind)
                           .bind(4, in.announcement)
                           .bind(5, in.e2ee)
                           .bind(6, in.priority)
                           .bind(7, pos)
                           .bind(8, in.category_id));
    c.position = pos;
    // No channel_roles rows are written here, so the returned record must not repeat roles from
    // the input.
    c.role_ids.clear();
    return c;
  }

  // Writes only the name, the slowmode and the role list, which is replaced as a whole. The topic
  // goes through set_channel_topic, and category and position through set_channel_layout; changes
  // to them in the record have no effect here.
  void update_channel(const ChannelRec& c) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE channels SET name = ?, slowmode_seconds = ? WHERE id = ?")
        .bind(1, c.name)
        .bind(2, c.slowmode_seconds)
        .bind(3, c.id)
        .run();
    write_channel_roles(*cn, c.id, c.role_ids);
    tx.commit();
  }

  void set_channel_topic(Id channel, const Opt& topic) override {
    auto cn = db_.lease();
    cn->q("UPDATE channels SET topic = ? WHERE id = ?").bind(1, topic).bind(2, channel).run();
  }

  void delete_channel(Id id) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM channels WHERE id = ?").bind(1, id).run();
  }

  // All or nothing: an empty result means the layout was committed, otherwise the result lists
  // each channel that could not leave its category and nothing is kept. The loop goes on after a
  // refusal so that the caller learns of all of them at once.
  std::vector<Id> set_channel_layout(
      const std::vector<std::tuple<Id, std::optional<Id>, std::int64_t>>& layout) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    std::vector<Id> refused;
    for (auto& [id, cat, pos] : layout) {
      std::optional<Id> before;
      {
        auto s = cn->q("SELECT category_id FROM channels WHERE id = ?");
        s.bind(1, id);
        if (s.step()) before = s.opt_i64(0);
      }
      // Only a real departure needs the gate: from category 5 to 7 or to none calls keep_gate,
      // while staying in 5 or coming from no category does not.
      if (before && before != cat && !keep_gate(*cn, id, *before)) refused.push_back(id);
      // This also runs for a refused channel, which does no harm because the transaction is then
      // left uncommitted.
      cn->q("UPDATE channels SET category_id = ?, position = ? WHERE id = ?")
          .bind(1, cat)
          .bind(2, pos)
          .bind(3, id)
          .run();
    }
    if (refused.empty()) tx.commit();
    return refused;
  }

  // The channel takes the category's roles as its own when it leaves it; false when it cannot
  // without opening up (see gate_kept_outside).
  static bool keep_gate(sql::Conn& cn, Id channel, Id category) {
    // Only id and role_ids are filled in these two records, as that is all the role helpers and
    // the comparison need.
    ChannelRec ch;
    ch.id = channel;
    fill_channel_roles(cn, ch);
    CategoryRec cat;
    cat.id = category;
    fill_category_roles(cn, cat);
    auto kept = gate_kept_outside(ch.role_ids, cat.role_ids);
    if (!kept) return false;
    // Written only when the list changes. The caller must hold a transaction, since a refusal of a
    // later channel has to undo this too.
    if (*kept != ch.role_ids) write_channel_roles(cn, channel, *kept);
    return true;
  }

  // Replaces the list by deleting and inserting anew, so it belongs inside the caller's
  // transaction; otherwise others could see the channel with no roles in between. Repeated ids are
  // skipped by the conflict clause.
  static void write_channel_roles(sql::Conn& cn, Id channel, const std::vector<Id>& roles) {
    cn.q("DELETE FROM channel_roles WHERE channel_id = ?").bind(1, channel).run();
    for (Id r : roles) {
      cn.q("INSERT INTO channel_roles(channel_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING")
          .bind(1, channel)
          .bind(2, r)
          .run();
    }
  }

  std::vector<CategoryRec> categories(Id server) override {
    auto cn = db_.lease();
    std::vector<CategoryRec> out;
    {
      auto s = cn->q(
          "SELECT id, server_id, name, position FROM categories WHERE server_id = ?"
          " ORDER BY position, id");
      s.bind(1, server);
      while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.i64(3), {}});
    }
    for (auto& c : out) fill_category_roles(*cn, c);
    return out;
  }
  static void fill_category_roles(sql::Conn& cn, CategoryRec& c) {
    auto s = cn.q("SELECT role_id FROM category_roles WHERE category_id = ? ORDER BY role_id");
    s.bind(1, c.id);
    c.role_ids = ids_of(std::move(s));
  }

  std::optional<CategoryRec> category(Id id) override {
    auto cn = db_.lease();
    std::optional<CategoryRec> c;
    {
      auto s = cn->q("SELECT id, server_id, name, position FROM categories WHERE id = ?");
      s.bind(1, id);
      if (!s.step()) return std::nullopt;
      c = CategoryRec{s.i64(0), s.i64(1), s.text(2), s.i64(3), {}};
    }
    fill_category_roles(*cn, *c);
    return c;
  }

  // Uses the same rule as create_channel: one past the highest position in the server, or 0 for
  // the first.
  CategoryRec create_category(Id server, const std::string& name) override {
    auto cn = db_.lease();
    std::int64_t pos = 0;
    {
      auto s = cn->q("SELECT COALESCE(max(position) + 1, 0) FROM categories WHERE server_id = ?");
      s.bind(1, server);
      if (s.step()) pos = s.i64(0);
    }
    Id id = returned_id(
        cn->q("INSERT INTO categories(server_id, name, position) VALUES (?, ?, ?) RETURNING id")
            .bind(1, server)
            .bind(2, name)
            .bind(3, pos));
    return {id, server, name, pos, {}};
  }

  // Replaces the name and the full role list together; an empty list removes all roles. Position
  // is left to set_category_positions.
  void update_category(const CategoryRec& c) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE categories SET name = ? WHERE id = ?").bind(1, c.name).bind(2, c.id).run();
    cn->q("DELETE FROM category_roles WHERE category_id = ?").bind(1, c.id).run();
    for (Id r : c.role_ids) {
      cn->q("INSERT INTO category_roles(category_id, role_id) VALUES (?, ?)"
          " ON CONFLICT DO NOTHING")
          .bind(1, c.id)
          .bind(2, r)
          .run();
    }
    tx.commit();
  }

  // An empty result means the delete was committed. Otherwise the category stays and the result
  // names the channels that hold it back.
  std::vector<Id> delete_category(Id id) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    std::vector<Id> inside, refused;
    {
      auto s = cn->q("SELECT id FROM channels WHERE category_id = ?");
      s.bind(1, id);
      inside = ids_of(std::move(s));
    }
    // Must come before the delete, because keep_gate reads the category's roles. Roles already
    // copied to other channels are dropped with the transaction if one is refused.
    for (Id ch : inside) {
      if (!keep_gate(*cn, ch, id)) refused.push_back(ch);
    }
    if (!refused.empty()) return refused;
    cn->q("DELETE FROM categories WHERE id = ?").bind(1, id).run();
    tx.commit();
    return refused;
  }

  void set_category_positions(const std::vector<std::pair<Id, std::int64_t>>& p) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    for (auto& [id, pos] : p) {
      cn->q("UPDATE categories SET position = ? WHERE id = ?").bind(1, pos).bind(2, id).run();
    }
    tx.commit();
  }

  std::vector<OverrideRec> overrides(Id channel) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT channel_id, target_type, target_id, allow, deny FROM overrides"
        " WHERE channel_id = ? ORDER BY target_type DESC, target_id");
    s.bind(1, channel);
    std::vector<OverrideRec> out;
    while (s.step()) out.push_back({s.i64(0), s.text(1), s.i64(2), s.i64(3), s.i64(4)});
    return out;
  }

  // There is one row per channel and target, and a second call replaces both masks instead of
  // merging them: allow 1, deny 2 followed by allow 4, deny 0 leaves 4 and 0.
  void set_override(const OverrideRec& o) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO overrides(channel_id, target_type, target_id, allow, deny)"
          " VALUES (?, ?, ?, ?, ?) ON CONFLICT(channel_id, target_type, target_id)"
          " DO UPDATE SET allow = excluded.allow, deny = excluded.deny")
        .bind(1, o.channel_id)
        .bind(2, o.target_type)
        .bind(3, o.target_id)
        .bind(4, o.allow)
        .bind(5, o.deny)
        .run();
  }

  bool delete_override(Id channel, const std::string& type, Id target) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM overrides WHERE channel_id = ? AND target_type = ? AND target_id = ?")
        .bind(1, channel)
        .bind(2, type)
        .bind(3, target)
        .run();
    return cn->changes() > 0;
  }

  // Returns the pair's existing conversation or creates one. The lock is taken before the lookup,
  // so a second caller looks only after the first has finished and finds its channel.
  Id open_conversation(Id a, Id b) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    if (cn->pg()) {
      // One conversation per pair even when both open it on different processes at once.
      cn->q("SELECT pg_advisory_xact_lock(hashtextextended(least(?1, ?2)::text || ':' ||"
            " greatest(?1, ?2)::text, 0))")
          .bind(1, a)
          .bind(2, b)
          .run();
    }
    {
      auto s = cn->q(
          "SELECT x.channel_id FROM dm_members x JOIN dm_members y ON x.channel_id = y.channel_id"
          " WHERE x.user_id = ? AND y.user_id = ? LIMIT 1");
      s.bind(1, a).bind(2, b);
      if (s.step()) return s.i64(0);
    }
    Id ch = returned_id(
        cn->q("INSERT INTO channels(server_id, name, kind) VALUES (NULL, 'dm', 'dm') RETURNING id"));
    for (Id u : {a, b}) {
      cn->q("INSERT INTO dm_members(channel_id, user_id) VALUES (?, ?)").bind(1, ch).bind(2, u).run();
    }
    tx.commit();
    return ch;
  }

  std::vector<Id> conversation_members(Id channel) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT user_id FROM dm_members WHERE channel_id = ?");
    s.bind(1, channel);
    return ids_of(std::move(s));
  }

  // Each pair is the channel and the other participant, with the highest channel id first; the
  // join leaves out the user's own row.
  std::vector<std::pair<Id, Id>> conversations_of(Id user) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT x.channel_id, y.user_id FROM dm_members x JOIN dm_members y"
        " ON x.channel_id = y.channel_id AND y.user_id != x.user_id WHERE x.user_id = ?"
        " ORDER BY x.channel_id DESC");
    s.bind(1, user);
    std::vector<std::pair<Id, Id>> out;
    while (s.step()) out.emplace_back(s.i64(0), s.i64(1));
    return out;
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<ChannelRepo> make_sql_channels(sql::Database& db) { return std::make_unique<SqlChannels>(db); }

}  // namespace tarnholm::server
