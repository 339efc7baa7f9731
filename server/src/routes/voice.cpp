// Room tokens for the media server.
#include "api_common.hpp"
#include "crypto.hpp"
#include "routes/routes.hpp"
#include "voice_rights.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

void require_voice_config(const Config& cfg) {
  if (cfg.livekit_key.empty() || cfg.livekit_secret.empty()) {
    fail(503, "voice is not set up on this server");
  }
}

// The caller's access is checked before the configuration, so someone who cannot use the channel
// is refused without learning whether voice is set up. Every check relies on fail() not returning:
// u and grant are dereferenced straight after theirs.
ApiResponse voice_token(Call& c) {
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  if (ctx.channel.kind != "voice" || !ctx.access) fail(400, "that is not a voice channel");
  require_voice_config(c.api.cfg);
  auto u = c.api.db.accounts().user_by_id(c.me.user);
  if (!u) fail(401, "session expired; sign in again");
  // The room name is the bare decimal channel id: channel 42 gives "42", while priority_token
  // gives "priority-42" for server 42, so equal channel and server ids never share a room.
  std::string room = std::to_string(ctx.channel.id);
  auto grant = voice_grant(c.api.db, u->id, room);
  if (!grant) fail(404, "channel not found");
  return ok_json({{"token", room_token(c.api.cfg, u->id, u->display_name, room, *grant)},
                  {"can_publish", grant->can_publish},
                  {"room", room},
                  {"expires_in", kRoomTokenSeconds}});
}

ApiResponse priority_token(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  // The token below carries a fixed VoiceGrant{true, true} rather than one worked out by
  // voice_grant, so this check has to pass first.
  require(ctx.access, perm::PRIORITY_SPEAKER, "Priority Speaker");
  require_voice_config(c.api.cfg);
  auto u = c.api.db.accounts().user_by_id(c.me.user);
  if (!u) fail(401, "session expired; sign in again");
  std::string room = "priority-" + std::to_string(ctx.server.id);
  return ok_json({{"token", room_token(c.api.cfg, u->id, u->display_name, room, VoiceGrant{true, true})},
                  {"room", room},
                  {"expires_in", kRoomTokenSeconds}});
}

const RouteRow kRoutes[] = {
    {"POST", "/channels/{}/voice-token", Auth::user, nullptr, voice_token},
    {"POST", "/servers/{}/priority-token", Auth::user, nullptr, priority_token},
};

}  // namespace

RouteTable routes_voice() { return kRoutes; }

}  // namespace tarnholm::server
