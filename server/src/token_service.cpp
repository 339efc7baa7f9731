/*
 * Turns a user and session id into a signed, expiring text and back, and keeps the signing key on
 * disk. Decoding checks size, signature, claim types and expiry in that order, and answers nothing
 * at the first failure; authenticating then asks the database whether the session is still active.
 * Key loading returns an existing key or settles a race between processes to create one.
 */
#include "token_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "crypto.hpp"

namespace tarnholm::server {

using json = nlohmann::json;

std::string TokenService::issue_access(Id user, Id session) const {
  auto now = now_ms() / 1000;
  // Both ids go out as strings because decode refuses numeric ones.
  json claims = {{"sub", std::to_string(user)},
                 {"sid", std::to_string(session)},
                 {"iat", now},
                 {"exp", now + access_seconds_}};
  return crypto::jwt_sign(key_, claims.dump());
}

std::optional<Identity> TokenService::decode(const std::string& token) const {
  if (token.empty() || token.size() > 4096) return std::nullopt;
  auto claims_text = crypto::jwt_verify(key_, token);
  if (!claims_text) return std::nullopt;
  // With exceptions off, malformed JSON becomes a discarded value, which the object check below
  // turns away.
  json claims = json::parse(*claims_text, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  auto sub = claims.find("sub");
  auto sid = claims.find("sid");
  if (exp == claims.end() || !exp->is_number_integer() || sub == claims.end() ||
      !sub->is_string() || sid == claims.end() || !sid->is_string()) {
    return std::nullopt;
  }
  // The expiry second itself is too late: with exp 1900, a clock at 1899.999 s divides to 1899 and
  // passes, 1900 does not.
  if (exp->get<std::int64_t>() <= now_ms() / 1000) return std::nullopt;
  Identity id;
  try {
    id.user = std::stoll(sub->get<std::string>());
    id.session = std::stoll(sid->get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return id;
}

std::optional<Identity> TokenService::authenticate(const std::string& token) {
  auto id = decode(token);
  if (!id || !db_.accounts().session_active(id->session, id->user)) return std::nullopt;
  return id;
}

std::string load_or_create_key(const std::filesystem::path& file) {
  auto read = [&]() -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A short key stops the start instead of being replaced, since a new key would void every
    // token signed before.
    if (key.size() < 32) {
      throw std::runtime_error("signing key " + file.string() + " is damaged; remove it to make a new one");
    }
    ::chmod(file.c_str(), 0600);
    return key;
  };
  if (auto key = read()) return *key;
  // Processes sharing the file may start together: the key is written whole under another name
  // and linked into place, so nobody reads half a key and exactly one key wins.
  std::string key = crypto::random_bytes(32);
  auto temp = file;
  temp += ".new-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create signing key " + file.string());
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // fsync comes first in the expression so it runs even after a short write, and before the link
  // so the final name never precedes the data.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  bool linked = ok && ::link(temp.c_str(), file.c_str()) == 0;
  // Saved now because unlink may overwrite errno.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (!ok) throw std::runtime_error("cannot write signing key " + file.string());
  if (linked) return key;
  if (link_error == EEXIST) {
    if (auto theirs = read()) return *theirs;
  }
  throw std::runtime_error("cannot create signing key " + file.string());
}

}  // namespace tarnholm::server
