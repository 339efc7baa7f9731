// Signing up, signing in, sessions and the second factor.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "api_common.hpp"
#include "crypto.hpp"
#include "reset_codes.hpp"
#include "proxies.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string token_hash(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

// Recovery codes are random, so a plain hash is enough; spaces, dashes and case are forgiven.
std::string normalize_code(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
  }
  return out;
}
std::string code_hash(const std::string& code) { return token_hash("recovery:" + normalize_code(code)); }

std::vector<std::string> new_recovery_codes(std::vector<std::string>& hashes) {
  std::vector<std::string> codes;
  hashes.clear();
  for (int i = 0; i < 10; ++i) {
    std::string raw = crypto::base32_encode(crypto::random_bytes(8)).substr(0, 12);
    std::string code = raw.substr(0, 4) + "-" + raw.substr(4, 4) + "-" + raw.substr(8, 4);
    hashes.push_back(code_hash(code));
    codes.push_back(code);
  }
  return codes;
}

void check_password_rules(const std::string& pw) {
  if (utf8_length(pw) < 8) fail(400, "the password must be at least 8 characters");
  if (pw.size() > 1024) fail(400, "the password is too long");
}

std::string check_username(const json& body) {
  std::string name = need_string(body, "username", 3, 32);
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
      fail(400, "a username may hold only letters, digits, '_', '.' and '-'");
    }
  }
  return name;
}


// Wrong passwords slow down the address they come from for that account, and the address overall.
// The account as a whole is slowed only for addresses that have themselves failed for it, and
// never for long: someone guessing from many addresses must not lock the owner out, and the
// owner's first try from an address with a clean record always gets through.
std::string account_key(const std::string& account, const std::string& remote) {
  return "u:" + lower(account) + "|" + remote;
}
void check_throttle(Api& api, const std::string& account, const std::string& remote) {
  const std::string mine = account_key(account, remote);
  int wait = std::max(api.account_throttle.wait_seconds(mine), api.address_throttle.wait_seconds("ip:" + remote));
  if (api.account_throttle.has_failed(mine)) {
    wait = std::max(wait, api.account_wide_throttle.wait_seconds("u:" + lower(account)));
  }
  if (wait > 0) {
    fail(429, "too many failed attempts; try again in " + std::to_string(wait) + " seconds");
  }
}
void note_failure(Api& api, const std::string& account, const std::string& remote) {
  api.account_throttle.failed(account_key(account, remote));
  api.address_throttle.failed("ip:" + remote);
  api.account_wide_throttle.failed("u:" + lower(account));
}
void note_success(Api& api, const std::string& account, const std::string& remote) {
  api.account_throttle.succeeded(account_key(account, remote));
}

// Second-factor guesses have their own budget per account, which only a right code resets: a
// known password must not buy fresh guesses.
void check_second_factor_budget(Api& api, const User& u) {
  int wait = api.second_factor_throttle.wait_seconds("2fa:" + std::to_string(u.id));
  if (wait > 0) fail(429, "too many wrong codes; try again in " + std::to_string(wait) + " seconds");
}

// What the owner sees of the device in their list of sessions: the client's own description, cut
// short, as plain text.
std::string device_of(const ApiRequest& req) {
  std::string ua = req.user_agent.substr(0, 256);
  for (int i = 0; i < 3 && !valid_utf8(ua); ++i) ua.pop_back();  // a character cut at the end
  if (!valid_utf8(ua)) {
    ua.erase(std::remove_if(ua.begin(), ua.end(), [](unsigned char ch) { return ch >= 0x80; }), ua.end());
  }
  for (char& ch : ua) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  return ua;
}

json session_answer(Call& c, const User& u) {
  Api& api = c.api;
  std::string refresh = crypto::random_token();
  Id sid = api.db.accounts().create_session(u.id, token_hash(refresh),
                                            now_ms() + api.cfg.refresh_token_days * 86400000LL,
                                            device_of(c.req), c.req.remote);
  return {{"access_token", api.tokens.issue_access(u.id, sid)},
          {"refresh_token", refresh},
          {"user", to_json(u)}};
}

