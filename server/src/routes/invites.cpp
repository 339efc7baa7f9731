// Invites: making one, and joining a server with one.
#include "api_common.hpp"
#include "crypto.hpp"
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

const RouteRow kRoutes[] = {
    {"POST", "/servers/{}/invites", Auth::user, nullptr, create_invite},
    {"POST", "/invites/{}", Auth::user, nullptr, use_invite},
};

}  // namespace

RouteTable routes_invites() { return kRoutes; }

}  // namespace tarnholm::server
