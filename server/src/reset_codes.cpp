#include "reset_codes.hpp"

#include <cctype>

#include "crypto.hpp"
#include "storage/password_resets.hpp"

namespace tarnholm::server {
namespace {

// Typed by hand from what the operator passed on: spaces, dashes and letter case are forgiven.
std::string code_hash(const std::string& code) {
  std::string norm;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c))) norm += static_cast<char>(std::toupper(c));
  }
  return crypto::hex(crypto::sha256("reset:" + norm));
}

}  // namespace

std::string issue_reset_code(Storage& db, Id user) {
  // 100 random bits: the code outlives a sign-in throttle's window, so it must not be guessable
  // in a day of throttled tries.
  const std::string raw = crypto::base32_encode(crypto::random_bytes(13)).substr(0, 20);
  std::string code;
  for (std::size_t i = 0; i < raw.size(); i += 5) code += (i ? "-" : "") + raw.substr(i, 5);
  password_resets(db).put(user, code_hash(code), now_ms() + kResetCodeLifetimeMs);
  return code;
}

bool redeem_reset_code(Storage& db, Id user, const std::string& code) {
  return password_resets(db).use(user, code_hash(code), now_ms());
}

}  // namespace tarnholm::server
