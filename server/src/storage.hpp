#pragma once
// Everything the server keeps: one repository per kind of data, all over one database.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnholm::server {

using Id = std::int64_t;
using Opt = std::optional<std::string>;

struct User {
  Id id = 0;
  std::string username, display_name, password_hash;
  Opt avatar_url, card_banner_url, preferred_language;
  bool totp_enabled = false;
  std::string totp_secret, totp_pending;
  bool deleted = false;
};

struct ServerRec {
  Id id = 0;
  std::string name;
  Id owner_id = 0;
  Opt icon_url, banner_url, chat_bg_url;
  std::optional<Id> ticket_log_channel_id;
};

struct RoleRec {
  Id id = 0, server_id = 0;
  std::string name;
  std::int64_t permissions = 0;
  std::optional<std::int64_t> color;
  bool hoist = false;
  std::int64_t position = 0;
  bool is_everyone = false;
};

struct ChannelRec {
  Id id = 0;
  std::optional<Id> server_id;  // none for direct conversations
  std::string name, kind = "text";
  bool announcement = false, e2ee = false, priority = false;
  std::int64_t position = 0;
  std::optional<Id> category_id;
  std::vector<Id> role_ids;
  Opt topic;  // shown in the channel's header; none when unset
  std::int64_t slowmode_seconds = 0;  // 0: off
};

struct CategoryRec {
  Id id = 0, server_id = 0;
  std::string name;
  std::int64_t position = 0;
  std::vector<Id> role_ids;
};

struct OverrideRec {
  Id channel_id = 0;
  std::string target_type;  // "role" or "member"
  Id target_id = 0;
  std::int64_t allow = 0, deny = 0;
};

struct MemberRec {
  Id user_id = 0;
  std::string username, display_name;
  Opt nickname, avatar_url;
  std::vector<Id> role_ids;  // without @everyone
};

struct ReactionRec {
  std::string emoji;
  std::int64_t count = 0;
  bool me = false;
};

struct MessageRec {
  Id id = 0, channel_id = 0, author_id = 0;
  std::string author_name, body;
  std::int64_t created_at = 0;  // ms since the epoch
  Opt ciphertext;
  bool pinned = false;
  std::optional<Id> reply_to, thread_root, event_id;
  std::string attachments_json = "[]", embeds_json = "[]";
  std::optional<std::int64_t> edited_at;
  // Derived when read
  Opt reply_to_author, reply_to_body;
  std::int64_t reply_count = 0;
  std::vector<ReactionRec> reactions;
};

struct NewMessage {
  Id channel_id = 0, author_id = 0;
  std::string body;
  Opt ciphertext;
  std::optional<Id> reply_to, thread_root, event_id;
  std::string attachments_json = "[]", embeds_json = "[]";
};

struct InviteRec {
  std::string code;
  Id server_id = 0;
  std::int64_t expires_at = 0;  // ms; 0 = never
  std::int64_t max_uses = 0;    // 0 = unlimited
  std::int64_t uses = 0;
  Id creator_id = 0;
  std::int64_t created_at = 0;  // ms; 0 for invites made before this was kept
};

struct EmojiRec {
  Id id = 0, server_id = 0;
  std::string name, url;
};

enum class RefreshResult { ok, unknown, reused, expired };
enum class JoinResult { joined, already_member, not_found, expired, exhausted, banned };

// One sign-in of an account, as its owner sees it in the list of their sessions.
struct SessionRec {
  Id id = 0;
  std::string device, address;
  std::int64_t created_at = 0, last_used_at = 0;  // ms since the epoch
};

struct RefreshOutcome {
  RefreshResult result = RefreshResult::unknown;
  Id user = 0, session = 0;  // set when the token was known
};

struct JoinOutcome {
  JoinResult result = JoinResult::not_found;
  Id server = 0;  // set when the invite was found
};

struct ReactOutcome {
  std::int64_t count = 0;  // the new total for that emoji
  bool changed = false;    // whether anything happened
};

struct EventRec {
  Id id = 0, server_id = 0, creator_id = 0;
  std::string title, kind;
  std::string starts_at;
  Opt description;
};

