// MLS delivery: key packages, Welcome and Commit deliveries, the inbox and the state backup.
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "api_common.hpp"
#include "crypto.hpp"
#include "mls_framing.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

constexpr std::size_t kMaxKeyPackageBytes = 16 * 1024;
constexpr std::int64_t kKeyPackagePool = 200;
constexpr std::size_t kMaxMlsMessageBytes = 1 << 20;
constexpr std::int64_t kInboxLimit = 5000;
// Of one recipient's inbox, the part one sender may fill; and all one sender may have waiting
// anywhere. Well beyond what a member's commits and Welcomes need between two visits of the
// recipient, far below what it takes to shut anyone else out.
constexpr std::int64_t kSenderShareDivisor = 5;
constexpr std::int64_t kSenderTotal = 20000;
// Claims of one member's key packages by one claimer in ten minutes before the claimer gets the
// owner's last-resort package instead: enough to add them to several groups at once, too few to
// drain the pool others draw from.
constexpr int kClaimsPerPair = 5;
// One inbox answer holds at most this many deliveries and (past the first) this many bytes of
// JSON; `more` tells the client to ask again. The data travels as base64 (4 bytes for 3) beside a
// few ids and names, so the data budget is what is left of the answer's once those are counted.
constexpr int kInboxPage = 500;
constexpr std::int64_t kInboxPageJson = 4 << 20;
constexpr std::int64_t kDeliveryJsonOverhead = 256;  // ids, kind, time, keys, base64 padding
constexpr std::int64_t kInboxPageBytes = (kInboxPageJson - 64 - kInboxPage * kDeliveryJsonOverhead) / 4 * 3;
constexpr std::size_t kMaxBackupBytes = 4 << 20;
// MLS blobs (backups, Welcome batches, key package batches) travel as base64 JSON.
constexpr std::uint64_t kMlsBodyLimit = 8u << 20;
// A delivery fetched but never applied (the client died) comes back after this pause, at most
// this many times in all; the client sends no acknowledgement, so nothing better is known.
constexpr std::int64_t kRedeliverAfterMs = 60 * 1000;
constexpr int kMaxDeliveryAttempts = 3;

std::string decode_b64(const json& v, std::size_t max_bytes, const char* what) {
  if (!v.is_string()) fail(400, std::string(what) + " must be base64 text");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > max_bytes / 3 * 4 + 8) fail(413, std::string(what) + " is too large");
  auto bytes = crypto::base64_decode(s);
  if (!bytes) fail(400, std::string(what) + " must be base64 text");
  if (bytes->empty()) fail(400, std::string(what) + " is empty");
  if (bytes->size() > max_bytes) fail(413, std::string(what) + " is too large");
  return *bytes;
}

std::uint64_t mls_blob_limit(const Config&) { return kMlsBodyLimit; }

ApiResponse upload_key_packages(Call& c) {
  auto it = c.body().find("packages");
  if (it == c.body().end() || !it->is_array()) fail(400, "packages must be a list of base64 texts");
  if (it->size() > 100) fail(413, "at most 100 key packages at a time");
  std::vector<std::string> packages;
  for (const auto& p : *it) packages.push_back(decode_b64(p, kMaxKeyPackageBytes, "a key package"));
  auto stored = c.api.db.mls().add_key_packages(c.me.user, packages, kKeyPackagePool);
  return ok_json({{"stored", stored}});
}

ApiResponse count_key_packages(Call& c) {
  return ok_json({{"count", c.api.db.mls().count_key_packages(c.me.user)}});
}

// How many of `owner`'s key packages `claimer` may need in a day: one for each encrypted channel
// of the servers they share (a group the claimer could add them to), and a spare for a re-add.
int claims_needed(Api& api, Id claimer, Id owner) {
  std::set<Id> theirs;
  for (const auto& s : api.db.guilds().servers_of(owner)) theirs.insert(s.id);
  int groups = 0;
  for (const auto& s : api.db.guilds().servers_of(claimer)) {
    if (!theirs.count(s.id)) continue;
    for (const auto& ch : api.db.channels().channels(s.id)) groups += ch.e2ee ? 1 : 0;
  }
  return groups + 1;
}

// A member takes another's key package to add them to a group. One member must not be able to
// take them all (whoever needs one next would find none), so each claimer may take only as many
// of a person's packages as their shared encrypted channels can use.
ApiResponse claim_key_package(Call& c) {
  Id owner = c.param_id(0);
  if (owner != c.me.user && c.api.db.guilds().mutual_servers(owner, c.me.user) == 0) {
    fail(404, "user not found");
  }
  const std::string key = "kp:" + std::to_string(c.me.user) + ":" + std::to_string(owner);
  if (owner != c.me.user) {
    if (int wait = c.api.key_package_claims.take(key, claims_needed(c.api, c.me.user, owner)); wait > 0) {
      fail(429, "you have taken as many of this person's keys as your shared encrypted channels need; try again in " +
                    std::to_string(wait) + " seconds");
    }
  }
  auto data = c.api.db.mls().claim_key_package(owner);
  if (!data && owner != c.me.user) c.api.key_package_claims.give_back(key);
  return ok_json({{"data", data ? crypto::base64_encode(*data) : ""}});
}

