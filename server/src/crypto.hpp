#pragma once
// Small wrappers over libsodium and OpenSSL: everything that touches keys, hashes or randomness.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholm::server::crypto {

void init();  // once, before any other call

std::string random_bytes(std::size_t n);
std::string random_token(std::size_t bytes = 32);  // base64url without padding

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // strict, padding required
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string base32_encode(std::string_view bytes);  // RFC 4648, no padding
std::string hex(std::string_view bytes);

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);
bool equal_constant_time(std::string_view a, std::string_view b);

// Argon2id in libsodium's self-describing string form.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view hash, std::string_view password);

// RFC 6238: SHA-1, 6 digits, 30-second steps.
std::string totp_code(std::string_view key, std::uint64_t step);
// The step the code matches within one step of drift around `now`, if any.
std::optional<std::uint64_t> totp_match(std::string_view key, std::string_view code,
                                        std::int64_t now_seconds);

// HS256 JSON Web Tokens. `claims_json` is a JSON object text.
std::string jwt_sign(std::string_view key, std::string_view claims_json);
// The claims text when the signature and header check out; expiry is the caller's business.
std::optional<std::string> jwt_verify(std::string_view key, std::string_view token);

}  // namespace tarnholm::server::crypto
