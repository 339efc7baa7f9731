#pragma once
// Shared by the API's translation units: call context, errors, body access, record shapes.
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "access.hpp"
#include "api.hpp"

namespace tarnholm::server {

using json = nlohmann::json;

struct ApiError : std::runtime_error {
  ApiError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
  int status;
};

[[noreturn]] inline void fail(int status, const std::string& message) {
  throw ApiError(status, message);
}

struct Api::Call {
  Api& api;
  const ApiRequest& req;
  std::vector<std::string> params;
  Identity me;
  std::optional<json> parsed;

  Id param_id(std::size_t i) const;  // 404 when not an id
  const json& body();                // 400 unless a JSON object
};

// Body fields. Absent and null read as nothing; a wrong type is a 400.
Opt opt_string(const json& body, const char* key, std::size_t max_len = 2000);
std::string need_string(const json& body, const char* key, std::size_t min_len,
                        std::size_t max_len);
std::optional<std::int64_t> opt_int(const json& body, const char* key);
std::optional<bool> opt_bool(const json& body, const char* key);
std::optional<Id> opt_id(const json& body, const char* key);  // id given as text or number
// Paging in the query string: `limit` (fallback when absent, clamped to max) and an id such as
// `before`; a malformed value is a 400.
int limit_param(const ApiRequest& req, int fallback, int max);
std::optional<Id> query_id(const ApiRequest& req, const char* key);
std::size_t utf8_length(const std::string& s);
bool valid_utf8(const std::string& s);
// Accepts http(s) URLs and our own /uploads/ paths; empty clears.
Opt opt_url(const json& body, const char* key);

json to_json(const User& u);
json to_json(const ServerRec& s);
json to_json(const ChannelRec& c);
json to_json(const CategoryRec& c);
json to_json(const RoleRec& r);
json to_json(const MessageRec& m);
json to_json(const OverrideRec& o);
json id_json(Id id);
json opt_id_json(const std::optional<Id>& id);
json ids_json(const std::vector<Id>& ids);

ApiResponse ok_json(const json& j, int status = 200);
ApiResponse no_content();

// Loads the server and the caller's standing; 404 when missing or when the caller is not a
// member (a non-member learns nothing about the server).
struct ServerCtx {
  ServerRec server;
  Access access;
};
// `missing` is the answer for a non-member: reached through a channel, category, event or ticket,
// it names that thing, so one of another server answers exactly like one that does not exist.
ServerCtx member_of(Api& api, Id server, Id user, const char* missing = "server not found");
void require(const Access& a, std::int64_t bit, const char* what);
// Loads a server channel the caller can see, or a direct conversation they take part in.
struct ChannelCtx {
  ChannelRec channel;
  std::optional<Access> access;  // none for direct conversations
};
ChannelCtx visible_channel(Api& api, Id channel, Id user);

// A server channel (not a direct conversation) the caller can see; its server's standing lands
// in `ctx_out`. One of a server the caller is not in answers exactly like a missing one.
ChannelRec server_channel(Api& api, Id channel, Id user, ServerCtx& ctx_out);
RoleRec role_in(Api& api, const ServerCtx& ctx, Id role);
void require_role_below(const ServerCtx& ctx, const RoleRec& r);
// Nobody hands out rights they do not hold themselves; returns `bits` when they may.
std::int64_t check_grantable(const ServerCtx& ctx, std::int64_t bits);
// The body's `role_ids`: roles of this server, @everyone and repeats dropped.
std::vector<Id> check_role_ids(Api& api, const ServerCtx& ctx, const json& b);
// Whether `a` already meets `b`: a shared server or a conversation.
bool meets(Api& api, Id a, Id b);
// The caller's own account; 401 when it is gone.
User me_or_401(Api& api, Id id);
// The body's `preferred_language`: a language code, or empty to clear.
Opt check_language(const json& body);
// Without surrounding blanks.
std::string trim(const std::string& s);

// The refusal of a change that would open channels which have roles of their own outside their
// category's: "#a, #b have roles of their own ... " naming `what` was tried.
std::string channels_kept_closed(Api& api, const std::vector<Id>& channels, const std::string& what);

std::string frame_roles_changed(Id server);
std::string frame_member_remove(Id server, Id user);
// A change to what members may see or do: subscriptions that lost their channel are dropped, and
// every member's client reloads the server.
void roles_changed(Api& api, Id server);
// The user left or was put out: their live subscriptions end and the members who were there hear it.
void removed_from_server(Api& api, Id server, Id user, const std::vector<Id>& members_before);

// 403 unless the body's password (and, with two-factor sign-in on, its `code`) is the user's.
void confirm_password_and_code(Api::Call& c, const User& u, const std::string& password);

}  // namespace tarnholm::server