struct SignupRec {
  std::string display_name, status;
  Opt role_slot;
};

struct TicketRec {
  Id id = 0, server_id = 0;
  std::int64_t number = 0;
  std::string subject, body, status;
  Id opener_id = 0;
  std::string opener_name;
  Opt claimed_by_name, resolution;
  std::int64_t created_at = 0;
};

struct DeliveryRec {
  Id id = 0;
  Id channel_id = 0, sender_id = 0;
  std::string kind, data;
  std::int64_t created_at = 0;
};

struct UploadRec {
  std::string stored_name, original_name, content_type;
  std::int64_t size = 0;
  bool inline_image = false;
};

struct SearchHitRec {
  Id id = 0, channel_id = 0;
  std::string channel_name, author_name, body;
  std::int64_t created_at = 0;
};

class AccountRepo {
 public:
  virtual ~AccountRepo() = default;
  virtual std::optional<Id> create_user(const std::string& username,
                                        const std::string& display_name,
                                        const std::string& password_hash,
                                        const Opt& preferred_language) = 0;
  virtual std::optional<User> user_by_id(Id id) = 0;
  virtual std::optional<User> user_by_name(const std::string& username) = 0;
  virtual void update_profile(Id user, const Opt& display_name, const Opt& avatar_url,
                              const Opt& card_banner_url, const Opt& preferred_language) = 0;
  // Sets the password and ends every session of the user but `keep` (0: all of them).
  virtual void set_password(Id user, const std::string& password_hash, Id keep = 0) = 0;
  virtual void set_totp_pending(Id user, const std::string& secret) = 0;
  virtual void enable_totp(Id user, const std::string& secret,
                           const std::vector<std::string>& code_hashes) = 0;
  virtual void disable_totp(Id user) = 0;
  virtual void replace_recovery_codes(Id user, const std::vector<std::string>& code_hashes) = 0;
  // True once per code hash.
  virtual bool use_recovery_code(Id user, const std::string& code_hash) = 0;
  // Records the TOTP step used; false when that step (or a later one) was used already.
  virtual bool consume_totp_step(Id user, std::int64_t step) = 0;

  // Sessions and refresh tokens (hashes only)
  virtual Id create_session(Id user, const std::string& refresh_hash, std::int64_t expires_at,
                            const std::string& device, const std::string& address) = 0;
  // On success the session's last use and address are brought up to date.
  virtual RefreshOutcome rotate_refresh(const std::string& old_hash, const std::string& new_hash,
                                        std::int64_t new_expires_at, const std::string& address) = 0;
  virtual bool session_active(Id session, Id user) = 0;
  // Sessions not ended and still able to refresh, most recently used first, at most `limit`.
  virtual std::vector<SessionRec> sessions_of(Id user, int limit) = 0;
  // Ends the session holding this refresh token (rotated or not); its user and id when it was
  // still going.
  virtual std::optional<std::pair<Id, Id>> end_session_by_refresh(const std::string& refresh_hash) = 0;
  // False when the session is not the user's or had ended already.
  virtual bool end_session(Id user, Id session) = 0;
  // Ends every session of the user but `keep` (0: all of them).
  virtual void end_sessions(Id user, Id keep) = 0;
  virtual void create_challenge(const std::string& hash, Id user, std::int64_t expires_at) = 0;
  // The challenge's user while it is unused, unexpired and not worn out by wrong codes.
  virtual std::optional<Id> challenge_user(const std::string& hash) = 0;
  virtual void challenge_failed(const std::string& hash) = 0;
  virtual bool consume_challenge(const std::string& hash) = 0;
};

