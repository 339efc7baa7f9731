// Blocking: whom the caller has blocked, and the conversations a block closes.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

constexpr std::int64_t kMaxBlocks = 1000;

// The conversation between the two, if they have one: a block ends its live traffic at once.
void conversation_changed(Api& api, Id me, Id other) {
  for (auto [channel, with] : api.db.channels().conversations_of(me)) {
    if (with != other) continue;
    api.notifier.left_server(0, me, {channel});
    api.notifier.left_server(0, other, {channel});
  }
  // The blocker's other windows hide or show that person's messages too.
  api.notifier.to_users({me}, json{{"op", "blocks_changed"}}.dump());
}

ApiResponse block_user(Call& c) {
  Id target = c.param_id(0);
  if (target == c.me.user) fail(400, "you cannot block yourself");
  // Only people the caller meets, so ids cannot be walked to learn which accounts exist.
  if (!c.api.db.accounts().user_by_id(target) || !meets(c.api, c.me.user, target)) {
    fail(404, "user not found");
  }
  if (!c.api.db.blocks().block(c.me.user, target, kMaxBlocks)) {
    fail(400, "you have blocked " + std::to_string(kMaxBlocks) + " people, the limit; unblock someone first");
  }
  conversation_changed(c.api, c.me.user, target);
  return no_content();
}

ApiResponse unblock_user(Call& c) {
  Id target = c.param_id(0);
  if (c.api.db.blocks().unblock(c.me.user, target)) conversation_changed(c.api, c.me.user, target);
  return no_content();
}

ApiResponse list_blocks(Call& c) {
  json out = json::array();
  for (Id id : c.api.db.blocks().blocked_by(c.me.user)) {
    auto u = c.api.db.accounts().user_by_id(id);
    if (!u) continue;
    out.push_back({{"user_id", id_json(u->id)},
                   {"username", u->username},
                   {"display_name", u->display_name},
                   {"avatar_url", u->avatar_url ? json(*u->avatar_url) : json(nullptr)}});
  }
  return ok_json(out);
}

const RouteRow kRoutes[] = {
    {"GET", "/users/me/blocks", Auth::user, nullptr, list_blocks},
    {"PUT", "/users/{}/block", Auth::user, nullptr, block_user},
    {"DELETE", "/users/{}/block", Auth::user, nullptr, unblock_user},
};

}  // namespace

RouteTable routes_blocks() { return kRoutes; }

}  // namespace tarnholm::server