// A TOTP code (once per step) or, failing that, one of the recovery codes.
bool second_factor_ok(Api& api, const User& u, const std::string& code) {
  auto secret = crypto::base64_decode(u.totp_secret);
  if (secret) {
    auto digits = code;
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    if (auto step = crypto::totp_match(*secret, digits, now_ms() / 1000)) {
      return api.db.accounts().consume_totp_step(u.id, static_cast<std::int64_t>(*step));
    }
  }
  return !normalize_code(code).empty() && api.db.accounts().use_recovery_code(u.id, code_hash(code));
}

// Turning two-factor off or renewing recovery codes would let a stolen access token take the
// account over, so these ask for the current password or a current two-factor code as well.
void confirm_person(Call& c, const User& u) {
  const auto& b = c.body();
  auto pw = opt_string(b, "password", 1024);
  auto code = opt_string(b, "code", 16);
  if ((!pw || pw->empty()) && (!code || code->empty())) {
    fail(403, "confirm with your password or a two-factor code");
  }
  check_throttle(c.api, u.username, c.req.remote);
  if (pw && !pw->empty()) {
    if (!crypto::verify_password(u.password_hash, *pw)) {
      note_failure(c.api, u.username, c.req.remote);
      fail(403, "wrong password");
    }
    return;
  }
  check_second_factor_budget(c.api, u);
  auto secret = crypto::base64_decode(u.totp_secret);
  auto digits = *code;
  digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
  auto step = u.totp_enabled && secret ? crypto::totp_match(*secret, digits, now_ms() / 1000) : std::nullopt;
  if (!step || !c.api.db.accounts().consume_totp_step(u.id, static_cast<std::int64_t>(*step))) {
    c.api.second_factor_throttle.failed("2fa:" + std::to_string(u.id));
    c.api.address_throttle.failed("ip:" + c.req.remote);
    fail(403, "wrong code");
  }
  c.api.second_factor_throttle.succeeded("2fa:" + std::to_string(u.id));
}

ApiResponse register_account(Call& c) {
  const auto& b = c.body();
  std::string username = check_username(b);
  auto pw = opt_string(b, "password", 1024);
  if (!pw) fail(400, "password is required");
  check_password_rules(*pw);
  auto display = opt_string(b, "display_name", 64);
  std::string display_name = display ? need_string(b, "display_name", 1, 64) : username;
  auto lang = check_language(b);
  if (lang && lang->empty()) lang.reset();
  if (c.api.db.accounts().user_by_name(username)) fail(409, "that username is taken");
  // The place under the quota is taken before the account is made, in one step with the check,
  // so sign-ups racing from one network cannot all slip under the limit.
  const std::string block = address_block(c.req.remote);
  if (int wait = c.api.signups.take(block)) {
    fail(429, "too many new accounts from this address; try again in " + std::to_string(wait) + " seconds");
  }
  std::optional<Id> id;
  try {
    id = c.api.db.accounts().create_user(username, display_name, crypto::hash_password(*pw), lang);
  } catch (...) {
    c.api.signups.give_back(block);
    throw;
  }
  if (!id) {
    c.api.signups.give_back(block);
    fail(409, "that username is taken");
  }
  return ok_json(session_answer(c, *c.api.db.accounts().user_by_id(*id)));
}

ApiResponse sign_in(Call& c) {
  const auto& b = c.body();
  auto username = opt_string(b, "username", 64);
  auto pw = opt_string(b, "password", 1024);
  if (!username || !pw) fail(400, "username and password are required");
  check_throttle(c.api, *username, c.req.remote);
  auto u = c.api.db.accounts().user_by_name(*username);
  // Unknown users cost as much time as known ones, so timing does not reveal accounts.
  static const std::string dummy = crypto::hash_password("not a real password");
  bool ok = crypto::verify_password(u ? u->password_hash : dummy, *pw) && u;
  if (!ok) {
    note_failure(c.api, *username, c.req.remote);
    fail(401, "wrong username or password");
  }
  note_success(c.api, *username, c.req.remote);
  if (u->totp_enabled) {
    std::string challenge = crypto::random_token();
    c.api.db.accounts().create_challenge(token_hash(challenge), u->id, now_ms() + 5 * 60 * 1000);
    return ok_json({{"twofa_required", true}, {"challenge", challenge}});
  }
  return ok_json(session_answer(c, *u));
}

