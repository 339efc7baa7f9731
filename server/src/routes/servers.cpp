// Servers: the caller's list, creating, settings, deleting and leaving.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

ApiResponse list_servers(Call& c) {
  json out = json::array();
  for (const auto& s : c.api.db.guilds().servers_of(c.me.user)) out.push_back(to_json(s));
  return ok_json(out);
}

ApiResponse create_server(Call& c) {
  std::string name = need_string(c.body(), "name", 1, 100);
  // Counts the same list that list_servers returns: with 199 entries the new server is made, with
  // 200 it is refused.
  if (c.api.db.guilds().servers_of(c.me.user).size() >= 200) fail(400, "you are in too many servers");
  auto s = c.api.db.guilds().create_server(name, c.me.user);
  return ok_json({{"server", to_json(s)}}, 201);
}

ApiResponse update_server(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
  const auto& b = c.body();
  // A copy that starts from the stored values. Only keys present in the body change it, so the
  // update_server call below writes the other fields back as they were.
  auto s = ctx.server;
  // opt_string only tells whether a name was sent; need_string then applies the minimum length of
  // 1.
  if (opt_string(b, "name", 100)) s.name = need_string(b, "name", 1, 100);
  // An absent key leaves the field alone, while a key that yields no URL or an empty one clears
  // it. So {} keeps the icon and {"icon_url": ""} removes it.
  auto take = [&](const char* key, Opt& field) {
    if (b.contains(key)) {
      auto v = opt_url(b, key);
      field = (v && v->empty()) ? std::nullopt : v;
    }
  };
  take("icon_url", s.icon_url);
  take("banner_url", s.banner_url);
  take("chat_bg_url", s.chat_bg_url);
  // The same rule as for the pictures: a present key without an id turns the ticket log off, an
  // absent key keeps the current channel.
  if (b.contains("ticket_log_channel_id")) {
    auto ch = opt_id(b, "ticket_log_channel_id");
    if (ch) {
      auto rec = c.api.db.channels().channel(*ch);
      // server_id is optional, so a channel that belongs to no server fails this comparison too.
      if (!rec || rec->server_id != std::optional<Id>(s.id)) fail(400, "that channel is not in this server");
      // post_ticket_log stays silent for such channels, so the choice is refused here, where the
      // caller can see why.
      if (rec->kind == "voice" || rec->e2ee) fail(400, "the ticket log must be a plain text channel");
    }
    s.ticket_log_channel_id = ch;
  }
  c.api.db.guilds().update_server(s);
  c.api.notifier.to_users(c.api.db.guilds().member_ids(s.id), frame_roles_changed(s.id));
  return ok_json(to_json(s));
}

// Handing a server over is as final as deleting it for the one who gives it away, so it asks for
// the password (and a code with two-factor sign-in on) as well as the owner's sign-in.
ApiResponse transfer_server(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  if (!ctx.access.owner) fail(403, "only the owner can hand the server over");
  auto to = opt_id(c.body(), "user_id");
  if (!to) fail(400, "user_id is required");
  if (*to == c.me.user) fail(400, "you own this server already");
  auto pw = opt_string(c.body(), "password", 1024);
  if (!pw || pw->empty()) fail(403, "enter your password");
  // Must come before the transfer below: the owner check above rests on the sign-in alone.
  confirm_password_and_code(c, me_or_401(c.api, c.me.user), *pw);
  if (!c.api.db.guilds().transfer_ownership(ctx.server.id, c.me.user, *to)) {
    fail(400, "the new owner must be a member of this server");
  }
  roles_changed(c.api, ctx.server.id);
  // Read again because ctx.server was loaded before the transfer and still describes the old
  // owner's server.
  return ok_json(to_json(*c.api.db.guilds().server(ctx.server.id)));
}

ApiResponse delete_server(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  if (!ctx.access.owner) fail(403, "only the owner can delete the server");
  // Members and channel ids are collected before the delete, since the notices below need them and
  // the server's rows can no longer supply them afterwards.
  auto members = c.api.db.guilds().member_ids(ctx.server.id);
  std::vector<Id> channels;
  for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) channels.push_back(ch.id);
  c.api.db.guilds().delete_server(ctx.server.id);
  // Every former member is reported as removed to the whole former list. With three members that
  // makes three frames, each addressed to all three.
  for (Id m : members) {
    c.api.notifier.left_server(ctx.server.id, m, channels);
    c.api.notifier.to_users(members, frame_member_remove(ctx.server.id, m));
  }
  return no_content();
}

ApiResponse leave_server(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  if (ctx.access.owner) fail(400, "the owner cannot leave; delete the server or hand it over first");
  // Listed before the removal, so the list handed to removed_from_server still includes the one
  // who leaves.
  auto members = c.api.db.guilds().member_ids(ctx.server.id);
  c.api.db.guilds().remove_member(ctx.server.id, c.me.user);
  removed_from_server(c.api, ctx.server.id, c.me.user, members);
  return no_content();
}

ApiResponse my_standing(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  return ok_json({{"owner", ctx.access.owner}, {"permissions", ctx.access.perms}});
}

const RouteRow kRoutes[] = {
    {"GET", "/servers", Auth::user, nullptr, list_servers},
    {"POST", "/servers", Auth::user, nullptr, create_server},
    {"PATCH", "/servers/{}", Auth::user, nullptr, update_server},
    {"DELETE", "/servers/{}", Auth::user, nullptr, delete_server},
    {"POST", "/servers/{}/transfer", Auth::user, nullptr, transfer_server},
    {"POST", "/servers/{}/leave", Auth::user, nullptr, leave_server},
    {"GET", "/servers/{}/me", Auth::user, nullptr, my_standing},
};

}  // namespace

RouteTable routes_servers() { return kRoutes; }

}  // namespace tarnholm::server
