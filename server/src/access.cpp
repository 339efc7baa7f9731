/*
 * Turns stored roles, memberships, overrides and blocks into the permission bits a user holds.
 * access_for() condenses one user's standing in one server into an Access, channel_perms() adjusts
 * those bits for one channel, and can_view() reads a single bit of that result.
 * channel_reachable() runs this chain from just a channel and a user, branching off for direct
 * conversations, which are judged by membership and blocks. Nothing is cached here, so an Access
 * is a snapshot and has to be built again after roles or membership change.
 */
#include "access.hpp"

#include <algorithm>

namespace tarnholm::server {

Access access_for(Storage& db, const ServerRec& server, Id user) {
  Access a;
  a.server_id = server.id;
  a.user_id = user;
  a.member = db.guilds().is_member(server.id, user);
  a.owner = a.member && server.owner_id == user;
  auto roles = db.guilds().roles(server.id);
  for (const auto& r : roles) {
    // Set before the membership test, so even a non-member's Access names the @everyone role.
    if (r.is_everyone) a.everyone_role = r.id;
  }
  if (!a.member) return a;
  a.role_ids = db.guilds().member_role_ids(server.id, user);
  std::int64_t bits = 0;
  for (const auto& r : roles) {
    bool held = r.is_everyone ||
                std::find(a.role_ids.begin(), a.role_ids.end(), r.id) != a.role_ids.end();
    if (!held) continue;
    // Permissions add up over all held roles, while rank keeps only the highest position and
    // leaves @everyone out.
    bits |= r.permissions;
    if (!r.is_everyone) a.rank = std::max(a.rank, r.position);
  }
  // Members may write unless a channel override says otherwise.
  bits |= perm::SEND_MESSAGES;
  if (a.owner) {
    a.rank = kOwnerRank;
    bits = perm::ALL;
  }
  // Administrator lifts the bits but not the rank: such a member is still ordered by role
  // position.
  if (bits & perm::ADMINISTRATOR) bits = perm::ALL;
  a.perms = bits & perm::ALL;
  return a;
}

std::int64_t rank_of(Storage& db, const ServerRec& server, Id user) {
  if (user == server.owner_id) return kOwnerRank;
  if (!db.guilds().is_member(server.id, user)) return 0;
  auto held = db.guilds().member_role_ids(server.id, user);
  std::int64_t rank = 0;
  for (Id id : held) {
    if (auto r = db.guilds().role(id); r && !r->is_everyone) rank = std::max(rank, r->position);
  }
  return rank;
}

namespace {
bool holds_any(const Access& a, const std::vector<Id>& required) {
  // The search below would refuse everybody on an empty list, so that case is settled first.
  if (required.empty()) return true;
  for (Id r : required) {
    if (std::find(a.role_ids.begin(), a.role_ids.end(), r) != a.role_ids.end()) return true;
  }
  return false;
}
}  // namespace

bool can_view_category(const Access& a, const CategoryRec& c) {
  // An Access counts only in the server it was built for, here and in channel_perms().
  if (!a.member || c.server_id != a.server_id) return false;
  if (a.owner || (a.perms & (perm::ADMINISTRATOR | perm::VIEW_CHANNELS))) return true;
  return holds_any(a, c.role_ids);
}

std::int64_t channel_perms(Storage& db, const Access& a, const ChannelRec& c) {
  if (!a.member || !c.server_id || *c.server_id != a.server_id) return 0;
  if (a.owner || (a.perms & perm::ADMINISTRATOR)) return perm::ALL;
  // Role lists are a hard gate: an override can take View away but never open a channel its
  // roles keep someone out of. Only View All Channels passes them.
  if (!(a.perms & perm::VIEW_CHANNELS)) {
    if (!holds_any(a, c.role_ids)) return 0;
    if (c.category_id) {
      // Both gates must pass: with channel roles {1} and category roles {2}, holding role 1 alone
      // gives 0.
      if (auto cat = db.channels().category(*c.category_id); cat && !holds_any(a, cat->role_ids)) return 0;
    }
  }
  // Passing the gates grants View by itself; the overrides below may still remove it.
  std::int64_t bits = a.perms | perm::VIEW_CHANNELS;
  auto overrides = db.channels().overrides(c.id);
  // @everyone first, then the member's roles together, then the member's own override.
  for (const auto& o : overrides) {
    if (o.target_type == "role" && o.target_id == a.everyone_role) bits = (bits & ~o.deny) | o.allow;
  }
  std::int64_t allow = 0, deny = 0;
  for (const auto& o : overrides) {
    if (o.target_type == "role" && o.target_id != a.everyone_role &&
        std::find(a.role_ids.begin(), a.role_ids.end(), o.target_id) != a.role_ids.end()) {
      allow |= o.allow;
      deny |= o.deny;
    }
  }
  // Deny is cleared before allow is set, so one role's allow beats another's deny: 8192 in both
  // leaves 8192 set, whatever the order of the overrides.
  bits = (bits & ~deny) | allow;
  for (const auto& o : overrides) {
    if (o.target_type == "member" && o.target_id == a.user_id) bits = (bits & ~o.deny) | o.allow;
  }
  if (!(bits & perm::VIEW_CHANNELS)) return 0;
  // An announcement channel is written by announcers only; an override that lets a role write
  // elsewhere does not make its members announcers.
  if (c.announcement && !(bits & perm::POST_ANNOUNCEMENTS)) bits &= ~perm::SEND_MESSAGES;
  return bits & perm::ALL;
}

bool can_view(Storage& db, const Access& a, const ChannelRec& c) {
  return (channel_perms(db, a, c) & perm::VIEW_CHANNELS) != 0;
}

namespace {
// An empty `a` counts as a subset, though as a gate it means open to all, so callers test for
// empty lists themselves.
bool subset(const std::vector<Id>& a, const std::vector<Id>& b) {
  for (Id x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) return false;
  }
  return true;
}
}  // namespace

