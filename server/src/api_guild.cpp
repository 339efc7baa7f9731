// Servers, membership, invites, channels, categories, roles, overrides and emoji.
#include <algorithm>
#include <set>

#include "api_common.hpp"
#include "crypto.hpp"

namespace tarnholm::server {
namespace {

// What one server may hold; each of these comes back whole in one answer.

// Acting on another member needs the bit and seniority; the owner is out of everyone's reach.
void require_above(Api& api, const ServerCtx& ctx, Id target, const char* action) {
  // Self is tested before the owner and before rank, so an owner who targets themselves gets this
  // 400 and not the 403 below.
  if (target == ctx.access.user_id) fail(400, std::string("you cannot ") + action + " yourself");
  if (target == ctx.server.owner_id) fail(403, std::string("the owner cannot be ") + action + "ed");
  // Equal rank is refused too: a caller of rank 5 can act on a member of rank 4, but not on one of
  // rank 5.
  if (rank_of(api.db, ctx.server, target) >= ctx.access.rank) {
    fail(403, std::string("you can only ") + action + " members below your highest role");
  }
}

// Looks the role up by id alone and then compares its server, so a role of another server gives
// the same 404 as one that does not exist. The dereference after the check relies on fail not
// returning.
RoleRec role_in(Api& api, const ServerCtx& ctx, Id role) {
  auto r = api.db.role(role);
  if (!r || r->server_id != ctx.server.id) fail(404, "role not found");
  return *r;
}

// Compares the role's position with the caller's rank; equal is refused. @everyone passes whatever
// the rank, so a route that must not touch it has to test is_everyone itself. The owner has no
// exemption here, so access.rank has to lie above a role before even the owner can manage it.
void require_role_below(const ServerCtx& ctx, const RoleRec& r) {
  if (!r.is_everyone && r.position >= ctx.access.rank) {
    fail(403, "you can only manage roles below your highest role");
  }
}

// Nobody hands out rights they do not hold themselves.
std::int64_t check_grantable(const ServerCtx& ctx, std::int64_t bits) {
  // The range is checked first and for everybody, so a negative number or one above ALL is a 400
  // even when the owner sends it.
  if (bits < 0 || bits > perm::ALL) fail(400, "permissions must be a sum of known permission bits");
  // The owner and administrators may grant any known bit. For others, bits & ~perms leaves the
  // rights that are asked for but not held: with perms 0b0110 and bits 0b0101 it leaves 0b0001, so
  // the request is refused.
  if (!ctx.access.owner && !(ctx.access.perms & perm::ADMINISTRATOR) &&
      (bits & ~ctx.access.perms) != 0) {
    fail(403, "you cannot grant permissions you do not have");
  }
  if ((bits & perm::ADMINISTRATOR) && !ctx.access.owner && !(ctx.access.perms & perm::ADMINISTRATOR)) {
    fail(403, "only administrators can grant Administrator");
  }
  return bits;
}

// The result is empty when no colour was given, which differs from 0, a valid colour (black). The
// highest value accepted is 0xFFFFFF, or 16777215. The role edit tests for the key before calling
// this, since an empty result there overwrites the old colour.
std::optional<std::int64_t> check_color(const json& b) {
  auto c = opt_int(b, "color");
  if (c && (*c < 0 || *c > 0xFFFFFF)) fail(400, "color must be a 24-bit RGB number");
  return c;
}

// Builds the role list a channel or category is restricted to. A missing or null role_ids gives an
// empty list, @everyone is left out, and duplicates are dropped with the first one keeping its
// place: [7, 3, 7] becomes [7, 3]. One role of another server refuses the whole list through
// role_in.
std::vector<Id> check_role_ids(Api& api, const ServerCtx& ctx, const json& b) {
  std::vector<Id> out;
  auto it = b.find("role_ids");
  if (it == b.end() || it->is_null()) return out;
  // The size is that of the list as sent, before duplicates are dropped. It bounds the number of
  // role lookups below and keeps the linear search for duplicates short.
  if (!it->is_array() || it->size() > 250) fail(400, "role_ids must be a list of role ids");
  for (const auto& v : *it) {
    // opt_id reads a named field of an object, so each bare list element is wrapped in a one-field
    // object to get the same parsing as every other id.
    json one = {{"id", v}};
    auto id = opt_id(one, "id");
    if (!id) fail(400, "role_ids must be a list of role ids");
    auto r = role_in(api, ctx, *id);
    if (!r.is_everyone && std::find(out.begin(), out.end(), r.id) == out.end()) out.push_back(r.id);
  }
  return out;
}

// Channel routes name only the channel, so the server is taken from the channel's record. The
// order is channel, then membership of its server, then the right to view it; each failure carries
// the same text. On return ctx_out holds the caller's context, which callers need for their own
// permission checks.
ChannelRec server_channel(Api& api, Id channel, Id user, ServerCtx& ctx_out) {
  // A channel of a server the caller is not in answers exactly like a missing one.
  auto c = api.db.channel(channel);
  // server_id is optional: a channel that belongs to no server is answered as not found here, and
  // the dereference below depends on that.
  if (!c || !c->server_id) fail(404, "channel not found");
  ctx_out = member_of(api, *c->server_id, user, "channel not found");
  if (!can_view(api.db, ctx_out.access, *c)) fail(404, "channel not found");
  return *c;
}

// Call this after the member is gone from the database, with a member list read before that. The
// earlier list still holds the user who leaves, so their own clients get the remove frame along
// with everyone else's. The channel ids are those of the whole server, whether or not the user
// could see each one.
void removed_from_server(Api& api, Id server, Id user, const std::vector<Id>& members_before) {
  std::vector<Id> channels;
  for (const auto& c : api.db.channels(server)) channels.push_back(c.id);
  api.notifier.left_server(server, user, channels);
  api.notifier.to_users(members_before, frame_member_remove(server, user));
}

// A body without a kind means a text channel. The comparison is exact, so "Voice" is refused.
std::string check_kind(const json& b) {
  auto kind = opt_string(b, "kind", 16).value_or("text");
  if (kind != "text" && kind != "voice") fail(400, "kind must be \"text\" or \"voice\"");
  return kind;
}

// A change to what members may see or do: subscriptions that lost their channel are dropped, and
// every member's client reloads the server.
void roles_changed(Api& api, Id server) {
  // Callers store their change first, so a client that reloads on this frame reads the new state.
  api.notifier.recheck_server(server);
  api.notifier.to_users(api.db.member_ids(server), frame_roles_changed(server));
}

}  // namespace

// Registers the handlers. Those for an existing server mostly run in one order: load the caller's
// context, require a permission, validate the body, write, notify, answer. A failed check leaves
// through fail before the write. Changes to roles, overrides or role lists go through
// roles_changed, which also rechecks subscriptions; several others send only the reload frame.
void Api::add_guild_routes() {
  // ---- servers
  add("GET", "/servers", false, [](Call& c) {
    json out = json::array();
    for (const auto& s : c.api.db.servers_of(c.me.user)) out.push_back(to_json(s));
    return ok_json(out);
  });

  add("POST", "/servers", false, [](Call& c) {
    std::string name = need_string(c.body(), "name", 1, 100);
    // Counts the servers the caller is in, joined ones as well as their own: at 199 one more can
    // be created, at 200 the request is refused.
    if (c.api.db.servers_of(c.me.user).size() >= 200) fail(400, "you are in too many servers");
    auto s = c.api.db.create_server(name, c.me.user);
    return ok_json({{"server", to_json(s)}}, 201);
  });

  add("PATCH", "/servers/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
    const auto& b = c.body();
    auto s = ctx.server;
    // opt_string only tells whether a name was sent; need_string then holds it to 1 to 100.
    // Without one, s keeps the name loaded with the context.
    if (opt_string(b, "name", 100)) s.name = need_string(b, "name", 1, 100);
    // The presence of the key separates "leave it" from "clear it": an absent key leaves the field
    // alone, an empty string or no value clears it, and any other URL replaces it.
    auto take = [&](const char* key, Opt& field) {
      if (b.contains(key)) {
        auto v = opt_url(b, key);
        field = (v && v->empty()) ? std::nullopt : v;
      }
    };
    take("icon_url", s.icon_url);
    take("banner_url", s.banner_url);
    take("chat_bg_url", s.chat_bg_url);
    if (b.contains("ticket_log_channel_id")) {
      auto ch = opt_id(b, "ticket_log_channel_id");
      if (ch) {
        auto rec = c.api.db.channel(*ch);
        // The record's server_id is optional, so s.id is wrapped to compare like with like; a
        // channel without a server is then unequal and refused.
        if (!rec || rec->server_id != std::optional<Id>(s.id)) fail(400, "that channel is not in this server");
        if (rec->kind == "voice" || rec->e2ee) fail(400, "the ticket log must be a plain text channel");
      }
      // With the key present but no id in it, the checks above are skipped and the setting is
      // cleared.
      s.ticket_log_channel_id = ch;
    }
    c.api.db.update_server(s);
    // The reload frame is reused for a new name or picture. No subscription recheck is asked for,
    // because nothing set here decides who may view a channel.
    c.api.notifier.to_users(c.api.db.member_ids(s.id), frame_roles_changed(s.id));
    return ok_json(to_json(s));
  });