ApiResponse send_deliveries(Call& c) {
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  if (!ctx.channel.server_id) fail(400, "direct conversations are not encrypted");
  // Deliveries only travel within an encrypted channel, to members who can see it.
  if (!ctx.channel.e2ee) fail(400, "this channel is not end-to-end encrypted");
  auto srv = c.api.db.guilds().server(*ctx.channel.server_id);
  if (!srv) fail(404, "channel not found");
  std::map<Id, bool> can_see;
  auto it = c.body().find("messages");
  if (it == c.body().end() || !it->is_array()) fail(400, "messages must be a list");
  if (it->size() > 500) fail(413, "at most 500 deliveries at a time");
  std::vector<std::tuple<Id, std::string, std::string>> items;
  // Each delivery is judged on its own: one recipient who may not have it (gone from the server,
  // or an inbox full) must not cost everyone else the commit. `taken` maps back to the batch.
  json refused = json::array();
  std::vector<std::size_t> taken;
  auto refuse = [&](std::size_t index, Id recipient, const std::string& why) {
    refused.push_back({{"index", index}, {"recipient_id", id_json(recipient)}, {"error", why}});
  };
  std::size_t index = 0;
  for (const auto& m : *it) {
    if (!m.is_object()) fail(400, "each delivery needs recipient_id, kind and data");
    auto recipient = opt_id(m, "recipient_id");
    auto kind = opt_string(m, "kind", 16);
    if (!recipient || !kind || !m.contains("data")) fail(400, "each delivery needs recipient_id, kind and data");
    if (*kind != "welcome" && *kind != "commit") fail(400, "kind must be \"welcome\" or \"commit\"");
    auto seen = can_see.find(*recipient);
    if (seen == can_see.end()) {
      auto a = access_for(c.api.db, *srv, *recipient);
      seen = can_see.emplace(*recipient, a.member && can_view(c.api.db, a, ctx.channel)).first;
    }
    auto data = decode_b64(m["data"], kMaxMlsMessageBytes, "data");
    if (!seen->second) {
      refuse(index++, *recipient, "the recipient cannot see this channel");
      continue;
    }
    items.emplace_back(*recipient, *kind, std::move(data));
    taken.push_back(index++);
  }
  if (items.empty()) {
    return ok_json({{"error", "no recipient can see this channel"}, {"refused", refused}}, 400);
  }
  // As the group's delivery service: a commit must be this channel's group's (its id is the
  // channel id as text), and storage takes one commit per epoch.
  try {
    mls_framing::commit_order(std::to_string(ctx.channel.id), items);
  } catch (const std::invalid_argument& e) {
    fail(400, e.what());
  }
  const auto inbox_bytes = static_cast<std::int64_t>(c.api.cfg.mls_inbox_bytes);
  const MlsRepo::InboxBudget budget{kInboxLimit, inbox_bytes, kInboxLimit / kSenderShareDivisor,
                                    inbox_bytes / kSenderShareDivisor, kSenderTotal};
  try {
    for (auto i : c.api.db.mls().queue_deliveries(ctx.channel.id, c.me.user, items, budget)) {
      refuse(taken[i], std::get<0>(items[i]), "the recipient's inbox is full");
    }
  } catch (const std::length_error&) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      refuse(taken[i], std::get<0>(items[i]), "the recipient's inbox is full");
    }
    return ok_json({{"error", "the recipients' inboxes are full; try again later"}, {"refused", refused}}, 429);
  } catch (const mls_framing::EpochConflict& e) {
    return ok_json({{"error", "the group has moved on to epoch " + std::to_string(e.current) +
                                  "; apply its commits and try again"},
                    {"epoch", e.current}},
                   409);
  }
  if (refused.empty()) return no_content();
  return ok_json({{"refused", refused}});
}

ApiResponse take_inbox(Call& c) {
  json out = json::array();
  bool more = false;
  auto page = c.api.db.mls().take_inbox(c.me.user, kInboxPage, kInboxPageBytes, kRedeliverAfterMs,
                                        kMaxDeliveryAttempts, more);
  for (const auto& d : page) {
    out.push_back({{"id", id_json(d.id)},
                   {"kind", d.kind},
                   {"channel_id", id_json(d.channel_id)},
                   {"sender_id", id_json(d.sender_id)},
                   {"data", crypto::base64_encode(d.data)},
                   {"created_at", iso_time(d.created_at)}});
  }
  return ok_json({{"messages", out}, {"more", more}});
}

ApiResponse store_backup(Call& c) {
  auto it = c.body().find("data");
  if (it == c.body().end()) fail(400, "data is required");
  c.api.db.mls().store_backup(c.me.user, decode_b64(*it, kMaxBackupBytes, "data"));
  return no_content();
}

ApiResponse fetch_backup(Call& c) {
  auto data = c.api.db.mls().backup(c.me.user);
  if (!data) fail(404, "no backup stored");
  return ok_json({{"data", crypto::base64_encode(*data)}});
}

const RouteRow kRoutes[] = {
    {"POST", "/keys/packages", Auth::user, mls_blob_limit, upload_key_packages},
    {"GET", "/keys/packages/count", Auth::user, nullptr, count_key_packages},
    {"POST", "/keys/packages/{}/claim", Auth::user, nullptr, claim_key_package},
    {"POST", "/channels/{}/mls", Auth::user, mls_blob_limit, send_deliveries},
    {"GET", "/mls/inbox", Auth::user, nullptr, take_inbox},
    {"POST", "/mls/backup", Auth::user, mls_blob_limit, store_backup},
    {"GET", "/mls/backup", Auth::user, nullptr, fetch_backup},
};

}  // namespace

RouteTable routes_mls() { return kRoutes; }

}  // namespace tarnholm::server