// From {1, 2}, a change to {2} gives false, while {2, 3} or an empty list gives true.
bool gate_widens(const std::vector<Id>& before, const std::vector<Id>& after) {
  if (before.empty()) return false;
  return after.empty() || !subset(after, before);
}

// With category {1, 2}: own {1} stays {1}, an empty own list becomes {1, 2}, and own {1, 3} gives
// none.
std::optional<std::vector<Id>> gate_kept_outside(const std::vector<Id>& own,
                                                 const std::vector<Id>& category) {
  if (category.empty() || (!own.empty() && subset(own, category))) return own;
  if (own.empty()) return category;
  return std::nullopt;
}

bool channel_reachable(Storage& db, const ChannelRec& c, Id user, std::optional<Access>& access) {
  if (!c.server_id) {
    auto m = db.channels().conversation_members(c.id);
    if (std::find(m.begin(), m.end(), user) == m.end()) return false;
    // A block either way closes the conversation to both for as long as it stands.
    for (Id other : m) {
      if (other != user && db.blocks().between(user, other)) return false;
    }
    return true;
  }
  auto server = db.guilds().server(*c.server_id);
  if (!server) return false;
  access = access_for(db, *server, user);
  return can_view(db, *access, c);
}

std::int64_t conversation_perms(Storage& db, const ChannelRec& c, Id user) {
  // 16383 without 4096 and 8192 leaves 4095, which still includes VIEW_CHANNELS.
  const std::int64_t reading = perm::ALL & ~(perm::ADMINISTRATOR | perm::SEND_MESSAGES);
  for (Id other : db.channels().conversation_members(c.id)) {
    if (other != user && db.guilds().mutual_servers(user, other) == 0) return reading;
  }
  return reading | perm::SEND_MESSAGES;
}

}  // namespace tarnholm::server