ApiResponse sign_in_second_factor(Call& c) {
  const auto& b = c.body();
  auto challenge = opt_string(b, "challenge", 200);
  auto code = opt_string(b, "code", 64);
  if (!challenge || !code) fail(400, "challenge and code are required");
  std::string h = token_hash(*challenge);
  auto uid = c.api.db.accounts().challenge_user(h);
  if (!uid) fail(401, "the sign-in has expired; sign in again");
  auto u = c.api.db.accounts().user_by_id(*uid);
  if (!u || !u->totp_enabled) fail(401, "the sign-in has expired; sign in again");
  check_throttle(c.api, u->username, c.req.remote);
  check_second_factor_budget(c.api, *u);
  if (!second_factor_ok(c.api, *u, *code)) {
    c.api.db.accounts().challenge_failed(h);
    c.api.second_factor_throttle.failed("2fa:" + std::to_string(u->id));
    c.api.address_throttle.failed("ip:" + c.req.remote);
    fail(401, "wrong code");
  }
  c.api.second_factor_throttle.succeeded("2fa:" + std::to_string(u->id));
  if (!c.api.db.accounts().consume_challenge(h)) fail(401, "the sign-in has expired; sign in again");
  return ok_json(session_answer(c, *u));
}

ApiResponse refresh_session(Call& c) {
  auto token = opt_string(c.body(), "refresh_token", 200);
  if (!token || token->empty()) fail(400, "refresh_token is required");
  std::string fresh = crypto::random_token();
  auto [r, user, session] = c.api.db.accounts().rotate_refresh(
      token_hash(*token), token_hash(fresh), now_ms() + c.api.cfg.refresh_token_days * 86400000LL,
      c.req.remote);
  switch (r) {
    case RefreshResult::ok: break;
    case RefreshResult::reused:
      c.api.notifier.sessions_ended(user, session);
      fail(401, "this sign-in was used twice and has been ended; sign in again");
    case RefreshResult::expired: fail(401, "the session has expired; sign in again");
    case RefreshResult::unknown: fail(401, "the session is not valid; sign in again");
  }
  auto u = c.api.db.accounts().user_by_id(user);
  if (!u) fail(401, "the session is not valid; sign in again");
  return ok_json({{"access_token", c.api.tokens.issue_access(user, session)},
                  {"refresh_token", fresh},
                  {"user", to_json(*u)}});
}

ApiResponse recover_account(Call& c) {
  const auto& b = c.body();
  auto username = opt_string(b, "username", 64);
  auto code = opt_string(b, "code", 64);
  auto pw = opt_string(b, "new_password", 1024);
  if (!username || !code || !pw) fail(400, "username, code and new_password are required");
  check_password_rules(*pw);
  check_throttle(c.api, *username, c.req.remote);
  auto u = c.api.db.accounts().user_by_name(*username);
  // One of the account's two-factor recovery codes, or a reset code from the server's operator
  // (who is the only way back for an account without two-factor).
  const bool ok = u && ((u->totp_enabled && c.api.db.accounts().use_recovery_code(u->id, code_hash(*code))) ||
                        redeem_reset_code(c.api.db, u->id, *code));
  if (!ok) {
    note_failure(c.api, *username, c.req.remote);
    fail(400, "wrong username or recovery code");
  }
  c.api.db.accounts().set_password(u->id, crypto::hash_password(*pw));
  c.api.notifier.sessions_ended(u->id, 0);
  return no_content();
}

// Every account can change its password knowing the current one (and, where two-factor sign-in
// is on, a code as well, so a stolen password alone does not do it). Every other sign-in ends:
// whoever else held the account is out.
ApiResponse change_password(Call& c) {
  const auto& b = c.body();
  auto current = opt_string(b, "current_password", 1024);
  auto fresh = opt_string(b, "new_password", 1024);
  if (!current || !fresh) fail(400, "current_password and new_password are required");
  check_password_rules(*fresh);
  auto u = me_or_401(c.api, c.me.user);
  confirm_password_and_code(c, u, *current);
  c.api.db.accounts().set_password(u.id, crypto::hash_password(*fresh), c.me.session);
  c.api.notifier.sessions_ended(u.id, 0, c.me.session);
  return no_content();
}

ApiResponse start_two_factor(Call& c) {
  auto u = me_or_401(c.api, c.me.user);
  if (u.totp_enabled) fail(409, "two-factor sign-in is already on; turn it off first");
  std::string key = crypto::random_bytes(20);
  c.api.db.accounts().set_totp_pending(u.id, crypto::base64_encode(key));
  std::string secret = crypto::base32_encode(key);
  std::string label;
  for (unsigned char ch : u.username) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_') {
      label += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      label += buf;
    }
  }
  std::string url = "otpauth://totp/Tarnholm:" + label + "?secret=" + secret +
                    "&issuer=Tarnholm&algorithm=SHA1&digits=6&period=30";
  return ok_json({{"otpauth_url", url}, {"secret", secret}});
}

