// Message history: channel history, pins and threads.
#include "api_common.hpp"

namespace tarnholm::server {
namespace {

// Starts from json::array() so that an empty history is sent as [] rather than null.
json messages_json(const std::vector<MessageRec>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

}  // namespace

// Must match the definition in api_extra.cpp exactly; a differing parameter list would declare
// another overload and fail at link time.
void add_extra_routes(Api& api, const std::function<void(const std::string&, const std::string&,
                                                        Api::Handler, std::uint64_t)>& add);

void Api::add_content_routes() {
  // Hands the other routes a callback in place of add itself, with the third argument fixed to
  // false as in the routes below.
  add_extra_routes(*this, [this](const std::string& m, const std::string& p, Handler h, std::uint64_t limit) {
    add(m, p, false, std::move(h), limit);
  });

  add("GET", "/channels/{}/messages", false, [](Call& c) {
    auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
    int limit = limit_param(c.req, 50, 100);
    auto before = query_id(c.req, "before");
    return ok_json(messages_json(c.api.db.list_messages(ctx.channel.id, limit, before, c.me.user)));
  });

  add("GET", "/channels/{}/pins", false, [](Call& c) {
    auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
    return ok_json(messages_json(c.api.db.list_pins(ctx.channel.id, c.me.user)));
  });

  add("GET", "/channels/{}/threads/{}", false, [](Call& c) {
    auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
    auto root = c.api.db.message(c.param_id(1), c.me.user);
    // visible_channel only vouched for the channel in the path, so the root must belong to it:
    // message 9 of channel 7 asked for under /channels/5/threads/9 is a 404.
    if (!root || root->channel_id != ctx.channel.id) fail(404, "message not found");
    int limit = limit_param(c.req, 100, 500);
    return ok_json(messages_json(c.api.db.list_thread(ctx.channel.id, root->id, limit, c.me.user)));
  });
}

}  // namespace tarnholm::server
