// Invites: making one, and joining a server with one.
#include "api_common.hpp"
#include "crypto.hpp"
#include "proxies.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

ApiResponse create_invite(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::CREATE_INVITE, "Create Invite");
  const auto& b = c.body();
  auto hours = opt_int(b, "expires_in_hours");
  auto uses = opt_int(b, "max_uses");
  if (hours && (*hours < 0 || *hours > 24 * 366)) fail(400, "expires_in_hours is out of range");
  if (uses && (*uses < 0 || *uses > 100000)) fail(400, "max_uses is out of range");
  if (c.api.db.guilds().invite_count(ctx.server.id) >= c.api.cfg.max_invites) {
    fail(400, "this server already has " + std::to_string(c.api.cfg.max_invites) +
                  " usable invites, its limit; let some expire or get used up first");
  }
  InviteRec inv;
  inv.code = crypto::random_token(9);
  inv.server_id = ctx.server.id;
  inv.expires_at = hours && *hours > 0 ? now_ms() + *hours * 3600000 : 0;
  inv.max_uses = uses.value_or(0);
  c.api.db.guilds().create_invite(inv, c.me.user);
  return ok_json({{"code", inv.code},
                  {"server_id", id_json(ctx.server.id)},
                  {"expires_at", inv.expires_at ? json(iso_time(inv.expires_at)) : json(nullptr)},
                  {"max_uses", inv.max_uses}},
                 201);
}

ApiResponse use_invite(Call& c) {
  const std::string& code = c.params[0];
  if (code.size() > 64) fail(404, "invite not found");
  auto [joined, server] = c.api.db.guilds().join_invite(code, c.me.user);
  switch (joined) {
    case JoinResult::joined:
      c.api.notifier.to_users(c.api.db.guilds().member_ids(server), frame_roles_changed(server));
      [[fallthrough]];
    case JoinResult::already_member: return ok_json({{"server_id", id_json(server)}});
    case JoinResult::not_found: fail(404, "invite not found");
    case JoinResult::expired: fail(410, "this invite has expired");
    case JoinResult::exhausted: fail(410, "this invite has been used up");
    case JoinResult::banned: fail(403, "you are banned from this server");
  }
  fail(500, "internal error");
}

json invite_json(const InviteRec& i) {
  return {{"code", i.code},
          {"creator_id", id_json(i.creator_id)},
          {"uses", i.uses},
          {"max_uses", i.max_uses},  // 0: no limit, as when it was made
          {"expires_at", i.expires_at ? json(iso_time(i.expires_at)) : json(nullptr)},
          {"created_at", i.created_at ? json(iso_time(i.created_at)) : json(nullptr)}};
}

// Managers see every usable invite; members who may only make them see their own, so a code
// someone made for one person is not handed to everybody who can open the list.
ApiResponse list_invites(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  const bool manager = ctx.access.has(perm::MANAGE_SERVER);
  if (!manager) require(ctx.access, perm::CREATE_INVITE, "Create Invite");
  json out = json::array();
  for (const auto& i : c.api.db.guilds().usable_invites(
           ctx.server.id, manager ? std::nullopt : std::optional<Id>(c.me.user))) {
    out.push_back(invite_json(i));
  }
  return ok_json(out);
}

// An invite of a server the caller is not in answers like an unknown code.
ApiResponse revoke_invite(Call& c) {
  const std::string& code = c.params[0];
  if (code.size() > 64) fail(404, "invite not found");
  auto inv = c.api.db.guilds().invite(code);
  if (!inv) fail(404, "invite not found");
  auto ctx = member_of(c.api, inv->server_id, c.me.user, "invite not found");
  if (inv->creator_id != c.me.user) require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
  if (!c.api.db.guilds().delete_invite(code)) fail(404, "invite not found");
  return no_content();
}

// What a signed-out visitor holding a link may learn: the server's name and picture. Unknown,
// expired and used-up codes all answer the same 404, and each address gets few tries a minute.
ApiResponse preview_invite(Call& c) {
  if (int wait = c.api.invite_previews.take(address_block(c.req.remote))) {
    fail(429, "too many invite look-ups from this address; try again in " + std::to_string(wait) + " seconds");
  }
  const std::string& code = c.params[0];
  if (code.size() > 64) fail(404, "invite not found");
  auto inv = c.api.db.guilds().invite(code);
  if (!inv || (inv->expires_at != 0 && inv->expires_at < now_ms()) ||
      (inv->max_uses != 0 && inv->uses >= inv->max_uses)) {
    fail(404, "invite not found");
  }
  auto server = c.api.db.guilds().server(inv->server_id);
  if (!server) fail(404, "invite not found");
  return ok_json({{"code", inv->code},
                  {"server",
                   {{"id", id_json(server->id)},
                    {"name", server->name},
                    {"icon_url", server->icon_url ? json(*server->icon_url) : json(nullptr)}}}});
}

const RouteRow kRoutes[] = {
    {"POST", "/servers/{}/invites", Auth::user, nullptr, create_invite},
    {"GET", "/servers/{}/invites", Auth::user, nullptr, list_invites},
    {"GET", "/invites/{}", Auth::open, nullptr, preview_invite},
    {"POST", "/invites/{}", Auth::user, nullptr, use_invite},
    {"DELETE", "/invites/{}", Auth::user, nullptr, revoke_invite},
};

}  // namespace

RouteTable routes_invites() { return kRoutes; }

}  // namespace tarnholm::server