ApiResponse enable_two_factor(Call& c) {
  const auto& b = c.body();
  auto code = opt_string(b, "code", 16);
  auto pw = opt_string(b, "password", 1024);
  if (!code || !pw) fail(400, "code and password are required");
  auto u = me_or_401(c.api, c.me.user);
  check_throttle(c.api, u.username, c.req.remote);
  if (!crypto::verify_password(u.password_hash, *pw)) {
    note_failure(c.api, u.username, c.req.remote);
    fail(403, "wrong password");
  }
  if (u.totp_enabled) fail(409, "two-factor sign-in is already on");
  auto key = crypto::base64_decode(u.totp_pending);
  if (u.totp_pending.empty() || !key) fail(400, "set up two-factor sign-in first");
  auto step = crypto::totp_match(*key, *code, now_ms() / 1000);
  if (!step || !c.api.db.accounts().consume_totp_step(u.id, static_cast<std::int64_t>(*step))) {
    note_failure(c.api, u.username, c.req.remote);
    fail(400, "wrong code");
  }
  std::vector<std::string> hashes;
  auto codes = new_recovery_codes(hashes);
  c.api.db.accounts().enable_totp(u.id, u.totp_pending, hashes);
  return ok_json({{"recovery_codes", codes}});
}

ApiResponse disable_two_factor(Call& c) {
  auto u = me_or_401(c.api, c.me.user);
  confirm_person(c, u);
  c.api.db.accounts().disable_totp(u.id);
  return no_content();
}

ApiResponse renew_recovery_codes(Call& c) {
  auto u = me_or_401(c.api, c.me.user);
  if (!u.totp_enabled) fail(400, "turn on two-factor sign-in first");
  confirm_person(c, u);
  std::vector<std::string> hashes;
  auto codes = new_recovery_codes(hashes);
  c.api.db.accounts().replace_recovery_codes(u.id, hashes);
  return ok_json({{"recovery_codes", codes}});
}

const RouteRow kRoutes[] = {
    {"POST", "/auth/register", Auth::open, nullptr, register_account},
    {"POST", "/auth/login", Auth::open, nullptr, sign_in},
    {"POST", "/auth/login/2fa", Auth::open, nullptr, sign_in_second_factor},
    {"POST", "/auth/refresh", Auth::open, nullptr, refresh_session},
    {"POST", "/auth/recover", Auth::open, nullptr, recover_account},
    {"POST", "/auth/password", Auth::user, nullptr, change_password},
    {"POST", "/auth/2fa/setup", Auth::user, nullptr, start_two_factor},
    {"POST", "/auth/2fa/enable", Auth::user, nullptr, enable_two_factor},
    {"POST", "/auth/2fa/disable", Auth::user, nullptr, disable_two_factor},
    {"POST", "/auth/recovery-codes", Auth::user, nullptr, renew_recovery_codes},
};

}  // namespace

// The password, and with two-factor sign-in on a code as well, so that a stolen access token or
// a stolen password alone cannot do what this guards; wrong tries are throttled like sign-ins.
void confirm_password_and_code(Api::Call& c, const User& u, const std::string& password) {
  check_throttle(c.api, u.username, c.req.remote);
  if (!crypto::verify_password(u.password_hash, password)) {
    note_failure(c.api, u.username, c.req.remote);
    fail(403, "wrong password");
  }
  if (!u.totp_enabled) return;
  auto code = opt_string(c.body(), "code", 64);
  if (!code || code->empty()) fail(403, "enter a two-factor code");
  check_second_factor_budget(c.api, u);
  if (!second_factor_ok(c.api, u, *code)) {
    c.api.second_factor_throttle.failed("2fa:" + std::to_string(u.id));
    c.api.address_throttle.failed("ip:" + c.req.remote);
    fail(403, "wrong code");
  }
  c.api.second_factor_throttle.succeeded("2fa:" + std::to_string(u.id));
}

RouteTable routes_auth() { return kRoutes; }

}  // namespace tarnholm::server
