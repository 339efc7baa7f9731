// Direct conversations between two people.
#include <algorithm>

#include "api_common.hpp"
#include "image_address.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Lists the caller's direct conversations and opens one with another person. Both handlers build
// their entries with conversation_json, which still returns the two ids, with an empty name and no
// picture, when the other account is not found. A block in either direction hides a conversation
// from the list and refuses to open it.
json conversation_json(Api& api, Id channel, Id other) {
  auto u = api.db.accounts().user_by_id(other);
  return json{{"channel_id", id_json(channel)},
              {"user_id", id_json(other)},
              {"display_name", u ? u->display_name : ""},
              {"avatar_url", u && shown_image(u->avatar_url) ? json(*u->avatar_url) : json(nullptr)}};
}

ApiResponse list_conversations(Call& c) {
  json out = json::array();
  for (auto [channel, other] : c.api.db.channels().conversations_of(c.me.user)) {
    // Closed to both while a block stands; it comes back, history and all, when it is lifted.
    if (c.api.db.blocks().between(c.me.user, other)) continue;
    out.push_back(conversation_json(c.api, channel, other));
  }
  return ok_json(out);
}

ApiResponse open_conversation(Call& c) {
  auto other = opt_id(c.body(), "user_id");
  if (!other) fail(400, "user_id is required");
  if (*other == c.me.user) fail(400, "you cannot message yourself");
  if (!c.api.db.accounts().user_by_id(*other)) fail(404, "user not found");
  // Asked on each call, so two people who no longer share a server are refused here even if they
  // have talked before.
  if (c.api.db.guilds().mutual_servers(c.me.user, *other) == 0) {
    fail(403, "you can only message people who share a server with you");
  }
  if (c.api.db.blocks().between(c.me.user, *other)) {
    // between does not say who set the block, so the caller's own list decides the wording.
    // Someone who was blocked gets the neutral refusal below; if both blocked each other, the
    // caller is told of their own block.
    auto mine = c.api.db.blocks().blocked_by(c.me.user);
    if (std::find(mine.begin(), mine.end(), *other) != mine.end()) {
      fail(403, "you have blocked this person; unblock them to write to them");
    }
    fail(403, "you cannot message this person");
  }
  Id channel = c.api.db.channels().open_conversation(c.me.user, *other);
  return ok_json(conversation_json(c.api, channel, *other));
}

const RouteRow kRoutes[] = {
    {"GET", "/dms", Auth::user, nullptr, list_conversations},
    {"POST", "/dms", Auth::user, nullptr, open_conversation},
};

}  // namespace

RouteTable routes_conversations() { return kRoutes; }

}  // namespace tarnholm::server
