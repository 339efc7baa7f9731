#pragma once
// Access tokens: issued at sign-in and checked by REST and the gateway alike. Built before
// either of them, so neither needs the other to read a token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage.hpp"

namespace tarnholm::server {

struct Identity {
  Id user = 0, session = 0;
};

class TokenService {
 public:
  TokenService(Storage& db, std::string key, std::int64_t access_seconds)
      : db_(db), key_(std::move(key)), access_seconds_(access_seconds) {}

  std::string issue_access(Id user, Id session) const;
  // Signature and expiry only, without the database: cheap enough to run before a body is read.
  std::optional<Identity> decode(const std::string& token) const;
  // A valid token whose sign-in has not ended.
  std::optional<Identity> authenticate(const std::string& token);

 private:
  Storage& db_;
  std::string key_;
  std::int64_t access_seconds_;
};

// Loads the signing key from the data directory, creating it (mode 0600) on first start.
std::string load_or_create_key(const std::filesystem::path& file);

}  // namespace tarnholm::server
