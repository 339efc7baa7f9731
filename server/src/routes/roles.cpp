// Roles of a server and who holds them.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// A color left out stays an empty optional, which is different from 0, a valid color. The highest
// value taken is 0xFFFFFF, or 16777215; 16777216 is refused.
std::optional<std::int64_t> check_color(const json& b) {
  auto c = opt_int(b, "color");
  if (c && (*c < 0 || *c > 0xFFFFFF)) fail(400, "color must be a 24-bit RGB number");
  return c;
}

ApiResponse list_roles(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  json out = json::array();
  for (const auto& r : c.api.db.guilds().roles(ctx.server.id)) out.push_back(to_json(r));
  return ok_json(out);
}

ApiResponse create_role(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
  const auto& b = c.body();
  auto name = need_string(b, "name", 1, 100);
  if (name == "@everyone") fail(400, "that name is reserved");
  // Permissions left out mean a role with no bits of its own. What is stored is the value
  // check_grantable returns.
  auto bits = check_grantable(ctx, opt_int(b, "permissions").value_or(0));
  auto color = check_color(b);
  // Counted before creating: with 249 roles one more is accepted, with 250 none.
  if (c.api.db.guilds().roles(ctx.server.id).size() >= 250) fail(400, "this server has too many roles");
  auto r = c.api.db.guilds().create_role(ctx.server.id, name, bits, color, opt_bool(b, "hoist").value_or(false));
  roles_changed(c.api, ctx.server.id);
  return ok_json(to_json(r), 201);
}

ApiResponse update_role(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
  auto r = role_in(c.api, ctx, c.param_id(1));
  // A caller of rank 0 or less is refused @everyone here even when they hold Manage Roles, before
  // the general comparison of ranks.
  if (r.is_everyone && ctx.access.rank <= 0) fail(403, "you can only manage roles below your highest role");
  require_role_below(ctx, r);
  const auto& b = c.body();
  if (auto p = opt_int(b, "permissions")) {
    // Bits the role already has may stay even when the editor lacks them.
    auto added = *p & ~r.permissions;
    // Only the new bits are checked: a role with 6 that is sent 7 gives 7 & ~6 = 1, so the caller
    // must be able to grant bit 1 alone. Sending 2 gives 0, so taking bits away needs no grant.
    check_grantable(ctx, added);
    // The range is tested on the whole value, because the grant check above saw only the added
    // bits.
    if (*p < 0 || *p > perm::ALL) fail(400, "permissions must be a sum of known permission bits");
    r.permissions = *p;
  }
  // For @everyone only the permissions can change; a name, color or hoist sent with them is
  // ignored without an error.
  if (!r.is_everyone) {
    if (opt_string(b, "name", 100)) {
      // The minimum length of 0 lets an empty name through, and the next line then keeps the old
      // name instead of failing the request.
      auto n = need_string(b, "name", 0, 100);
      if (!n.empty()) r.name = n;
    }
    // Asking whether the key is there separates a color left out, which keeps the old one, from a
    // color sent. Whatever check_color returns then replaces the old value, an empty result
    // included.
    if (b.contains("color")) r.color = check_color(b);
    if (auto h = opt_bool(b, "hoist")) r.hoist = *h;
  }
  c.api.db.guilds().update_role(r);
  roles_changed(c.api, ctx.server.id);
  return ok_json(to_json(r));
}

ApiResponse delete_role(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
  auto r = role_in(c.api, ctx, c.param_id(1));
  if (r.is_everyone) fail(400, "the @everyone role cannot be deleted");
  require_role_below(ctx, r);
  // A list left empty would let everybody in: the role stays until the channel says who else may.
  for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) {
    // Matches only a list holding exactly this one role: for role 5, a channel with {5} blocks the
    // deletion, while {5, 9} does not, as role 9 remains.
    if (ch.role_ids == std::vector<Id>{r.id}) {
      fail(400, "only this role may see #" + ch.name + "; choose who else may see it before deleting the role");
    }
  }
  // Categories carry such lists as well. Both loops finish before anything is deleted, so a
  // refusal leaves the role and the lists as they were.
  for (const auto& cat : c.api.db.channels().categories(ctx.server.id)) {
    if (cat.role_ids == std::vector<Id>{r.id}) {
      fail(400, "only this role may see the category " + cat.name +
                    "; choose who else may see it before deleting the role");
    }
  }
  c.api.db.guilds().delete_role(r.id);
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

