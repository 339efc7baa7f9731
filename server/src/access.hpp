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

// Whether the member may see the channel at all: its own and its category's roles let them in
// (or they may view every channel), and no override takes View away from them.
bool can_view(Storage& db, const Access& a, const ChannelRec& c);
// Server rights with the channel's overrides applied; VIEW_CHANNELS in the result is whether the
// member sees this channel, and a channel they cannot see grants nothing (0).
std::int64_t channel_perms(Storage& db, const Access& a, const ChannelRec& c);
bool can_view_category(const Access& a, const CategoryRec& c);

// Role lists that gate a channel or category: a member passes holding any one of them, and an
// empty list lets everybody in.
// Whether replacing `before` by `after` lets in someone `before` kept out.
bool gate_widens(const std::vector<Id>& before, const std::vector<Id>& after);
// The list a channel must hold on its own to stay as closed once out of a category gated by
// `category`; none when no single list does (its own roles reach beyond the category's).
std::optional<std::vector<Id>> gate_kept_outside(const std::vector<Id>& own,
                                                 const std::vector<Id>& category);

// What a member of a direct conversation may do there: read always, write only while the two
// still share a server (as opening one asks), so a ban or a leave ends the conversation's traffic
// while its history stays.
std::int64_t conversation_perms(Storage& db, const ChannelRec& c, Id user);

// Whether `user` may read and write in the channel at all, for server channels and direct
// conversations alike; fills `access` for server channels.
bool channel_reachable(Storage& db, const ChannelRec& c, Id user, std::optional<Access>& access);

}  // namespace tarnholm::server
