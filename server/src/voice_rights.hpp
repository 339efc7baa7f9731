#pragma once
// Who may be in which media room, and with what rights, decided from the server's rights at the
// moment of asking. Room tokens only carry that decision for the few minutes needed to join; the
// pass-through asks again when a token is shown, and VoiceGuard asks again for everyone in a room
// when rights change.
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "storage.hpp"

namespace tarnholm::server {

struct VoiceGrant {
  bool can_publish = false;
  bool priority = false;
};

// Rooms are named "<voice channel id>" and "priority-<server id>". Nothing = may not be there.
std::optional<VoiceGrant> voice_grant(Storage& db, Id user, std::string_view room);

// Long enough to connect with, short enough that a token taken before a change of rights is soon
// worthless on its own.
constexpr std::int64_t kRoomTokenSeconds = 5 * 60;

std::string room_token(const Config& cfg, Id user, const std::string& name, const std::string& room,
                       const VoiceGrant& grant);
// The media server's room service takes this for calls about one room.
std::string room_admin_token(const Config& cfg, const std::string& room);

// A room token shown to the pass-through: false when it is one of ours whose holder no longer has
// the rights it grants (then it is refused before the media server sees it). Tokens that are not
// ours are the media server's to judge.
bool room_token_still_good(const Config& cfg, Storage& db, std::string_view token);

}  // namespace tarnholm::server
