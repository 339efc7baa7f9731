// Message history: channel history, pins and threads.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Keeps the order storage returned. Starting from json::array() makes an empty history, pin list
// or thread come out as [] and not as null.
json messages_json(const std::vector<MessageRec>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

ApiResponse list_messages(Call& c) {
  // The channel check has to come first: the query below uses the id from its result, so history
  // is read only for a channel that passed it.
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  int limit = limit_param(c.req, 50, 100);
  auto before = query_id(c.req, "before");
  return ok_json(messages_json(c.api.db.messages().list_messages(ctx.channel.id, limit, before, c.me.user)));
}

ApiResponse list_pins(Call& c) {
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  return ok_json(messages_json(c.api.db.messages().list_pins(ctx.channel.id, c.me.user)));
}

ApiResponse list_thread(Call& c) {
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  auto root = c.api.db.messages().message(c.param_id(1), c.me.user);
  // The root is looked up by message id alone, so its channel must be compared with the one in the
  // path. Without this, a caller who can see channel 7 could name a message of channel 9 and be
  // answered under channel 7's check. Both cases give the same 404, which does not reveal that the
  // message exists elsewhere.
  if (!root || root->channel_id != ctx.channel.id) fail(404, "message not found");
  int limit = limit_param(c.req, 100, 500);
  return ok_json(messages_json(c.api.db.messages().list_thread(ctx.channel.id, root->id, limit, c.me.user)));
}

const RouteRow kRoutes[] = {
    {"GET", "/channels/{}/messages", Auth::user, nullptr, list_messages},
    {"GET", "/channels/{}/pins", Auth::user, nullptr, list_pins},
    {"GET", "/channels/{}/threads/{}", Auth::user, nullptr, list_thread},
};

}  // namespace

RouteTable routes_messages() { return kRoutes; }

}  // namespace tarnholm::server
