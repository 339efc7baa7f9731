#pragma once
// Who may do what: effective rights from roles, seniority, channel visibility and overrides.
#include <cstdint>
#include <limits>
#include <optional>

#include "storage.hpp"

namespace tarnholm::server {

namespace perm {
constexpr std::int64_t MANAGE_SERVER = 1, MANAGE_ROLES = 2, MANAGE_CHANNELS = 4,
                       CREATE_INVITE = 8, KICK_MEMBERS = 16, MANAGE_EVENTS = 32,
                       MANAGE_MESSAGES = 64, PRIORITY_SPEAKER = 128, POST_ANNOUNCEMENTS = 256,
                       MUTE_DISCONNECT = 512, BAN_MEMBERS = 1024, VIEW_CHANNELS = 2048,
                       ADMINISTRATOR = 4096, SEND_MESSAGES = 8192, ALL = 16383;
}

constexpr std::int64_t kOwnerRank = std::numeric_limits<std::int64_t>::max();

// One user's standing in one server.
struct Access {
  Id server_id = 0, user_id = 0;
  bool member = false, owner = false;
  std::int64_t perms = 0;  // effective server-level bits; ALL for owner and administrators
  std::int64_t rank = 0;   // kOwnerRank for the owner, else the highest held role position
  std::vector<Id> role_ids;
  Id everyone_role = 0;

  bool has(std::int64_t bit) const { return member && (perms & bit) == bit; }
};

Access access_for(Storage& db, const ServerRec& server, Id user);
// Rank of any user in the server (0 for non-members).
std::int64_t rank_of(Storage& db, const ServerRec& server, Id user);

bool can_view(Storage& db, const Access& a, const ChannelRec& c);
// Server rights with the channel's overrides applied (only channel-level bits are affected).
std::int64_t channel_perms(Storage& db, const Access& a, const ChannelRec& c);

// Whether `user` may read and write in the channel at all, for server channels and direct
// conversations alike; fills `access` for server channels.
bool channel_reachable(Storage& db, const ChannelRec& c, Id user, std::optional<Access>& access);

}  // namespace tarnholm::server
