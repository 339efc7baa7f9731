// Per-channel permission overrides for a role or a member.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Shared by setting and deleting, so both ask for the same standing over the target. It returns
// nothing: passing means the type is one of the two known words and the target belongs to this
// server.
void check_target(Api& api, const ServerCtx& ctx, const std::string& type, Id target) {
  if (type == "role") {
    auto r = role_in(api, ctx, target);
    require_role_below(ctx, r);
  } else if (type == "member") {
    if (!api.db.guilds().is_member(ctx.server.id, target)) fail(404, "member not found");
    // The owner skips the rank comparison. For anyone else an equal rank refuses, so a caller of
    // rank 3 can only set overrides for members of rank 2 or lower.
    if (!ctx.access.owner && rank_of(api.db, ctx.server, target) >= ctx.access.rank) {
      fail(403, "you can only set overrides for members below your highest role");
    }
  } else {
    fail(400, "target_type must be \"role\" or \"member\"");
  }
}

ApiResponse list_overrides(Call& c) {
  ServerCtx ctx;
  // Returns the channel and also fills ctx, which is empty until then, so the permission check
  // must follow this call.
  auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  json out = json::array();
  for (const auto& o : c.api.db.channels().overrides(ch.id)) out.push_back(to_json(o));
  return ok_json(out);
}

ApiResponse set_override(Call& c) {
  ServerCtx ctx;
  auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  const auto& b = c.body();
  OverrideRec o;
  o.channel_id = ch.id;
  // A missing type becomes an empty text, which check_target below refuses with a 400.
  o.target_type = opt_string(b, "target_type", 16).value_or("");
  auto target = opt_id(b, "target_id");
  if (!target) fail(400, "target_id is required");
  o.target_id = *target;
  // A mask left out counts as 0. A body with neither mask therefore passes the checks on bits as
  // an override that allows and denies nothing.
  o.allow = opt_int(b, "allow").value_or(0);
  o.deny = opt_int(b, "deny").value_or(0);
  if (o.allow < 0 || o.deny < 0 || o.allow > perm::ALL || o.deny > perm::ALL) {
    fail(400, "allow and deny must be sums of known permission bits");
  }
  // One shared bit is enough to refuse: allow 6 with deny 4 gives 6 & 4 = 4, while allow 6 with
  // deny 1 gives 0 and passes.
  if (o.allow & o.deny) fail(400, "a permission cannot be both allowed and denied");
  check_target(c.api, ctx, o.target_type, o.target_id);
  // Only the allowed bits go through the grant check, since a denial hands nobody a permission.
  check_grantable(ctx, o.allow);
  c.api.db.channels().set_override(o);
  // Comes after the write, so whatever is read again because of it finds the new override.
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

ApiResponse delete_override(Call& c) {
  ServerCtx ctx;
  auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  const std::string type = c.params[1];
  Id target = c.param_id(2);
  check_target(c.api, ctx, type, target);
  // When nothing was deleted the request ends here with a 404, and no change is announced.
  if (!c.api.db.channels().delete_override(ch.id, type, target)) fail(404, "override not found");
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

const RouteRow kRoutes[] = {
    {"GET", "/channels/{}/overrides", Auth::user, nullptr, list_overrides},
    {"POST", "/channels/{}/overrides", Auth::user, nullptr, set_override},
    {"DELETE", "/channels/{}/overrides/{}/{}", Auth::user, nullptr, delete_override},
};

}  // namespace

RouteTable routes_overrides() { return kRoutes; }

}  // namespace tarnholm::server