// Servers (guilds), their members, bans, invites, roles and emoji.
class GuildRepo {
 public:
  virtual ~GuildRepo() = default;
  virtual ServerRec create_server(const std::string& name, Id owner) = 0;
  virtual std::optional<ServerRec> server(Id id) = 0;
  virtual std::vector<ServerRec> servers_of(Id user) = 0;
  virtual void update_server(const ServerRec& s) = 0;
  virtual void delete_server(Id id) = 0;
  // Hands the server from its owner to a member whose account still exists; false, changing
  // nothing, when `from` no longer owns it or `to` is no such member.
  virtual bool transfer_ownership(Id server, Id from, Id to) = 0;
  virtual bool is_member(Id server, Id user) = 0;
  virtual std::vector<Id> member_ids(Id server) = 0;
  virtual std::vector<MemberRec> members(Id server) = 0;
  virtual std::vector<Id> member_role_ids(Id server, Id user) = 0;
  virtual std::int64_t mutual_servers(Id a, Id b) = 0;
  virtual void remove_member(Id server, Id user) = 0;
  virtual void ban(Id server, Id user, Id by) = 0;
  virtual bool is_banned(Id server, Id user) = 0;
  virtual void create_invite(const InviteRec& invite, Id creator) = 0;
  virtual JoinOutcome join_invite(const std::string& code, Id user) = 0;
  virtual std::int64_t invite_count(Id server) = 0;  // invites that can still be used
  // The invites that can still be used, newest first; only `creator`'s when given.
  virtual std::vector<InviteRec> usable_invites(Id server, std::optional<Id> creator) = 0;
  // Any invite by its code, used up or not.
  virtual std::optional<InviteRec> invite(const std::string& code) = 0;
  virtual bool delete_invite(const std::string& code) = 0;  // false when there was none

  virtual std::vector<RoleRec> roles(Id server) = 0;
  virtual std::optional<RoleRec> role(Id id) = 0;
  // New roles go to the bottom of the ladder (position 1), the others move up one.
  virtual RoleRec create_role(Id server, const std::string& name, std::int64_t permissions,
                              std::optional<std::int64_t> color, bool hoist) = 0;
  virtual void update_role(const RoleRec& r) = 0;
  virtual void delete_role(Id id) = 0;
  virtual void set_role_positions(const std::vector<std::pair<Id, std::int64_t>>& positions) = 0;
  virtual void add_member_role(Id server, Id user, Id role) = 0;
  virtual void remove_member_role(Id server, Id user, Id role) = 0;

  virtual std::vector<EmojiRec> emoji(Id server) = 0;
  virtual std::optional<Id> add_emoji(Id server, const std::string& name,
                                      const std::string& url) = 0;  // none when the name is taken
  virtual bool delete_emoji(Id server, Id id) = 0;
};

// Channels, categories, overrides, and direct conversations (channels without a server).
class ChannelRepo {
 public:
  virtual ~ChannelRepo() = default;
  virtual std::vector<ChannelRec> channels(Id server) = 0;
  virtual std::optional<ChannelRec> channel(Id id) = 0;
  virtual ChannelRec create_channel(const ChannelRec& c) = 0;
  virtual void update_channel(const ChannelRec& c) = 0;
  virtual void set_channel_topic(Id channel, const Opt& topic) = 0;  // none clears it
  virtual void delete_channel(Id id) = 0;
  // A channel that leaves a category keeps the category's roles: copied onto it when it has none
  // of its own, kept when its own are all among them. When a channel's own roles reach beyond
  // them no single list keeps it as closed: nothing changes and those channels are returned.
  virtual std::vector<Id> set_channel_layout(
      const std::vector<std::tuple<Id, std::optional<Id>, std::int64_t>>& layout) = 0;
  virtual std::vector<CategoryRec> categories(Id server) = 0;
  virtual std::optional<CategoryRec> category(Id id) = 0;
  virtual CategoryRec create_category(Id server, const std::string& name) = 0;
  virtual void update_category(const CategoryRec& c) = 0;
  // Its channels keep its roles as their own (see set_channel_layout); returns the channels
  // that cannot, and then deletes nothing.
  virtual std::vector<Id> delete_category(Id id) = 0;
  virtual void set_category_positions(
      const std::vector<std::pair<Id, std::int64_t>>& positions) = 0;
  virtual std::vector<OverrideRec> overrides(Id channel) = 0;
  virtual void set_override(const OverrideRec& o) = 0;
  virtual bool delete_override(Id channel, const std::string& type, Id target) = 0;

