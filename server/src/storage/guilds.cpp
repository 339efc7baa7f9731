/*
 * Stores servers with their members, bans, invites, roles and emoji. Membership is a row in
 * members, and the owner has one too, because member checks and server lists read that table and
 * not owner_id. People enter through create_server or join_invite, which checks membership, bans
 * and the invite's limits before it adds the row. Changes of several rows that depend on each
 * other share a transaction, while conditional single statements report their success through the
 * number of changed rows.
 */
#include <map>

#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlGuilds final : public GuildRepo {
 public:
  explicit SqlGuilds(sql::Database& db) : db_(db) {}

  // Joins the members table to itself on the server, so each server that has both users counts
  // once.
  std::int64_t mutual_servers(Id a, Id b) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT count(*) FROM members x JOIN members y ON x.server_id = y.server_id"
        " WHERE x.user_id = ? AND y.user_id = ?");
    s.bind(1, a).bind(2, b);
    return s.step() ? s.i64(0) : 0;
  }

  // ---- servers
  ServerRec create_server(const std::string& name, Id owner) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    auto now = now_ms();
    Id sid = returned_id(
        cn->q("INSERT INTO servers(name, owner_id, created_at) VALUES (?, ?, ?) RETURNING id")
            .bind(1, name)
            .bind(2, owner)
            .bind(3, now));
    cn->q("INSERT INTO members(server_id, user_id, joined_at) VALUES (?, ?, ?)")
        .bind(1, sid)
        .bind(2, owner)
        .bind(3, now)
        .run();
    cn->q("INSERT INTO roles(server_id, name, permissions, position, is_everyone)"
          " VALUES (?, '@everyone', 0, 0, 1)")
        .bind(1, sid)
        .run();
    cn->q("INSERT INTO channels(server_id, name, kind, position) VALUES (?, 'general', 'text', 0)")
        .bind(1, sid)
        .run();
    cn->q("INSERT INTO channels(server_id, name, kind, position) VALUES (?, 'Voice', 'voice', 1)")
        .bind(1, sid)
        .run();
    tx.commit();
    ServerRec s;
    s.id = sid;
    s.name = name;
    s.owner_id = owner;
    return s;
  }

  // Columns are read by position, and both server() and servers_of() spell out their own list; a
  // new column has to go into both in the same place.
  static ServerRec read_server(sql::Stmt& s) {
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
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT id, name, owner_id, icon_url, banner_url, chat_bg_url, ticket_log_channel_id"
        " FROM servers WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_server(s);
  }

  std::vector<ServerRec> servers_of(Id user) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT s.id, s.name, s.owner_id, s.icon_url, s.banner_url, s.chat_bg_url,"
        " s.ticket_log_channel_id FROM servers s JOIN members m ON m.server_id = s.id"
        " WHERE m.user_id = ? ORDER BY m.joined_at, s.id");
    s.bind(1, user);
    std::vector<ServerRec> out;
    while (s.step()) out.push_back(read_server(s));
    return out;
  }

  // The conditions are part of the update itself: from must still be the owner, and to must be a
  // member whose account is not deleted. If any of this fails, no row changes and the result is
  // false. Two transfers by the same owner to other users therefore cannot both succeed.
  bool transfer_ownership(Id server, Id from, Id to) override {
    auto cn = db_.lease();
    cn->q("UPDATE servers SET owner_id = ?1 WHERE id = ?2 AND owner_id = ?3 AND EXISTS"
          " (SELECT 1 FROM members m JOIN users u ON u.id = m.user_id"
          " WHERE m.server_id = ?2 AND m.user_id = ?1 AND u.deleted = 0)")
        .bind(1, to)
        .bind(2, server)
        .bind(3, from)
        .run();
    return cn->changes() == 1;
  }

  // Overwrites all five fields, so the record must be complete: an empty optional clears the
  // stored value and does not mean "unchanged". The owner is not written here; transfer_ownership
  // does that.
  void update_server(const ServerRec& r) override {
    auto cn = db_.lease();
    cn->q("UPDATE servers SET name = ?, icon_url = ?, banner_url = ?, chat_bg_url = ?,"
          " ticket_log_channel_id = ? WHERE id = ?")
        .bind(1, r.name)
        .bind(2, r.icon_url)
        .bind(3, r.banner_url)
        .bind(4, r.chat_bg_url)
        .bind(5, r.ticket_log_channel_id)
        .bind(6, r.id)
        .run();
  }

  void delete_server(Id id) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM servers WHERE id = ?").bind(1, id).run();
  }

  bool is_member(Id server, Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT 1 FROM members WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return s.step();
  }

  std::vector<Id> member_ids(Id server) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT user_id FROM members WHERE server_id = ?");
    s.bind(1, server);
    return ids_of(std::move(s));
  }

  // Two queries take the place of one per member: the first lists the members, the second all role
  // assignments of the server, which are then sorted into the records.
  std::vector<MemberRec> members(Id server) override {
    auto cn = db_.lease();
    std::vector<MemberRec> out;
    {
      auto s = cn->q(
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
    // The map points into out, which holds only because out no longer grows from here on; another
    // push_back could move the records and leave the pointers dangling.
    std::map<Id, MemberRec*> by_id;
    for (auto& m : out) by_id[m.user_id] = &m;
    auto s = cn->q(
        "SELECT mr.user_id, mr.role_id FROM member_roles mr JOIN roles r ON r.id = mr.role_id"
        " WHERE mr.server_id = ? ORDER BY r.position DESC");
    s.bind(1, server);
    while (s.step()) {
      // Rows come by falling role position, so each member's role_ids start with the highest role.
      // An assignment for a user missing from the first query is passed over.
      if (auto it = by_id.find(s.i64(0)); it != by_id.end()) it->second->role_ids.push_back(s.i64(1));
    }
    return out;
  }

  // Unlike in members(), the ids come in no particular order.
  std::vector<Id> member_role_ids(Id server, Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT role_id FROM member_roles WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return ids_of(std::move(s));
  }

  void remove_member(Id server, Id user) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM members WHERE server_id = ? AND user_id = ?")
        .bind(1, server)
        .bind(2, user)
        .run();
  }

  // Removing the member and recording the ban are one transaction, so nobody sees the user gone
  // but not yet banned. It also works for a user who is not a member. A repeated ban keeps the
  // first banned_by and time.
  void ban(Id server, Id user, Id by) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("DELETE FROM members WHERE server_id = ? AND user_id = ?")
        .bind(1, server)
        .bind(2, user)
        .run();
    cn->q("INSERT INTO bans(server_id, user_id, banned_by, created_at)"
          " VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING")
        .bind(1, server)
        .bind(2, user)
        .bind(3, by)
        .bind(4, now_ms())
        .run();
    tx.commit();
  }

  bool is_banned(Id server, Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT 1 FROM bans WHERE server_id = ? AND user_id = ?");
    s.bind(1, server).bind(2, user);
    return s.step();
  }

  // The creator comes from the argument, not from the record. A created_at of 0 is replaced by the
  // current time; expires_at and max_uses are stored as given, where 0 means no limit.
  void create_invite(const InviteRec& i, Id creator) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO invites(code, server_id, creator_id, expires_at, max_uses, created_at)"
          " VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, i.code)
        .bind(2, i.server_id)
        .bind(3, creator)
        .bind(4, i.expires_at)
        .bind(5, i.max_uses)
        .bind(6, i.created_at ? i.created_at : now_ms())
        .run();
  }

  static constexpr const char* kInviteCols =
      "SELECT code, server_id, expires_at, max_uses, uses, creator_id, created_at FROM invites ";
  // Positions 0 to 6 follow kInviteCols.
  static InviteRec read_invite(sql::Stmt& s) {
    InviteRec i;
    i.code = s.text(0);
    i.server_id = s.i64(1);
    i.expires_at = s.i64(2);
    i.max_uses = s.i64(3);
    i.uses = s.i64(4);
    i.creator_id = s.i64(5);
    i.created_at = s.i64(6);
    return i;
  }

  // Leaves out invites that have expired or are used up: with max_uses 5, an invite used 4 times
  // is listed, and after the fifth use it is not. Without a creator, the invites of all creators
  // are returned.
  std::vector<InviteRec> usable_invites(Id server, std::optional<Id> creator) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kInviteCols) +
                   "WHERE server_id = ? AND (expires_at = 0 OR expires_at > ?)"
                   " AND (max_uses = 0 OR uses < max_uses)" +
                   (creator ? " AND creator_id = ?" : "") + " ORDER BY created_at DESC, code");
    s.bind(1, server).bind(2, now_ms());
    // The third placeholder exists only when a creator was given, so this condition must match the
    // one that builds the text.
    if (creator) s.bind(3, *creator);
    std::vector<InviteRec> out;
    while (s.step()) out.push_back(read_invite(s));
    return out;
  }

  // Finds the invite even when it is expired or used up; join_invite makes that decision.
  std::optional<InviteRec> invite(const std::string& code) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kInviteCols) + "WHERE code = ?");
    s.bind(1, code);
    if (!s.step()) return std::nullopt;
    return read_invite(s);
  }

  bool delete_invite(const std::string& code) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM invites WHERE code = ?").bind(1, code).run();
    return cn->changes() == 1;
  }

  // Applies the same test as usable_invites without a creator, so the count agrees with that list;
  // change the two together.
  std::int64_t invite_count(Id server) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT count(*) FROM invites WHERE server_id = ? AND (expires_at = 0 OR expires_at > ?)"
        " AND (max_uses = 0 OR uses < max_uses)");
    s.bind(1, server).bind(2, now_ms());
    return s.step() ? s.i64(0) : 0;
  }

  // The order of the checks decides the answer: a member who opens an expired invite hears
  // already_member, and a banned user hears banned. Only a successful join reaches commit(), so
  // the other results use up nothing. With max_uses 1, the second of two users waits for the row,
  // then reads uses as 1 and gets exhausted.
  JoinOutcome join_invite(const std::string& code, Id user) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    // Locked to the end, so uses are counted right when processes share the invite.
    auto s = cn->q(std::string("SELECT server_id, expires_at, max_uses, uses FROM invites"
                               " WHERE code = ?") +
                   cn->pick("", " FOR UPDATE"));
    s.bind(1, code);
    // There is no server to name for an unknown code, so 0 stands in its place.
    if (!s.step()) return {JoinResult::not_found, 0};
    const Id server = s.i64(0);
    auto expires = s.i64(1), max_uses = s.i64(2), uses = s.i64(3);
    {
      auto m = cn->q("SELECT 1 FROM members WHERE server_id = ? AND user_id = ?");
      m.bind(1, server).bind(2, user);
      if (m.step()) return {JoinResult::already_member, server};
    }
    {
      auto b = cn->q("SELECT 1 FROM bans WHERE server_id = ? AND user_id = ?");
      b.bind(1, server).bind(2, user);
      if (b.step()) return {JoinResult::banned, server};
    }
    if (expires != 0 && expires < now_ms()) return {JoinResult::expired, server};
    if (max_uses != 0 && uses >= max_uses) return {JoinResult::exhausted, server};
    cn->q("UPDATE invites SET uses = uses + 1 WHERE code = ?").bind(1, code).run();
    // The lock covers this invite only; the conflict clause handles the same user joining at the
    // same moment through another one.
    cn->q("INSERT INTO members(server_id, user_id, joined_at) VALUES (?, ?, ?)"
          " ON CONFLICT DO NOTHING")
        .bind(1, server)
        .bind(2, user)
        .bind(3, now_ms())
        .run();
    tx.commit();
    return {JoinResult::joined, server};
  }

  // ---- roles
  static RoleRec read_role(sql::Stmt& s) {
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

  std::vector<RoleRec> roles(Id server) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kRoleCols) + "WHERE server_id = ? ORDER BY position DESC, id");
    s.bind(1, server);
    std::vector<RoleRec> out;
    while (s.step()) out.push_back(read_role(s));
    return out;
  }

  std::optional<RoleRec> role(Id id) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kRoleCols) + "WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_role(s);
  }

  // New roles start at position 1, just above '@everyone' at 0. The others move up first to make
  // room: roles at 1 and 2 become 2 and 3. Shift and insert share a transaction, so a failed
  // insert leaves no gap.
  RoleRec create_role(Id server, const std::string& name, std::int64_t permissions,
                      std::optional<std::int64_t> color, bool hoist) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    cn->q("UPDATE roles SET position = position + 1 WHERE server_id = ? AND is_everyone = 0")
        .bind(1, server)
        .run();
    RoleRec r;
    r.id = returned_id(cn->q("INSERT INTO roles(server_id, name, permissions, color, hoist,"
                             " position) VALUES (?, ?, ?, ?, ?, 1) RETURNING id")
                           .bind(1, server)
                           .bind(2, name)
                           .bind(3, permissions)
                           .bind(4, color)
                           .bind(5, hoist));
    tx.commit();
    r.server_id = server;
    r.name = name;
    r.permissions = permissions;
    r.color = color;
    r.hoist = hoist;
    r.position = 1;
    return r;
  }

  // Writes name, permissions, color and hoist, and an empty color clears the stored one. Position
  // is changed only by set_role_positions and by the shift in create_role.
  void update_role(const RoleRec& r) override {
    auto cn = db_.lease();
    cn->q("UPDATE roles SET name = ?, permissions = ?, color = ?, hoist = ? WHERE id = ?")
        .bind(1, r.name)
        .bind(2, r.permissions)
        .bind(3, r.color)
        .bind(4, r.hoist)
        .bind(5, r.id)
        .run();
  }

  void delete_role(Id id) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    // Overrides name their target by type and id together, so the type must be matched as well, or
    // an override for another kind of target with the same number would go too.
    cn->q("DELETE FROM overrides WHERE target_type = 'role' AND target_id = ?").bind(1, id).run();
    cn->q("DELETE FROM roles WHERE id = ?").bind(1, id).run();
    tx.commit();
  }

  // Entries for '@everyone' are silently skipped, which keeps that role at the bottom. The
  // transaction keeps readers from seeing a half-sorted list.
  void set_role_positions(const std::vector<std::pair<Id, std::int64_t>>& positions) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    for (auto& [id, pos] : positions) {
      cn->q("UPDATE roles SET position = ? WHERE id = ? AND is_everyone = 0")
          .bind(1, pos)
          .bind(2, id)
          .run();
    }
    tx.commit();
  }

  // Giving a role the member already has changes nothing and is not an error.
  void add_member_role(Id server, Id user, Id role) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO member_roles(server_id, user_id, role_id) VALUES (?, ?, ?)"
          " ON CONFLICT DO NOTHING")
        .bind(1, server)
        .bind(2, user)
        .bind(3, role)
        .run();
  }

  void remove_member_role(Id server, Id user, Id role) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM member_roles WHERE server_id = ? AND user_id = ? AND role_id = ?")
        .bind(1, server)
        .bind(2, user)
        .bind(3, role)
        .run();
  }

  // ---- emoji
  std::vector<EmojiRec> emoji(Id server) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT id, server_id, name, url FROM emoji WHERE server_id = ? ORDER BY name");
    s.bind(1, server);
    std::vector<EmojiRec> out;
    while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3)});
    return out;
  }

  // Returns nothing when the insert conflicts with an existing emoji, since RETURNING then yields
  // no row.
  std::optional<Id> add_emoji(Id server, const std::string& name, const std::string& url) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "INSERT INTO emoji(server_id, name, url) VALUES (?, ?, ?) ON CONFLICT DO NOTHING"
        " RETURNING id");
    s.bind(1, server).bind(2, name).bind(3, url);
    if (!s.step()) return std::nullopt;
    return s.i64(0);
  }

  // The server is part of the condition, so an id that belongs to another server deletes nothing
  // and gives false.
  bool delete_emoji(Id server, Id id) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM emoji WHERE server_id = ? AND id = ?").bind(1, server).bind(2, id).run();
    return cn->changes() > 0;
  }

 private:
  // Only a reference is kept, so the Database must outlive this object.
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<GuildRepo> make_sql_guilds(sql::Database& db) { return std::make_unique<SqlGuilds>(db); }

}  // namespace tarnholm::server