  add("DELETE", "/servers/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    if (!ctx.access.owner) fail(403, "only the owner can delete the server");
    // Members and channel ids are read while the server still exists; after the delete there would
    // be nothing to list, and the notifications below need both.
    auto members = c.api.db.member_ids(ctx.server.id);
    std::vector<Id> channels;
    for (const auto& ch : c.api.db.channels(ctx.server.id)) channels.push_back(ch.id);
    c.api.db.delete_server(ctx.server.id);
    // Each pass gives the full member list to to_users, so a client hears of its own removal
    // wherever its user stands in the loop.
    for (Id m : members) {
      c.api.notifier.left_server(ctx.server.id, m, channels);
      c.api.notifier.to_users(members, frame_member_remove(ctx.server.id, m));
    }
    return no_content();
  });

  add("POST", "/servers/{}/leave", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    // Leaving must not strand the server without its owner, so the owner is stopped before
    // anything is written.
    if (ctx.access.owner) fail(400, "the owner cannot leave; delete the server or hand it over first");
    auto members = c.api.db.member_ids(ctx.server.id);
    c.api.db.remove_member(ctx.server.id, c.me.user);
    removed_from_server(c.api, ctx.server.id, c.me.user, members);
    return no_content();
  });

  add("GET", "/servers/{}/me", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    // These are the caller's permissions for the server as a whole; no channel is involved, so
    // overrides do not show in them.
    return ok_json({{"owner", ctx.access.owner}, {"permissions", ctx.access.perms}});
  });

  add("GET", "/servers/{}/members", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    // The roles are loaded once and matched in memory for each member, which saves a query per
    // role id.
    auto roles = c.api.db.roles(ctx.server.id);
    json out = json::array();
    for (const auto& m : c.api.db.members(ctx.server.id)) {
      // Names follow the order of the member's role ids. An id that matches no loaded role adds no
      // name but still appears in role_ids, so the two lists can differ in length. "@everyone" is
      // added by hand as the last name for each member.
      json names = json::array();
      for (Id rid : m.role_ids) {
        for (const auto& r : roles) {
          if (r.id == rid) names.push_back(r.name);
        }
      }
      names.push_back("@everyone");
      out.push_back({{"user_id", id_json(m.user_id)},
                     {"username", m.username},
                     {"display_name", m.display_name},
                     {"nickname", m.nickname ? json(*m.nickname) : json(nullptr)},
                     {"avatar_url", m.avatar_url ? json(*m.avatar_url) : json(nullptr)},
                     {"role_ids", ids_json(m.role_ids)},
                     {"roles", names},
                     {"owner", m.user_id == ctx.server.owner_id},
                     {"status", c.api.notifier.online(m.user_id) ? "online" : "offline"}});
    }
    return ok_json(out);
  });

  add("DELETE", "/servers/{}/members/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::KICK_MEMBERS, "Kick Members");
    Id target = c.param_id(1);
    // Membership is tested before rank, so a user outside the server gives a 404 and not an answer
    // about rank.
    if (!c.api.db.is_member(ctx.server.id, target)) fail(404, "member not found");
    require_above(c.api, ctx, target, "kick");
    auto members = c.api.db.member_ids(ctx.server.id);
    c.api.db.remove_member(ctx.server.id, target);
    removed_from_server(c.api, ctx.server.id, target, members);
    return no_content();
  });

  add("POST", "/servers/{}/bans", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::BAN_MEMBERS, "Ban Members");
    auto target = opt_id(c.body(), "user_id");
    if (!target) fail(400, "user_id is required");
    // The target needs an account but not a membership, so somebody who already left, or never
    // joined, can be banned as well.
    if (!c.api.db.user_by_id(*target)) fail(404, "user not found");
    require_above(c.api, ctx, *target, "ban");
    // Both values are read before the ban is stored. was_member decides whether the leave steps
    // run: for somebody who was not in the server there are no subscriptions to drop and no
    // departure to announce.
    bool was_member = c.api.db.is_member(ctx.server.id, *target);
    auto members = c.api.db.member_ids(ctx.server.id);
    c.api.db.ban(ctx.server.id, *target, c.me.user);
    if (was_member) removed_from_server(c.api, ctx.server.id, *target, members);
    return no_content();
  });

  add("POST", "/servers/{}/invites", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::CREATE_INVITE, "Create Invite");
    const auto& b = c.body();
    auto hours = opt_int(b, "expires_in_hours");
    auto uses = opt_int(b, "max_uses");
    // The bound is 8784 hours. It also keeps the conversion below small: 8784 * 3600000 is
    // 31622400000 milliseconds, which fits easily in 64 bits.
    if (hours && (*hours < 0 || *hours > 24 * 366)) fail(400, "expires_in_hours is out of range");
    if (uses && (*uses < 0 || *uses > 100000)) fail(400, "max_uses is out of range");
    if (c.api.db.invite_count(ctx.server.id) >= c.api.cfg.max_invites) {
      fail(400, "this server already has " + std::to_string(c.api.cfg.max_invites) +
                    " usable invites, its limit; let some expire or get used up first");
    }
    InviteRec inv;
    inv.code = crypto::random_token(9);
    inv.server_id = ctx.server.id;
    // 0 stands for an invite that does not expire, and a missing value and a sent 0 both lead to
    // it; the answer shows it as null. 24 hours gives now plus 86400000 milliseconds.
    inv.expires_at = hours && *hours > 0 ? now_ms() + *hours * 3600000 : 0;
    // Here too a missing value and 0 are stored alike.
    inv.max_uses = uses.value_or(0);
    c.api.db.create_invite(inv, c.me.user);
    return ok_json({{"code", inv.code},
                    {"server_id", id_json(ctx.server.id)},
                    {"expires_at", inv.expires_at ? json(iso_time(inv.expires_at)) : json(nullptr)},
                    {"max_uses", inv.max_uses}},
                   201);
  });

  add("POST", "/invites/{}", false, [](Call& c) {
    const std::string& code = c.params[0];
    // An overlong code gets the same 404 as an unknown one, without a database lookup.
    if (code.size() > 64) fail(404, "invite not found");
    Id server = 0;
    // One storage call both judges the invite and joins the user. It also fills in server, which
    // the two successful cases read.
    switch (c.api.db.join_invite(code, c.me.user, server)) {
      case JoinResult::joined:
        // The list is read after the join, so the new member's own clients are told to reload as
        // well.
        c.api.notifier.to_users(c.api.db.member_ids(server), frame_roles_changed(server));
        // Joining and being a member already give the same answer, so a client may repeat the
        // request; only a real join sends the frame.
        [[fallthrough]];
      case JoinResult::already_member: return ok_json({{"server_id", id_json(server)}});
      case JoinResult::not_found: fail(404, "invite not found");
      case JoinResult::expired: fail(410, "this invite has expired");
      case JoinResult::exhausted: fail(410, "this invite has been used up");
      case JoinResult::banned: fail(403, "you are banned from this server");
    }
    // Reached only when the result matches none of the cases; without it the handler could run off
    // its end with no value to return.
    fail(500, "internal error");
  });

  // ---- channels
  add("GET", "/servers/{}/channels", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    json out = json::array();
    for (const auto& ch : c.api.db.channels(ctx.server.id)) {
      // Channels the caller may not view are left out without a trace, in line with the 404 that
      // server_channel gives for them.
      if (can_view(c.api.db, ctx.access, ch)) out.push_back(to_json(ch));
    }
    return ok_json(out);
  });

  add("POST", "/servers/{}/channels", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    const auto& b = c.body();
    ChannelRec ch;
    ch.server_id = ctx.server.id;
    ch.name = need_string(b, "name", 1, 100);
    ch.kind = check_kind(b);
    // Needs ch.kind to be set already. Encryption is dropped without an error for other kinds:
    // {"kind": "voice", "e2ee": true} creates an ordinary voice channel.
    ch.e2ee = opt_bool(b, "e2ee").value_or(false) && ch.kind == "text";
    ch.announcement = opt_bool(b, "announcement").value_or(false);
    ch.priority = opt_bool(b, "priority").value_or(false);
    ch.category_id = opt_id(b, "category_id");
    if (ch.category_id) {
      auto cat = c.api.db.category(*ch.category_id);
      if (!cat || cat->server_id != ctx.server.id) fail(400, "that category is not in this server");
    }
    // All channels of the server count, including those hidden from the caller: with 499 one more
    // fits, with 500 the request is refused.
    if (c.api.db.channels(ctx.server.id).size() >= 500) fail(400, "this server has too many channels");
    auto made = c.api.db.create_channel(ch);
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return ok_json(to_json(made), 201);
  });

  add("PATCH", "/channels/{}", false, [](Call& c) {
    ServerCtx ctx;
    auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    const auto& b = c.body();
    if (opt_string(b, "name", 100)) ch.name = need_string(b, "name", 1, 100);
    // The list sent replaces the old one as a whole. null or [] empties it, while a body without
    // the key leaves it as it was.
    if (b.contains("role_ids")) ch.role_ids = check_role_ids(c.api, ctx, b);
    c.api.db.update_channel(ch);
    roles_changed(c.api, ctx.server.id);
    // Reads the channel back, so the answer shows what was stored and not the edited copy.
    return ok_json(to_json(*c.api.db.channel(ch.id)));
  });

  add("DELETE", "/channels/{}", false, [](Call& c) {
    ServerCtx ctx;
    auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    c.api.db.delete_channel(ch.id);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("POST", "/servers/{}/channels/reorder", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    auto it = c.body().find("channels");
    if (it == c.body().end() || !it->is_array()) fail(400, "channels must be a list");
    // The ids of this server are loaded once, so each entry can be checked without a query of its
    // own.
    std::set<Id> mine, cats;
    for (const auto& ch : c.api.db.channels(ctx.server.id)) mine.insert(ch.id);
    for (const auto& cat : c.api.db.categories(ctx.server.id)) cats.insert(cat.id);
    // The whole list is checked before any of it is stored: a bad third entry refuses the request
    // and leaves the first two channels where they were.
    std::vector<std::tuple<Id, std::optional<Id>, std::int64_t>> layout;
    for (const auto& e : *it) {
      if (!e.is_object()) fail(400, "each entry needs id, category_id and position");
      auto id = opt_id(e, "id");
      auto cat = opt_id(e, "category_id");
      auto pos = opt_int(e, "position");
      if (!id || !pos) fail(400, "each entry needs id, category_id and position");
      if (!mine.count(*id)) fail(400, "a channel in the list is not in this server");
      if (cat && !cats.count(*cat)) fail(400, "a category in the list is not in this server");
      // cat may be empty, and an entry without a category_id then places the channel outside any
      // category; it does not mean "keep the present one".
      layout.emplace_back(*id, cat, *pos);
    }
    c.api.db.set_channel_layout(layout);
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return no_content();
  });

  // ---- categories
  add("GET", "/servers/{}/categories", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    // Either of the two bits, or ownership, shows every category. For anyone else a category
    // appears if it has no role list or shares a role with the caller: one limited to roles 4 and
    // 9 is shown to a holder of 9 and hidden from a holder of 5 alone.
    bool all = ctx.access.owner || (ctx.access.perms & (perm::ADMINISTRATOR | perm::VIEW_CHANNELS));
    json out = json::array();
    for (const auto& cat : c.api.db.categories(ctx.server.id)) {
      bool visible = all || cat.role_ids.empty() ||
                     std::any_of(cat.role_ids.begin(), cat.role_ids.end(), [&](Id r) {
                       return std::find(ctx.access.role_ids.begin(), ctx.access.role_ids.end(),
                                        r) != ctx.access.role_ids.end();
                     });
      if (visible) out.push_back(to_json(cat));
    }
    return ok_json(out);
  });

  add("POST", "/servers/{}/categories", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    auto name = need_string(c.body(), "name", 1, 100);
    if (c.api.db.categories(ctx.server.id).size() >= static_cast<std::size_t>(c.api.cfg.max_categories)) {
      fail(400, "this server already has " + std::to_string(c.api.cfg.max_categories) +
                    " categories, its limit; delete one first");
    }
    auto cat = c.api.db.create_category(ctx.server.id, name);
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return ok_json(to_json(cat), 201);
  });

  // Does for categories what server_channel does for channels: the path holds only the category
  // id, so the server comes from the record, and a caller outside that server reads the same text
  // as for a missing category. It also requires Manage Channels, so its callers need not.
  auto category_ctx = [](Call& c, ServerCtx& ctx) {
    auto cat = c.api.db.category(c.param_id(0));
    if (!cat) fail(404, "category not found");
    ctx = member_of(c.api, cat->server_id, c.me.user, "category not found");
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    return *cat;
  };

  // The helper is captured by value because it is a local of this function, while the handler runs
  // later, once registration has returned.
  add("PATCH", "/categories/{}", false, [category_ctx](Call& c) {
    ServerCtx ctx;
    auto cat = category_ctx(c, ctx);
    const auto& b = c.body();
    if (opt_string(b, "name", 100)) cat.name = need_string(b, "name", 1, 100);
    if (b.contains("role_ids")) cat.role_ids = check_role_ids(c.api, ctx, b);
    c.api.db.update_category(cat);
    roles_changed(c.api, ctx.server.id);
    return ok_json(to_json(*c.api.db.category(cat.id)));
  });

  add("DELETE", "/categories/{}", false, [category_ctx](Call& c) {
    ServerCtx ctx;
    auto cat = category_ctx(c, ctx);
    c.api.db.delete_category(cat.id);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("POST", "/servers/{}/categories/reorder", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    auto it = c.body().find("categories");
    if (it == c.body().end() || !it->is_array()) fail(400, "categories must be a list");
    std::set<Id> cats;
    for (const auto& cat : c.api.db.categories(ctx.server.id)) cats.insert(cat.id);
    // Collected in full before the single storage call, so one bad entry leaves all positions
    // unchanged.
    std::vector<std::pair<Id, std::int64_t>> positions;
    for (const auto& e : *it) {
      if (!e.is_object()) fail(400, "each entry needs id and position");
      auto id = opt_id(e, "id");
      auto pos = opt_int(e, "position");
      if (!id || !pos) fail(400, "each entry needs id and position");
      if (!cats.count(*id)) fail(400, "a category in the list is not in this server");
      positions.emplace_back(*id, *pos);
    }
    c.api.db.set_category_positions(positions);
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return no_content();
  });

  // ---- roles
  add("GET", "/servers/{}/roles", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    json out = json::array();
    for (const auto& r : c.api.db.roles(ctx.server.id)) out.push_back(to_json(r));
    return ok_json(out);
  });

  add("POST", "/servers/{}/roles", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    const auto& b = c.body();
    auto name = need_string(b, "name", 1, 100);
    // The member list adds this name for each member, so a second role called the same could not
    // be told apart there.
    if (name == "@everyone") fail(400, "that name is reserved");
    // Without a permissions field the role is created with no rights at all.
    auto bits = check_grantable(ctx, opt_int(b, "permissions").value_or(0));
    auto color = check_color(b);
    if (c.api.db.roles(ctx.server.id).size() >= 250) fail(400, "this server has too many roles");
    auto r = c.api.db.create_role(ctx.server.id, name, bits, color, opt_bool(b, "hoist").value_or(false));
    roles_changed(c.api, ctx.server.id);
    return ok_json(to_json(r), 201);
  });

  add("PATCH", "/servers/{}/roles/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    auto r = role_in(c.api, ctx, c.param_id(1));
    // require_role_below lets @everyone through, so this line is what keeps a caller of rank 0 or
    // less from changing the rights of the whole server.
    if (r.is_everyone && ctx.access.rank <= 0) fail(403, "you can only manage roles below your highest role");
    require_role_below(ctx, r);
    const auto& b = c.body();
    if (auto p = opt_int(b, "permissions")) {
      // Bits the role already has may stay even when the editor lacks them.
      auto added = *p & ~r.permissions;
      // Only the added bits must be held by the editor: for a role with 0b0110 and a requested
      // 0b0101, added is 0b0001.
      check_grantable(ctx, added);
      // The check above saw only the added bits; this one covers the whole number, which is what
      // gets stored.
      if (*p < 0 || *p > perm::ALL) fail(400, "permissions must be a sum of known permission bits");
      r.permissions = *p;
    }
    // For @everyone a name, colour or hoist in the body is ignored without an error; only its
    // permissions can change.
    if (!r.is_everyone) {
      if (opt_string(b, "name", 100)) {
        // The minimum of 0 lets an empty name pass, and it then leaves the old one in place,
        // unlike in the channel and category edits.
        auto n = need_string(b, "name", 0, 100);
        if (!n.empty()) r.name = n;
      }
      if (b.contains("color")) r.color = check_color(b);
      if (auto h = opt_bool(b, "hoist")) r.hoist = *h;
    }
    c.api.db.update_role(r);
    roles_changed(c.api, ctx.server.id);
    return ok_json(to_json(r));
  });

  add("DELETE", "/servers/{}/roles/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    auto r = role_in(c.api, ctx, c.param_id(1));
    // Has to be tested here, because require_role_below would let @everyone pass.
    if (r.is_everyone) fail(400, "the @everyone role cannot be deleted");
    require_role_below(ctx, r);
    c.api.db.delete_role(r.id);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("POST", "/servers/{}/roles/reorder", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    auto it = c.body().find("roles");
    if (it == c.body().end() || !it->is_array()) fail(400, "roles must be a list");
    std::vector<std::pair<Id, std::int64_t>> positions;
    for (const auto& e : *it) {
      if (!e.is_object()) fail(400, "each entry needs id and position");
      auto id = opt_id(e, "id");
      auto pos = opt_int(e, "position");
      if (!id || !pos) fail(400, "each entry needs id and position");
      auto r = role_in(c.api, ctx, *id);
      // A client may send its complete list: @everyone is skipped and keeps its place.
      if (r.is_everyone) continue;
      if (*pos < 1 || *pos > 100000) fail(400, "positions start at 1");
      // Unchanged roles are skipped before the rank checks, so a list that also names roles above
      // the caller is accepted as long as those stay put. With rank 5, a role at 7 sent with 7 is
      // skipped, a role at 3 may move to 4, and moving it to 5 is refused.
      if (r.position == *pos) continue;
      require_role_below(ctx, r);
      if (*pos >= ctx.access.rank) fail(403, "you cannot move a role to or above your highest role");
      positions.emplace_back(r.id, *pos);
    }
    c.api.db.set_role_positions(positions);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("POST", "/servers/{}/members/{}/roles", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    Id target = c.param_id(1);
    if (!c.api.db.is_member(ctx.server.id, target)) fail(404, "member not found");
    auto role_id = opt_id(c.body(), "role_id");
    if (!role_id) fail(400, "role_id is required");
    auto r = role_in(c.api, ctx, *role_id);
    if (r.is_everyone) fail(400, "everybody holds @everyone already");
    require_role_below(ctx, r);
    // Members of equal rank are out of reach too. The owner is exempt, since a comparison with
    // themselves would otherwise bar them from changing their own roles.
    if (!ctx.access.owner && rank_of(c.api.db, ctx.server, target) >= ctx.access.rank) {
      fail(403, "you can only change the roles of members below your highest role");
    }
    c.api.db.add_member_role(ctx.server.id, target, r.id);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("DELETE", "/servers/{}/members/{}/roles/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
    Id target = c.param_id(1);
    if (!c.api.db.is_member(ctx.server.id, target)) fail(404, "member not found");
    // Path parameters count from 0: the server, the member, then the role. A role of another
    // server is a 404 here.
    auto r = role_in(c.api, ctx, c.param_id(2));
    if (r.is_everyone) fail(400, "@everyone cannot be taken away");
    require_role_below(ctx, r);
    if (!ctx.access.owner && rank_of(c.api.db, ctx.server, target) >= ctx.access.rank) {
      fail(403, "you can only change the roles of members below your highest role");
    }
    c.api.db.remove_member_role(ctx.server.id, target, r.id);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  // ---- overrides
  add("GET", "/channels/{}/overrides", false, [](Call& c) {
    ServerCtx ctx;
    auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
    // Being able to view the channel is not enough to read its overrides; the caller also needs
    // the right to manage channels.
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    json out = json::array();
    for (const auto& o : c.api.db.overrides(ch.id)) out.push_back(to_json(o));
    return ok_json(out);
  });

  // Shared by setting and deleting an override; type decides what the id means. A role must belong
  // to this server and lie below the caller, with @everyone passing at any rank. A member must be
  // in the server and rank below the caller, unless the caller is the owner. Any other type, the
  // empty one included, is a 400.
  auto check_target = [](Api& api, const ServerCtx& ctx, const std::string& type, Id target) {
    if (type == "role") {
      auto r = role_in(api, ctx, target);
      require_role_below(ctx, r);
    } else if (type == "member") {
      if (!api.db.is_member(ctx.server.id, target)) fail(404, "member not found");
      if (!ctx.access.owner && rank_of(api.db, ctx.server, target) >= ctx.access.rank) {
        fail(403, "you can only set overrides for members below your highest role");
      }
    } else {
      fail(400, "target_type must be \"role\" or \"member\"");
    }
  };

  add("POST", "/channels/{}/overrides", false, [check_target](Call& c) {
    ServerCtx ctx;
    auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    const auto& b = c.body();
    OverrideRec o;
    o.channel_id = ch.id;
    // A missing type becomes an empty string, which check_target refuses further down.
    o.target_type = opt_string(b, "target_type", 16).value_or("");
    auto target = opt_id(b, "target_id");
    if (!target) fail(400, "target_id is required");
    o.target_id = *target;
    o.allow = opt_int(b, "allow").value_or(0);
    o.deny = opt_int(b, "deny").value_or(0);
    if (o.allow < 0 || o.deny < 0 || o.allow > perm::ALL || o.deny > perm::ALL) {
      fail(400, "allow and deny must be sums of known permission bits");
    }
    // One shared bit is enough to refuse: allow 0b011 with deny 0b010 leaves 0b010.
    if (o.allow & o.deny) fail(400, "a permission cannot be both allowed and denied");
    check_target(c.api, ctx, o.target_type, o.target_id);
    // Allowed bits hand out rights, so they pass the same test as the permissions of a role.
    check_grantable(ctx, o.allow);
    c.api.db.set_override(o);
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  add("DELETE", "/channels/{}/overrides/{}/{}", false, [check_target](Call& c) {
    ServerCtx ctx;
    auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
    require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
    const std::string type = c.params[1];
    Id target = c.param_id(2);
    // The type comes straight from the path, so it is narrowed to "role" or "member" here before
    // it reaches the storage.
    check_target(c.api, ctx, type, target);
    // If nothing was deleted the request ends here, and no client is made to reload.
    if (!c.api.db.delete_override(ch.id, type, target)) fail(404, "override not found");
    roles_changed(c.api, ctx.server.id);
    return no_content();
  });

  // ---- emoji
  add("GET", "/servers/{}/emoji", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    json out = json::array();
    for (const auto& e : c.api.db.emoji(ctx.server.id)) {
      out.push_back({{"id", id_json(e.id)}, {"name", e.name}, {"url", e.url}});
    }
    return ok_json(out);
  });

  add("POST", "/servers/{}/emoji", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
    const auto& b = c.body();
    auto name = opt_string(b, "name", 32).value_or("");
    // A missing name arrives as an empty string and fails on its length. The ranges are written
    // out, so capitals and bytes outside ASCII are refused whatever the locale.
    if (name.size() < 2 || name.size() > 32 ||
        !std::all_of(name.begin(), name.end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
        })) {
      fail(400, "an emoji name is 2 to 32 characters of a-z, 0-9 and _");
    }
    auto url = opt_url(b, "url");
    // An empty URL clears a server picture, but an emoji cannot exist without one, so here it is
    // an error.
    if (!url || url->empty()) fail(400, "url is required");
    if (c.api.db.emoji(ctx.server.id).size() >= 500) fail(400, "this server has too many emoji");
    auto id = c.api.db.add_emoji(ctx.server.id, name, *url);
    // A name already taken shows up as an empty result of add_emoji; there is no separate lookup
    // beforehand.
    if (!id) fail(409, "an emoji with that name exists already");
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return ok_json({{"id", id_json(*id)}, {"name", name}, {"url", *url}}, 201);
  });

  add("DELETE", "/servers/{}/emoji/{}", false, [](Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
    if (!c.api.db.delete_emoji(ctx.server.id, c.param_id(1))) fail(404, "emoji not found");
    c.api.notifier.to_users(c.api.db.member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
    return no_content();
  });
}

}  // namespace tarnholm::server