  virtual Id open_conversation(Id a, Id b) = 0;  // the existing one when there is one
  virtual std::vector<Id> conversation_members(Id channel) = 0;
  virtual std::vector<std::pair<Id, Id>> conversations_of(Id user) = 0;  // channel, other user
};

// Messages, reactions, pins, threads and search (reads are shaped for `viewer`: reactions' `me`).
class MessageRepo {
 public:
  virtual ~MessageRepo() = default;
  virtual MessageRec insert_message(const NewMessage& m) = 0;
  // When the author last posted in the channel (ms), if they have a message there.
  virtual std::optional<std::int64_t> last_posted_at(Id channel, Id author) = 0;
  virtual std::optional<MessageRec> message(Id id, Id viewer) = 0;
  virtual std::vector<MessageRec> list_messages(Id channel, int limit, std::optional<Id> before,
                                                Id viewer) = 0;
  virtual std::vector<MessageRec> list_pins(Id channel, Id viewer) = 0;
  virtual std::vector<MessageRec> list_thread(Id channel, Id root, int limit, Id viewer) = 0;
  virtual std::int64_t edit_message(Id id, const std::string& body, const Opt& ciphertext) = 0;
  virtual void delete_message(Id id) = 0;
  virtual void set_pinned(Id id, bool pinned) = 0;
  virtual ReactOutcome react(Id message, Id user, const std::string& emoji, bool remove) = 0;
  virtual std::int64_t distinct_reactions(Id message) = 0;
  virtual std::vector<SearchHitRec> search(const std::vector<Id>& channels,
                                           const std::string& fts_query, int limit) = 0;
};

// MLS delivery: key packages, queued handshake messages, state backups.
class MlsRepo {
 public:
  virtual ~MlsRepo() = default;
  virtual std::int64_t add_key_packages(Id user, const std::vector<std::string>& packages,
                                        std::int64_t pool_limit) = 0;
  virtual std::int64_t count_key_packages(Id user) = 0;
  // Each package is handed out once, however many callers (and processes) claim at a time.
  virtual std::optional<std::string> claim_key_package(Id owner) = 0;
  // How much waits in inboxes at once: in one recipient's, the share of it one sender may fill,
  // and all one sender has waiting anywhere. A sender who fills their share cannot crowd out
  // anyone else's deliveries to the same person.
  struct InboxBudget {
    std::int64_t recipient_count, recipient_bytes;
    std::int64_t sender_share_count, sender_share_bytes;
    std::int64_t sender_total_count;
  };
  // Each delivery is taken or refused on its own against the budget; returns the positions of
  // the refused ones. Throws std::length_error, queuing nothing (and leaving the group's epoch
  // where it was), when every delivery was refused.
  virtual std::vector<std::size_t> queue_deliveries(Id channel, Id sender,
                                                    const std::vector<std::tuple<Id, std::string, std::string>>& items,
                                                    const InboxBudget& budget) = 0;
  // Oldest first, at most `limit` deliveries and (after the first) `max_bytes` of data; each is
  // handed out at most `max_attempts` times, and only again once `redeliver_after_ms` have passed
  // since it was last handed out. `more` tells whether deliveries were left for another page.
  virtual std::vector<DeliveryRec> take_inbox(Id user, int limit, std::int64_t max_bytes,
                                              std::int64_t redeliver_after_ms, int max_attempts,
                                              bool& more) = 0;
  virtual void store_backup(Id user, const std::string& data) = 0;
  virtual std::optional<std::string> backup(Id user) = 0;
};