ApiResponse reorder_roles(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
  auto it = c.body().find("roles");
  if (it == c.body().end() || !it->is_array()) fail(400, "roles must be a list");
  // Moves are collected first and written in one call after the loop, so a bad entry anywhere in
  // the list refuses the whole request with nothing stored.
  std::vector<std::pair<Id, std::int64_t>> positions;
  for (const auto& e : *it) {
    if (!e.is_object()) fail(400, "each entry needs id and position");
    auto id = opt_id(e, "id");
    auto pos = opt_int(e, "position");
    if (!id || !pos) fail(400, "each entry needs id and position");
    auto r = role_in(c.api, ctx, *id);
    // Skipped, not refused, so a client may send its full list of roles with @everyone in it.
    if (r.is_everyone) continue;
    if (*pos < 1 || *pos > 100000) fail(400, "positions start at 1");
    // Must stay ahead of the rank checks: a client may then send roles above the caller's own, as
    // long as their positions are unchanged. The range check above still applies to them.
    if (r.position == *pos) continue;
    require_role_below(ctx, r);
    // The role's old place was checked just above, this checks the new one: a caller of rank 5 may
    // move a role to position 4, but not to 5.
    if (*pos >= ctx.access.rank) fail(403, "you cannot move a role to or above your highest role");
    positions.emplace_back(r.id, *pos);
  }
  c.api.db.guilds().set_role_positions(positions);
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

// Giving and taking a role ask the same: Manage Roles, a member as the target, a role below the
// caller's own, and a target ranked below the caller (the owner may change anyone). The role is
// read once the target is known, so a missing member answers before a bad role.
struct MemberRoleChange {
  ServerCtx ctx;
  // Known to be a member of the server once member_role_change has returned.
  Id target;
  RoleRec role;
};
// The two callers find the role id in different places, one in the body and one in the path, so
// each passes a function that reads it. That function runs only after the permission and
// membership checks.
template <class ReadRole>
MemberRoleChange member_role_change(Call& c, const char* everyone_error, ReadRole read_role) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_ROLES, "Manage Roles");
  Id target = c.param_id(1);
  if (!c.api.db.guilds().is_member(ctx.server.id, target)) fail(404, "member not found");
  auto r = role_in(c.api, ctx, read_role());
  if (r.is_everyone) fail(400, everyone_error);
  require_role_below(ctx, r);
  // Holding a rank above the role is not enough, the target must rank lower as well: a caller of
  // rank 5 cannot give role 2 to a member of rank 5.
  if (!ctx.access.owner && rank_of(c.api.db, ctx.server, target) >= ctx.access.rank) {
    fail(403, "you can only change the roles of members below your highest role");
  }
  return {std::move(ctx), target, std::move(r)};
}

ApiResponse give_member_role(Call& c) {
  auto [ctx, target, r] = member_role_change(c, "everybody holds @everyone already", [&] {
    auto role_id = opt_id(c.body(), "role_id");
    if (!role_id) fail(400, "role_id is required");
    return *role_id;
  });
  c.api.db.guilds().add_member_role(ctx.server.id, target, r.id);
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

ApiResponse take_member_role(Call& c) {
  auto [ctx, target, r] = member_role_change(c, "@everyone cannot be taken away",
                                             [&] { return c.param_id(2); });
  // The result is not looked at, so the answer does not tell whether the member held the role.
  c.api.db.guilds().remove_member_role(ctx.server.id, target, r.id);
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

// Handlers read the placeholders by position: 0 is the server, 1 the role or the member, and 2 the
// role to take away. The reorder path has the same shape as the one with a role id, but that one
// has only PATCH and DELETE, so the two do not compete for a POST.
const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/roles", Auth::user, nullptr, list_roles},
    {"POST", "/servers/{}/roles", Auth::user, nullptr, create_role},
    {"PATCH", "/servers/{}/roles/{}", Auth::user, nullptr, update_role},
    {"DELETE", "/servers/{}/roles/{}", Auth::user, nullptr, delete_role},
    {"POST", "/servers/{}/roles/reorder", Auth::user, nullptr, reorder_roles},
    {"POST", "/servers/{}/members/{}/roles", Auth::user, nullptr, give_member_role},
    {"DELETE", "/servers/{}/members/{}/roles/{}", Auth::user, nullptr, take_member_role},
};

}  // namespace

RouteTable routes_roles() { return kRoutes; }

}  // namespace tarnholm::server
