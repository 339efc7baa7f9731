#pragma once
// The REST catalogue: one table per resource, each row naming its handler. The Api constructor
// lays the tables end to end; the HTTP layer reads the body limit and the sign-in column from
// them before a byte of the body arrives.
#include <cstdint>
#include <span>

#include "api.hpp"

namespace tarnholm::server {

enum class Auth { open, user };

struct RouteRow {
  const char* method;
  const char* pattern;  // below /api, {} for a parameter
  Auth auth;
  // Largest body the row takes; null for the server's default.
  std::uint64_t (*body_limit)(const Config& cfg);
  ApiResponse (*handler)(Api::Call& c);
};

using RouteTable = std::span<const RouteRow>;

RouteTable routes_auth();
RouteTable routes_sessions();
RouteTable routes_account();
RouteTable routes_users();
RouteTable routes_blocks();
RouteTable routes_servers();
RouteTable routes_members();
RouteTable routes_invites();
RouteTable routes_channels();
RouteTable routes_categories();
RouteTable routes_roles();
RouteTable routes_overrides();
RouteTable routes_emoji();
RouteTable routes_mls();
RouteTable routes_voice();
RouteTable routes_events();
RouteTable routes_conversations();
RouteTable routes_tickets();
RouteTable routes_search();
RouteTable routes_messages();
RouteTable routes_uploads();
RouteTable routes_translate();

}  // namespace tarnholm::server