// Events, tickets and uploads.
class MiscRepo {
 public:
  virtual ~MiscRepo() = default;
  virtual EventRec create_event(const EventRec& e) = 0;
  virtual std::optional<EventRec> event(Id id) = 0;
  // Events of the server that start at or after `since` (ms since 1970).
  virtual std::int64_t event_count_since(Id server, std::int64_t since) = 0;
  virtual void sign_up(Id event, Id user, const std::string& status, const Opt& role_slot) = 0;
  virtual std::vector<SignupRec> signups(Id event) = 0;
  // Ticket numbers count up per server and are never given twice.
  virtual TicketRec create_ticket(Id server, Id opener, const std::string& subject,
                                  const std::string& body) = 0;
  virtual std::optional<TicketRec> ticket(Id id) = 0;
  // Newest first, only those older than `before` when given.
  virtual std::vector<TicketRec> tickets_page(Id server, std::optional<Id> opener, std::optional<Id> before,
                                              int limit) = 0;
  virtual std::int64_t open_ticket_count(Id server, std::optional<Id> opener) = 0;
  virtual bool claim_ticket(Id id, Id by) = 0;  // false when closed
  virtual bool close_ticket(Id id, Id by, const std::string& resolution) = 0;
  virtual void record_upload(Id user, const UploadRec& u) = 0;
  virtual std::int64_t uploaded_bytes(Id user) = 0;  // all the user's stored uploads
  virtual std::optional<UploadRec> upload(const std::string& stored_name) = 0;
};

// Who has blocked whom.
class BlockRepo {
 public:
  virtual ~BlockRepo() = default;
  // False, changing nothing, when the blocker already blocks `limit` people; blocking someone
  // again is no change and succeeds.
  virtual bool block(Id blocker, Id blocked, std::int64_t limit) = 0;
  virtual bool unblock(Id blocker, Id blocked) = 0;  // false when there was no block
  virtual std::vector<Id> blocked_by(Id blocker) = 0;  // oldest first
  // Whether either of the two blocks the other.
  virtual bool between(Id a, Id b) = 0;
};

// A person's own data, read a page at a time for their export, and the erasure of an account.
class PersonalDataRepo {
 public:
  virtual ~PersonalDataRepo() = default;
  struct Message {
    Id id = 0, channel_id = 0;
    std::optional<Id> server_id, reply_to, thread_root;
    std::string channel_name, body, attachments_json = "[]";
    Opt ciphertext;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> edited_at;
  };
  struct Reaction {
    Id message_id = 0;
    std::string emoji;
    std::int64_t created_at = 0;
  };
  struct Signup {
    Id event_id = 0, server_id = 0;
    std::string title, status;
    Opt role_slot;
    std::int64_t updated_at = 0;
  };
  // Keyset pages in id order: the next page starts after the last one's final key.
  virtual std::vector<Message> messages_after(Id author, Id after, int limit) = 0;
  virtual std::vector<Reaction> reactions_after(Id user, Id after_message, int limit) = 0;
  virtual std::vector<UploadRec> uploads_after(Id user, const std::string& after, int limit) = 0;
  virtual std::vector<EventRec> events_created(Id user, Id after, int limit) = 0;
  virtual std::vector<Signup> signups_of(Id user, Id after_event, int limit) = 0;
  // Erases everything personal of the account in one transaction and keeps its row, so what it
  // wrote stays, under "Deleted user": the name is freed, sign-ins, codes, keys, memberships,
  // blocks, sign-ups and reactions go. Refused while it owns a server.
  struct DeleteOutcome {
    enum { deleted, owns_server, gone } result;
    std::vector<Id> servers;  // those it was a member of
  };
  virtual DeleteOutcome delete_account(Id user) = 0;
};

// The repositories of one database.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual AccountRepo& accounts() = 0;
  virtual GuildRepo& guilds() = 0;
  virtual ChannelRepo& channels() = 0;
  virtual MessageRepo& messages() = 0;
  virtual MlsRepo& mls() = 0;
  virtual MiscRepo& misc() = 0;
  virtual BlockRepo& blocks() = 0;
  virtual PersonalDataRepo& personal() = 0;
};

// Text the storage engine cannot keep (PostgreSQL's TEXT holds no NUL): the caller's input is at
// fault, not the server.
struct UnstorableText : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Opens (creating and migrating as needed) the database file in WAL mode.
std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& file);
// Connects to PostgreSQL (a libpq address), creating and migrating the tables as needed.
std::unique_ptr<Storage> open_postgres_storage(const std::string& url, int connections);
// The address with any password in it replaced by ***, for logs and errors.
std::string redacted_database_url(const std::string& url);

std::int64_t now_ms();
std::string iso_time(std::int64_t ms);

}  // namespace tarnholm::server
