// Members of a server: the list, kicks and bans.
#include "api_common.hpp"
#include "image_address.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Acting on another member needs the bit and seniority; the owner is out of everyone's reach.
void require_above(Api& api, const ServerCtx& ctx, Id target, const char* action) {
  // This check comes before the rank comparison, so a caller who names themselves is told so and
  // does not get the message about roles.
  if (target == ctx.access.user_id) fail(400, std::string("you cannot ") + action + " yourself");
  if (target == ctx.server.owner_id) fail(403, std::string("the owner cannot be ") + action + "ed");
  // Equal ranks refuse too: a caller of rank 5 may act on a member of rank 4, but not on another
  // of rank 5.
  if (rank_of(api.db, ctx.server, target) >= ctx.access.rank) {
    fail(403, std::string("you can only ") + action + " members below your highest role");
  }
}

ApiResponse list_members(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  auto roles = c.api.db.guilds().roles(ctx.server.id);
  json out = json::array();
  for (const auto& m : c.api.db.guilds().members(ctx.server.id)) {
    json names = json::array();
    // Role ids are turned into names against the list read once above, not with a query per
    // member. An id that matches no role there adds no name, though it still appears in role_ids.
    for (Id rid : m.role_ids) {
      for (const auto& r : roles) {
        if (r.id == rid) names.push_back(r.name);
      }
    }
    // Added for each member after the looked-up names, so somebody without any role still has one
    // entry.
    names.push_back("@everyone");
    out.push_back({{"user_id", id_json(m.user_id)},
                   {"username", m.username},
                   {"display_name", m.display_name},
                   {"nickname", m.nickname ? json(*m.nickname) : json(nullptr)},
                   {"avatar_url", shown_image(m.avatar_url) ? json(*m.avatar_url) : json(nullptr)},
                   {"role_ids", ids_json(m.role_ids)},
                   {"roles", names},
                   {"owner", m.user_id == ctx.server.owner_id},
                   {"status", c.api.notifier.online(m.user_id) ? "online" : "offline"}});
  }
  return ok_json(out);
}

ApiResponse kick_member(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::KICK_MEMBERS, "Kick Members");
  Id target = c.param_id(1);
  // Membership is checked before rank, so an id from outside the server answers 404 and is never
  // ranked.
  if (!c.api.db.guilds().is_member(ctx.server.id, target)) fail(404, "member not found");
  require_above(c.api, ctx, target, "kick");
  // Read before the removal, so the list passed on below still includes the member being kicked.
  auto members = c.api.db.guilds().member_ids(ctx.server.id);
  c.api.db.guilds().remove_member(ctx.server.id, target);
  removed_from_server(c.api, ctx.server.id, target, members);
  return no_content();
}

ApiResponse ban_member(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::BAN_MEMBERS, "Ban Members");
  auto target = opt_id(c.body(), "user_id");
  if (!target) fail(400, "user_id is required");
  // An account is enough here, membership is not asked for: somebody who has left or never joined
  // can be banned too.
  if (!c.api.db.accounts().user_by_id(*target)) fail(404, "user not found");
  require_above(c.api, ctx, *target, "ban");
  // Membership and the member list are both taken before the ban is stored, so they describe the
  // server as it was until then.
  bool was_member = c.api.db.guilds().is_member(ctx.server.id, *target);
  auto members = c.api.db.guilds().member_ids(ctx.server.id);
  c.api.db.guilds().ban(ctx.server.id, *target, c.me.user);
  // Banning somebody who was not a member takes nobody out of the server, so the removal step is
  // left out.
  if (was_member) removed_from_server(c.api, ctx.server.id, *target, members);
  return no_content();
}

// The two removals find their target differently: a kick reads it from the second placeholder of
// the path, a ban from user_id in the body.
const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/members", Auth::user, nullptr, list_members},
    {"DELETE", "/servers/{}/members/{}", Auth::user, nullptr, kick_member},
    {"POST", "/servers/{}/bans", Auth::user, nullptr, ban_member},
};

}  // namespace

RouteTable routes_members() { return kRoutes; }

}  // namespace tarnholm::server
