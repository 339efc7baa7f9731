#pragma once
// Password reset codes the server's operator issues from the command line for a member who has
// lost their password: one per account at a time, kept only as a hash, usable once within a day.
#include <string>

#include "storage.hpp"

namespace tarnholm::server {

constexpr std::int64_t kResetCodeLifetimeMs = 24LL * 3600 * 1000;

// A new code for the account, replacing any earlier one.
std::string issue_reset_code(Storage& db, Id user);
// True once: for the account's current code before it expires; the code is used up then.
bool redeem_reset_code(Storage& db, Id user, const std::string& code);

}  // namespace tarnholm::server
